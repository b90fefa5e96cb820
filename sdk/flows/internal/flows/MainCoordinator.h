// The single entry of every flow that shows the SDK's own screens: the SDK's window laid over the host's,
// the root screen every flow presents on, and the running flows. An entry shows the window, runs one flow in
// it, hides the window and only then resolves its future, so the host hears of the result once its own
// window is active again. One flow runs at a time; a second one, or one with no host window to cover, is
// refused with `canceled`. Everything here lives on the GUI thread; the entries may be called from any.
#pragma once

#include <promise/Future.h>
#include <quillon/Result.h>
#include <quillon/VessaError.h>
#include <quillon/VessaUser.h>

#include <QtCore/QPointer>

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>

class QWidget;

namespace quillon::ui {
class OverlayViewController;
class Screen;
class WindowHost;
}  // namespace quillon::ui

namespace quillon::flows {

// A flow run by the main coordinator. It presents its screens on `rootViewController` and reports its result
// once through the callback it was made with; its steps after a screen closes hold it weakly.
class Coordinator {
public:
    using Registry = std::map<std::type_index, std::shared_ptr<Coordinator>>;

    virtual ~Coordinator() = default;

    // Every flow of the SDK starts none of its own; kept so that a flow may.
    Registry child;
    QPointer<ui::Screen> rootViewController;

    virtual void start() = 0;
    // No flow calls it: a flow ends by its callback.
    virtual void finish() {}

    // The key of the coordinator's class in a registry.
    template <class C>
    static std::type_index identifier() {
        return std::type_index(typeid(C));
    }
};

class MainCoordinator {
public:
    static constexpr int kAnimationMilliseconds = 300;
    static constexpr double kHiddenScale = 0.9;

    MainCoordinator() = delete;

    // Both queue their work on the main queue, also when called on the GUI thread, and run the completion
    // there when the animation ends. showUI with no active host window shows nothing and never completes.
    static void showUI(std::function<void()> completion);
    static void hideUI(std::function<void()> completion);

    // Made on first use, on the GUI thread; kept for the process.
    static ui::WindowHost *sdkWindow();
    static ui::OverlayViewController *rootViewController();
    // The host's window recorded by the latest showUI; null before.
    static QWidget *appWindow();
    static Coordinator::Registry &child();
    // Where the root's animation stands: 1 and 1 when shown, 0 and kHiddenScale when hidden.
    static double rootOpacity();
    static double rootScale();

    // Shows the window and runs the coordinator that `make` builds (given its callback) to its result.
    template <class C, class T>
    static Future<T> run(std::function<std::shared_ptr<C>(Callback<T>)> make);

    // Registration of a new user. How the flow finds its service: by the address it is given (createOn), by
    // the address and a user the service already knows (createFor), or by the address in a kInit QR code
    // that the user scans (kInit).
    class CreationType {
    public:
        enum class Case { createOn, createFor, kInit };

        static CreationType createOn(URL url) { return CreationType(Case::createOn, std::move(url), std::nullopt); }
        static CreationType createFor(std::string uid, URL url) {
            return CreationType(Case::createFor, std::move(url), std::move(uid));
        }
        static const CreationType kInit;

        Case kind() const { return kind_; }
        // With createOn and createFor only.
        const std::optional<URL> &url() const { return url_; }
        // With createFor only.
        const std::optional<std::string> &uid() const { return uid_; }

    private:
        CreationType(Case kind, std::optional<URL> url, std::optional<std::string> uid)
            : kind_(kind), url_(std::move(url)), uid_(std::move(uid)) {}
        Case kind_;
        std::optional<URL> url_;
        std::optional<std::string> uid_;
    };
    // The registered user, stored under the PIN the user chose.
    static Future<VessaUser> createUser(const CreationType &creationType, const std::optional<std::string> &externalId,
                                        const std::optional<std::string> &alias, const std::string &name,
                                        bool requirePassword);

    // The PIN prompt without a coordinator: a user that is ready to sign is answered at once.
    static Future<Empty> submitPassword(const VessaUser &user);

    // Account changes, revocation and the PIN change. A user whose account has no change to accept is
    // answered at once with keyStatusInvalid, with no window.
    static Future<VessaUser> acceptAccountChanges(const VessaUser &user);
    static Future<Empty> revoke(const VessaUser &user);
    static Future<Empty> changePassword(const VessaUser &user);

private:
    static ui::Screen *rootScreen();
    // Shows the window and runs `begin` once it is in place; `refuse` runs instead, on the calling thread when
    // there is no application at all, else on the GUI thread when no host window is active or a flow runs.
    static void open(std::function<void()> begin, std::function<void()> refuse);
    // Hides the window, then runs `resolve` and lets the coordinator under `key` go; the next flow may start.
    static void close(std::type_index key, std::function<void()> resolve);
};

inline const MainCoordinator::CreationType MainCoordinator::CreationType::kInit =
    MainCoordinator::CreationType(Case::kInit, std::nullopt, std::nullopt);

template <class C, class T>
Future<T> MainCoordinator::run(std::function<std::shared_ptr<C>(Callback<T>)> make) {
    Promise<T> promise;
    open(
        [promise, make = std::move(make)] {
            const std::type_index key = Coordinator::identifier<C>();
            // Exactly one result reaches the host, whatever a flow reports after its first.
            auto given = std::make_shared<std::atomic<bool>>(false);
            std::shared_ptr<C> coordinator = make([promise, key, given](Result<T> result) {
                if (given->exchange(true)) return;
                close(key, [promise, result = std::move(result)] { promise.set(result); });
            });
            coordinator->rootViewController = rootScreen();
            child()[key] = coordinator;
            coordinator->start();
        },
        [promise] { promise.reject(std::make_exception_ptr(VessaError::canceled())); });
    return promise;
}

// A flow's one result to the host's callback, which the host may leave out.
template <class T>
void deliver(const Future<T> &future, Callback<T> callback) {
    future.observe([callback = std::move(callback)](const Result<T> &result) {
        if (callback) callback(result);
    });
}

}  // namespace quillon::flows
