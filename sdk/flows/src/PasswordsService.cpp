// The passwords service: which pad each operation shows, what an entry is handed to, the biometry-held
// PIN read after the pad appears, and the biometry offer after a new PIN.
#include "flows/PasswordsService.h"

#include "flows/BiometrySuggestion.h"

#include "ui/Factories.h"

#include <dispatch/dispatch_queue.h>
#include <quillon/VessaError.h>
#include <quillon/VessaUsersManagerNonQual.h>

#include <QtCore/QPointer>

namespace quillon::flows {
namespace {

using Kind = PasswordViewController::Action::Kind;

constexpr int kLength = 6;

struct PadText {
    QString prompt;
    std::optional<QString> substring;
    PasswordViewController::Mode mode;
    bool secured;
};

const PadText kCurrentPin{QStringLiteral("Введите текущий ПИН-код"), QStringLiteral("6 символов"),
                          PasswordViewController::Mode::authentication, true};
const PadText kNewPin{QStringLiteral("Введите новый ПИН-код"), QStringLiteral("6 символов"),
                      PasswordViewController::Mode::creation, true};
const PadText kActivationCode{QStringLiteral("Введите код активации"), std::nullopt,
                              PasswordViewController::Mode::authentication, false};

template <class T>
Result<T> canceled() {
    return Result<T>::failure(std::make_exception_ptr(VessaError::canceled()));
}

// One operation's answer: given once, whatever the pad reports afterwards (a prefill still under way, a
// second tap), so that the caller hears exactly one result.
template <class T>
class Answer {
public:
    explicit Answer(Callback<T> callback) : state_(std::make_shared<State>(std::move(callback))) {}

    bool given() const { return state_->given; }
    // Ends the operation: the pad leaves the screen, then the caller hears the result.
    void after(PasswordViewController *pad, Result<T> result) const {
        if (state_->given) return;
        state_->given = true;
        auto held = std::make_shared<Result<T>>(std::move(result));
        pad->dismiss(true, [state = state_, held] {
            if (state->callback) state->callback(std::move(*held));
        });
    }
    // For a presenter gone before the pad could be shown: nobody can answer the pad, so the caller hears
    // a cancellation rather than nothing.
    void now(Result<T> result) const {
        if (state_->given) return;
        state_->given = true;
        if (state_->callback) state_->callback(std::move(result));
    }

private:
    struct State {
        explicit State(Callback<T> callback) : callback(std::move(callback)) {}
        Callback<T> callback;
        bool given = false;
    };
    std::shared_ptr<State> state_;
};

// Shows the pad in a main navigation controller over `on`; `presented` runs once it is in place.
template <class T>
void presentPad(const std::shared_ptr<QPointer<ui::Screen>> &on, const Answer<T> &answer, const PadText &text,
                BiometryType biometry, PasswordViewController::Callback handle,
                std::function<void(PasswordViewController *)> presented = {}) {
    if (!*on) {
        answer.now(canceled<T>());
        return;
    }
    auto *pad = new PasswordViewController(text.prompt, text.substring, text.mode, kLength, text.secured, biometry,
                                           std::move(handle));
    QPointer<PasswordViewController> shown(pad);
    (*on)->present(ui::makeMainNC(pad), true, [shown, presented = std::move(presented)] {
        if (shown && presented) presented(shown.data());
    });
}

// Reads the biometry-held PIN and acts on the pad on the main queue: a retrieved PIN is prefilled, a
// cancelled prompt reveals the biometry key when `revealOnCancel`, anything else leaves the keypad.
void readBiometryPin(const std::string &account, PasswordViewController *pad, bool revealOnCancel) {
    auto target = std::make_shared<QPointer<PasswordViewController>>(pad);
    Biometry::retrievePassword(account, [target, revealOnCancel](Biometry::BiometryResult result) {
        auto held = std::make_shared<Biometry::BiometryResult>(std::move(result));
        DispatchQueue::main().async([target, held, revealOnCancel] {
            PasswordViewController *pad = target->data();
            if (!pad) return;
            if (held->kind == Biometry::Kind::retrieved)
                pad->prefill(held->password);
            else if (held->kind == Biometry::Kind::canceled && revealOnCancel)
                pad->showBiometryButton();
        });
    });
}

zt::SecretString copyOf(const zt::SecretString &secret) { return zt::SecretString(std::string(secret.value())); }

// The activation prompts: `verify` turns the code into the activated value, or throws to have the pad reset.
template <class T>
void askActivationCode(ui::Screen *on, Callback<T> callback, std::function<T(const std::string &)> verify) {
    auto presenter = std::make_shared<QPointer<ui::Screen>>(on);
    DispatchQueue::main().async([presenter, callback = std::move(callback), verify = std::move(verify)] {
        const Answer<T> answer(callback);
        presentPad(presenter, answer, kActivationCode, BiometryType::none,
                   [answer, verify](PasswordViewController::Action action) {
                       if (answer.given()) return;
                       if (action.kind == Kind::canceled) return answer.after(action.vc, canceled<T>());
                       if (action.kind != Kind::provided) return;
                       std::optional<T> activated;
                       try {
                           activated.emplace(verify(action.password.value()));
                       } catch (...) {
                           // A wrong code: try again, with no limit, and the error is not the caller's.
                           action.vc->reset();
                           return;
                       }
                       answer.after(action.vc, Result<T>::success(std::move(*activated)));
                   });
    });
}

}  // namespace

void PasswordsService::requestPassword(const VessaUser &user, ui::Screen *on, Callback<Empty> callback) {
    if (user.isReadyToSign()) {
        if (callback) callback(Result<Empty>::success({}));
        return;
    }
    auto presenter = std::make_shared<QPointer<ui::Screen>>(on);
    DispatchQueue::main().async([presenter, user, callback = std::move(callback)] {
        const Answer<Empty> answer(callback);
        const std::string account = Biometry::account(user);
        presentPad(
            presenter, answer, kCurrentPin, Biometry::availableType(),
            [answer, user, account](PasswordViewController::Action action) {
                if (answer.given()) return;
                switch (action.kind) {
                case Kind::canceled:
                    answer.after(action.vc, canceled<Empty>());
                    return;
                case Kind::requestedBiometryPassword:
                    readBiometryPin(account, action.vc, false);
                    return;
                case Kind::provided:
                    try {
                        VessaUsersManagerNonQual::submitPassword(user, action.password.value());
                    } catch (...) {
                        // A wrong PIN: try again, with no limit, and the error is not the caller's.
                        action.vc->reset();
                        return;
                    }
                    answer.after(action.vc, Result<Empty>::success({}));
                    return;
                }
            },
            [account](PasswordViewController *pad) { readBiometryPin(account, pad, true); });
    });
}

void PasswordsService::requestNewPassword(const VessaUser &user, ui::Screen *on,
                                          Callback<zt::SecretString> callback) {
    auto presenter = std::make_shared<QPointer<ui::Screen>>(on);
    DispatchQueue::main().async([presenter, user, callback = std::move(callback)] {
        const Answer<zt::SecretString> answer(callback);
        auto suggesting = std::make_shared<bool>(false);
        presentPad(presenter, answer, kNewPin, BiometryType::none,
                   [answer, user, suggesting](PasswordViewController::Action action) {
                       if (answer.given() || *suggesting) return;
                       if (action.kind == Kind::canceled)
                           return answer.after(action.vc, canceled<zt::SecretString>());
                       if (action.kind != Kind::provided) return;
                       auto pin = std::make_shared<const zt::SecretString>(std::move(action.password));
                       auto pad = std::make_shared<QPointer<PasswordViewController>>(action.vc);
                       auto finish = [answer, pin, pad] {
                           if (*pad) answer.after(pad->data(), Result<zt::SecretString>::success(copyOf(*pin)));
                       };
                       if (Biometry::availableType() == BiometryType::none) return finish();
                       *suggesting = true;
                       DispatchQueue::main().async([pad, user, pin, finish] {
                           if (*pad) suggestBiometry(pad->data(), user, pin, finish);
                       });
                   });
    });
}

void PasswordsService::suggestBiometry(PasswordViewController *on, const VessaUser &user,
                                       std::shared_ptr<const zt::SecretString> password,
                                       std::function<void()> completion) {
    const std::string account = Biometry::account(user);
    auto answered = std::make_shared<bool>(false);
    auto *suggestion = new BiometrySuggestionViewController(
        Biometry::availableType(),
        [account, password, completion, answered](BiometrySuggestionViewController::Action action) {
            // The buttons stay active; the first answer is the one acted on.
            if (*answered) return;
            *answered = true;
            QPointer<BiometrySuggestionViewController> suggestion(action.vc);
            if (action.kind == BiometrySuggestionViewController::Action::Kind::confirmed) {
                // A write the keychain refuses also comes back (after its error line): the new PIN stands
                // without biometry.
                Biometry::store(*password, account, [suggestion, completion](bool) {
                    if (suggestion)
                        suggestion->dismiss(true, completion);
                    else
                        completion();
                });
                return;
            }
            action.vc->dismiss(true, [account, completion] {
                Biometry::removePassword(account);
                completion();
            });
        });
    on->present(suggestion, true);
}

void PasswordsService::activate(const VessaQRCodeKinit &qrCode, ui::Screen *on, Callback<VessaQRCodeKinit> callback) {
    if (qrCode.isActivated()) {
        if (callback) callback(Result<VessaQRCodeKinit>::success(qrCode));
        return;
    }
    askActivationCode<VessaQRCodeKinit>(on, std::move(callback), [qrCode](const std::string &code) {
        return Quillon::activate(qrCode, code);
    });
}

void PasswordsService::activate(const VessaUser &user, ui::Screen *on, Callback<VessaUser> callback) {
    if (user.isActivated()) {
        if (callback) callback(Result<VessaUser>::success(user));
        return;
    }
    askActivationCode<VessaUser>(on, std::move(callback), [user](const std::string &code) {
        return VessaUsersManagerNonQual::activate(user, code);
    });
}

}  // namespace quillon::flows
