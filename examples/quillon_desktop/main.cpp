// A desktop host of the SDK's screens walking a user's journey against the loopback Vessa test service:
// registration from a kInit QR code read off an image file, the pending operations confirmed and declined
// with their documents looked at, two uploaded documents signed, and the stored users listed. A person
// drives the screens, or with --script a scripted user inside this program does, finding widgets by their
// object names. It uses only the SDK's public headers and starts the test service itself.
#include <host/HostEnvironment.h>
#include <quillon/Quillon.h>
#include <quillon/VessaError.h>
#include <quillon/VessaOperationsManager.h>
#include <quillon/VessaUsersManager.h>
#include <quillon/ui/Camera.h>
#include <zovivira/capi.h>

#include "../vessa_service_child.h"
#include "desktop_user.h"

#include <qrencode.h>

#include <QtCore/QProcess>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace quillon;
using desktop::ScriptedUser;

namespace {

// The example's own PIN: a person chooses theirs, the scripted user types this one.
const std::string kPin = "123456";
const VessaSignParams kSignParams{"template-1", "certificate-1", "000000"};

// The journey failed at a step; the text says how.
struct StepFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void expect(bool holds, const std::string &what) {
    if (!holds) throw StepFailed(what);
}

std::string describe(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception &failure) {
        return failure.what();
    }
    return "unknown error";
}

std::optional<VessaError::Case> kindOf(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const VessaError &vessa) {
        return vessa.kind();
    } catch (...) {}
    return std::nullopt;
}

// A QR code drawn with libqrencode, black modules four pixels wide in a quiet zone.
bool saveQR(const std::string &text, const QString &path) {
    QRcode *code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
    if (!code) return false;
    constexpr int kScale = 4, kQuiet = 4;
    const int side = (code->width + 2 * kQuiet) * kScale;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                painter.fillRect((x + kQuiet) * kScale, (y + kQuiet) * kScale, kScale, kScale, Qt::black);
    painter.end();
    QRcode_free(code);
    return image.save(path, "PNG");
}

// The key containers the engine lists in its working tree, or none when it cannot list them.
std::optional<size_t> keyContainerCount() {
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT))
        return std::nullopt;
    size_t count = 0;
    for (DWORD flags = CRYPT_FIRST;; flags = 0, ++count) {
        char name[1024];
        DWORD size = sizeof name;
        if (!CryptGetProvParam(provider, PP_ENUMCONTAINERS, reinterpret_cast<BYTE *>(name), &size, flags)) break;
    }
    const bool ended = GetLastError() == ERROR_NO_MORE_ITEMS;
    CryptReleaseContext(provider, 0);
    return ended ? std::optional<size_t>(count) : std::nullopt;
}

// A private host environment and engine tree under root.
void useTree(const std::filesystem::path &root) {
    host::HostEnvironment environment;
    environment.bundleIdentifier = "org.quillon.desktop";
    environment.documents = root / "Documents";
    environment.privateFolder = root / "Private";
    environment.resources = root / "Resources";
    std::filesystem::create_directories(environment.resources);
    host::setEnvironment(environment);
    setenv("ZENTARO_BASE_DIR", (root / "Engine").c_str(), 1);
}

// What the host holds of its users at a moment, saved into `to`: the files of its Documents and private
// folders (never the installation secret) and whether each stored user's key is cached. A test compares
// two such moments around a step that must change nothing.
void saveHoldings(const std::filesystem::path &to) {
    namespace fs = std::filesystem;
    const host::HostEnvironment &environment = host::environment();
    fs::remove_all(to);
    fs::create_directories(to);
    for (const fs::path &folder : {environment.documents, environment.privateFolder}) {
        if (!fs::exists(folder)) continue;
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file() || entry.path().filename() == host::installationSecretFileName) continue;
            const fs::path copy = to / folder.filename() / fs::relative(entry.path(), folder);
            fs::create_directories(copy.parent_path());
            fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing);
        }
    }
    std::ofstream cached(to / "cached-keys");
    for (const VessaUser &user : VessaUsersManager::users())
        cached << user.vessaUserId() << (user.isReadyToSign() ? " cached\n" : " not cached\n");
    expect(bool(cached.flush()), "the holdings could not be saved into " + to.string());
}

// The host's own window: the stored users, the operations pending at the service, and the journey's buttons.
class HostWindow : public QMainWindow {
public:
    HostWindow() {
        setObjectName(QStringLiteral("hostWindow"));
        setWindowTitle(QStringLiteral("Quillon desktop"));
        auto *body = new QWidget(this);
        auto *layout = new QVBoxLayout(body);
        layout->addWidget(new QLabel(QStringLiteral("Пользователи"), body));
        users_ = new QListWidget(body);
        users_->setObjectName(QStringLiteral("usersList"));
        layout->addWidget(users_);
        layout->addWidget(new QLabel(QStringLiteral("Операции"), body));
        operations_ = new QListWidget(body);
        operations_->setObjectName(QStringLiteral("operationsList"));
        layout->addWidget(operations_);
        for (const char *name : {"registerStep", "confirmStep", "declineStep", "signStep"}) {
            auto *button = new QPushButton(body);
            button->setObjectName(QString::fromLatin1(name));
            buttons_.push_back(button);
            layout->addWidget(button);
        }
        buttons_[0]->setText(QStringLiteral("Зарегистрироваться по QR-коду"));
        buttons_[1]->setText(QStringLiteral("Подтвердить первую операцию"));
        buttons_[2]->setText(QStringLiteral("Отклонить вторую операцию"));
        buttons_[3]->setText(QStringLiteral("Подписать документы"));
        for (QPushButton *button : buttons_) button->setEnabled(false);
        status_ = new QLabel(body);
        status_->setObjectName(QStringLiteral("statusLabel"));
        status_->setWordWrap(true);
        layout->addWidget(status_);
        setCentralWidget(body);
        resize(390, 844);
    }

    void showUsers() {
        users_->clear();
        for (const VessaUser &user : VessaUsersManager::users())
            users_->addItem(QString::fromStdString(user.name().value_or("") + " · " + user.vessaUserId() + " · " +
                                                   std::string(rawValue(user.state()))));
    }
    void showOperations(const std::vector<VessaOperation> &operations) {
        operations_->clear();
        for (const VessaOperation &operation : operations)
            operations_->addItem(QString::fromStdString(operation.transactionId + " · " + operation.description.type));
    }
    void setStatus(const QString &text) { status_->setText(text); }
    // The button of the step the journey is at; interactively a person presses it to go on.
    QPushButton *stepButton(size_t index) { return buttons_[index]; }

private:
    QListWidget *users_ = nullptr;
    QListWidget *operations_ = nullptr;
    QLabel *status_ = nullptr;
    std::vector<QPushButton *> buttons_;
};

struct Options {
    bool script = false;
    bool keep = false;
    QString screens;
    // A failure the journey meets on purpose; its step then ends with the outcome a host must see.
    std::string fault;
    std::optional<std::filesystem::path> listUsersOf;
    // Where the holdings before and after the fault's step go (a test's switch).
    std::optional<std::filesystem::path> holdings;
};

const char *const kFaults[] = {"wrong-pin",   "scanner-closed",      "unreadable-qr",
                               "confirm-500", "devices-confirm-500", "printable-not-pdf"};

// The faulted step ended as it must; the journey stops there.
struct JourneyEnded {};

// The user's journey, one printed line a step.
class Journey {
public:
    Journey(const Options &options, examples::Service &service, HostWindow &host, const std::filesystem::path &root)
        : options_(options), service_(service), host_(host), root_(root), user_(options.script, options.screens) {}

    void run() {
        const VessaUser user = registerUser();
        const std::vector<VessaOperation> operations = listOperations(user);
        confirmFirst(operations[0], user);
        declineSecond(operations[1], user);
        signUploaded(user);
        showUsers(user);
        checkService();
    }

private:
    // The holdings as the fault's step begins, and as it has ended.
    void holdBefore() const {
        if (options_.holdings) saveHoldings(*options_.holdings / "before");
    }
    void holdAfter() const {
        if (options_.holdings) saveHoldings(*options_.holdings / "after");
    }
    // The failing step of a refused request is the service's answer: the holdings before it are those while
    // the request waits at the service, all the SDK does first (the PIN checked, its key cached) having been done.
    void holdBeforeRefusal(const std::string &path) {
        if (!options_.holdings) return;
        const std::string target = "\"target\":\"" + path;
        expect(ScriptedUser::waitFor(
                   [&] { return service_.command(R"({"command":"journal"})").find(target) != std::string::npos; }),
               "the service never heard " + path);
        holdBefore();
    }

    // The SDK's answer to one call and whether its window had gone by then, filled on the thread that answers.
    template <class T>
    struct Answer {
        std::mutex lock;
        std::optional<Result<T>> result;
        bool windowGone = false;
    };
    // Runs a manager's member and lets the screens run until it answers.
    template <class T>
    Result<T> await(const std::function<void(Callback<T>)> &operation, const std::function<void()> &script = {}) {
        // Shared with the callback, which may outlive a journey that gave up waiting.
        auto answer = std::make_shared<Answer<T>>();
        operation([answer](Result<T> result) {
            // The flows answer on the GUI thread; the managers answer on the service's queue, where no window of
            // the SDK's is open and Qt's widgets must not be looked at.
            const bool windowGone = QThread::currentThread() != qApp->thread() ||
                                    ScriptedUser::find(QStringLiteral("sdkWindow")) == nullptr;
            std::lock_guard<std::mutex> locked(answer->lock);
            answer->windowGone = windowGone;
            answer->result.emplace(std::move(result));
        });
        if (script && options_.script) script();
        const auto answered = [&answer] {
            std::lock_guard<std::mutex> locked(answer->lock);
            return answer->result.has_value();
        };
        expect(
            user_.waitFor([&] { return answered() || !host_.isVisible(); }, options_.script ? 30000 : -1) && answered(),
            "no answer came from the SDK");
        std::lock_guard<std::mutex> locked(answer->lock);
        windowGoneAtAnswer_ = answer->windowGone;
        return std::move(*answer->result);
    }
    // Interactively the step waits for its button on the host's window.
    void awaitButton(size_t index, const char *what) {
        QPushButton *button = host_.stepButton(index);
        button->setEnabled(true);
        bool pressed = false;
        QObject::connect(button, &QPushButton::clicked, [&pressed] { pressed = true; });
        if (options_.script) {
            user_.pause();
            button->click();
        } else {
            std::printf("   press \"%s\" (%s)\n", button->text().toUtf8().constData(), what);
            std::fflush(stdout);
        }
        // A person who closes the host's window ends the journey, and the temporary tree goes with it.
        user_.waitFor([&] { return pressed || !host_.isVisible(); }, -1);
        button->setEnabled(false);
        QObject::disconnect(button, &QPushButton::clicked, nullptr, nullptr);
        expect(pressed, "the host's window was closed");
    }

    VessaUser registerUser() {
        Json issued = command(R"({"command":"kinitQR","kid":"kid-desktop-kinit","uid":"uid-desktop","serviceUrl":")" +
                              service_.url() + R"(","activationRequired":true})");
        const QString image = QString::fromStdString((root_ / "kinit.png").string());
        expect(saveQR(issued.member("qr"), image), "the kInit QR code could not be drawn");
        command(R"({"command":"enroll","kid":"kid-desktop","uid":"uid-desktop","flags":0,"confirmState":"Active",)"
                R"("authKey":"1111111111111111111111111111111111111111111111111111111111111111",)"
                R"("confirmKey":"2222222222222222222222222222222222222222222222222222222222222222",)"
                R"("password":")" +
                examples::text(examples::setting("BridgeRawKeyPassword")) + R"(","ukm":")" +
                examples::setting("BridgeAgreementUkm") + R"(","startVector":")" +
                examples::setting("BridgeCounterStartVector") + R"(","serviceUrl":")" + service_.url() + R"("})");
        std::printf("1. the service issued a kInit QR code with an activation code, drawn into %s\n",
                    image.toUtf8().constData());

        // With the scanner to be closed, the camera sees no code.
        if (options_.fault == "scanner-closed") {
            QImage blank(200, 200, QImage::Format_RGB32);
            blank.fill(Qt::white);
            expect(blank.save(image, "PNG"), "the blank image could not be saved");
        }
        QStringList frames{image};
        if (options_.fault == "unreadable-qr") {
            // A code that is not the service's, long enough that the scanner's first look (1.5 s in, a frame each
            // 100 ms at most) falls on it; then the good one as long.
            const QString other = QString::fromStdString((root_ / "other.png").string());
            expect(saveQR("not a code of the service", other), "the other QR code could not be drawn");
            frames.clear();
            for (int i = 0; i < 20; ++i) frames.prepend(other), frames.append(image);
        }
        ui::useImageFileCamera(frames);
        if (options_.fault == "devices-confirm-500") refuse("/v1/devices/confirm");
        awaitButton(0, "register from the QR code");
        if (!options_.script)
            std::printf("   the camera shows %s; type the activation code %s, then a PIN of 6 digits twice\n",
                        image.toUtf8().constData(), issued.member("code").c_str());
        const std::string code = issued.member("code");
        if (options_.fault == "scanner-closed" || options_.fault == "unreadable-qr") holdBefore();
        const Result<VessaUser> created = await<VessaUser>(
            [](Callback<VessaUser> callback) {
                VessaUsersManager::createVessaUserWithInitQR(std::nullopt, std::nullopt, *URL::make("http://unused"),
                                                             "Пользователь", true, callback);
            },
            [&] {
                // The scanner reads the code as soon as it opens; it is pictured when it is still on show.
                user_.waitForScanner();
                if (options_.fault == "scanner-closed") return user_.click(QStringLiteral("closeItem"));
                if (options_.fault == "unreadable-qr") {
                    user_.waitForMessage(QStringLiteral("QR-код не может быть использован"), "unusable-qr");
                    user_.waitForMessage(QStringLiteral("Наведите камеру на QR-код"), "scanner-again");
                    holdAfter();
                }
                user_.typeOnPad(QStringLiteral("Введите код активации"), code, "activation-pad");
                user_.typeOnPad(QStringLiteral("Введите новый ПИН-код"), kPin, "new-pin-pad");
                user_.shootSdk("new-pin-pad-second-row");
                // The PIN's second row sets off storing the user and confirming it with the service.
                if (options_.fault == "devices-confirm-500") holdBefore();
                user_.typeDigits(kPin);
            });
        if (options_.fault == "scanner-closed" || options_.fault == "devices-confirm-500") {
            holdAfter();
            expect(!created.isSuccess(), "the registration went on despite the fault");
            expect(windowGoneAtAnswer_, "the answer came before the SDK's window had gone");
            const bool closed = options_.fault == "scanner-closed";
            expect(!closed || (kindOf(created.error()) == VessaError::Case::canceled &&
                               describe(created.error()) == "Взаимодействие с UI прервано"),
                   "closing the scanner answered " + describe(created.error()));
            expect(VessaUsersManager::users().empty(), "a user was stored all the same");
            std::printf("2. %s: the host heard \"%s\" after the SDK's window had gone; 0 stored users\n",
                        closed ? "the scanner closed" : "devices/confirm answered 500",
                        describe(created.error()).c_str());
            throw JourneyEnded{};
        }
        expect(created.isSuccess(), "registration failed: " + (created.isSuccess() ? "" : describe(created.error())));
        const VessaUser user = created.value();
        std::printf("2. registered user %s from the scanned code; state %s\n", user.vessaUserId().c_str(),
                    std::string(rawValue(user.state())).c_str());
        host_.showUsers();
        if (options_.fault == "unreadable-qr") {
            std::printf("   the scanner refused the other code, asked again, and took the good one\n");
            throw JourneyEnded{};
        }
        return user;
    }

    std::vector<VessaOperation> listOperations(const VessaUser &user) {
        command(R"({"command":"operations","list":[)" + operation("op-1", "Оплата 100 ₽", "invoice-1") + "," +
                operation("op-2", "Оплата 200 ₽", "invoice-2") + "]}");
        for (const char *id : {"invoice-1", "invoice-2"})
            command(std::string(R"({"command":"document","id":")") + id + R"(","title":"Документ )" + id +
                    R"(","snippet":"<p>)" + id + R"(</p>","pages":[")" + id + R"( page 1",")" + id + R"( page 2",")" +
                    id + R"( page 3"])" + (options_.fault == "printable-not-pdf" ? R"(,"notPdf":[0]})" : "}"));
        const Result<std::vector<VessaOperation>> listed =
            await<std::vector<VessaOperation>>([&](Callback<std::vector<VessaOperation>> callback) {
                VessaOperationsManager::getOperationsList(user, std::nullopt, std::nullopt, callback);
            });
        expect(listed.isSuccess(), "listing failed: " + (listed.isSuccess() ? "" : describe(listed.error())));
        expect(listed.value().size() == 2,
               "the service lists " + std::to_string(listed.value().size()) + " operations, not the 2 seeded");
        host_.showOperations(listed.value());
        std::printf("3. %zu pending operations listed\n", listed.value().size());
        return listed.value();
    }

    void confirmFirst(const VessaOperation &first, const VessaUser &user) {
        // Held back for a look at what the SDK holds as it waits for the answer.
        if (options_.fault == "confirm-500") refuse("/v1/operations/confirm", options_.holdings ? 500 : 0);
        awaitButton(1, "look at the operation and its documents, then confirm it under your PIN");
        if (options_.fault == "printable-not-pdf") holdBefore();
        const Result<VessaApproveRequest> confirmed = await<VessaApproveRequest>(
            [&](Callback<VessaApproveRequest> callback) {
                VessaOperationsManager::confirmOperation(first, user, VessaSignMode::online, callback);
            },
            [&] {
                user_.waitForNamed(QStringLiteral("operationInfoButton"));
                user_.pause(400);
                user_.shootSdk("operation");
                user_.click(QStringLiteral("operationInfoButton"));
                user_.waitForNamed(QStringLiteral("infoTableView"));
                user_.pause(500);  // pulled up and at rest
                user_.shootSdk("operation-details");
                user_.click(QStringLiteral("dimmingView"));
                user_.waitForGone(QStringLiteral("infoTableView"));
                if (options_.fault == "printable-not-pdf") {
                    // The bytes that came are not a PDF: the viewer stays, empty, and the flow goes on.
                    user_.openDocument(QStringLiteral("Версия для печати"), "document-choice");
                    ScriptedUser::idle(1500);
                    expect(ScriptedUser::find(QStringLiteral("PDFLoadingCell")) != nullptr,
                           "the viewer dropped its loading cell");
                    user_.shootSdk("printable-not-a-pdf");
                    user_.back();
                    holdAfter();
                } else {
                    user_.openDocument(QStringLiteral("Оригинал документа"), "document-choice");
                    user_.scrollToEnd();
                    user_.shootSdk("original-pdf");
                    user_.back();
                    user_.openDocument(QStringLiteral("Версия для печати"));
                    user_.waitForLoaded();
                    user_.shootSdk("printable-pdf");
                    user_.back();
                }
                user_.click(QStringLiteral("confirmButton"));
                if (options_.fault == "wrong-pin") {
                    // A wrong PIN first: the pad shakes, clears and waits for the right one.
                    holdBefore();
                    user_.typePinIfAsked("000000", "pin-pad");
                    ScriptedUser::idle(1000);
                    expect(ScriptedUser::find(QStringLiteral("num_0")) != nullptr, "the pad took a wrong PIN");
                    holdAfter();
                    user_.typePinIfAsked(kPin, "pin-pad-after-a-wrong-pin");
                } else {
                    user_.typePinIfAsked(kPin, "pin-pad");
                }
                if (options_.fault == "confirm-500") holdBeforeRefusal("/v1/operations/confirm");
            });
        if (options_.fault == "confirm-500") {
            holdAfter();
            expect(!confirmed.isSuccess() && kindOf(confirmed.error()) == VessaError::Case::confirmationError &&
                       describe(confirmed.error()).rfind("Не удалось подтвердить операцию. ", 0) == 0,
                   "a refused confirm answered " + (confirmed.isSuccess() ? "success" : describe(confirmed.error())));
            const Result<std::vector<VessaOperation>> listed =
                await<std::vector<VessaOperation>>([&](Callback<std::vector<VessaOperation>> callback) {
                    VessaOperationsManager::getOperationsList(user, std::nullopt, std::nullopt, callback);
                });
            expect(
                listed.isSuccess() && !listed.value().empty() && listed.value()[0].transactionId == first.transactionId,
                "the refused operation is no longer pending at the service");
            std::printf("4. confirm answered 500: the host heard \"%s\"; %s still pending at the service\n",
                        describe(confirmed.error()).c_str(), first.transactionId.c_str());
            throw JourneyEnded{};
        }
        expect(confirmed.isSuccess(),
               "confirming failed: " + (confirmed.isSuccess() ? "" : describe(confirmed.error())));
        const char *looked =
            options_.fault == "printable-not-pdf" ? "its printable version" : "both views of its document";
        std::printf("4. confirmed \"%s\" online after its details and %s%s\n", first.transactionId.c_str(), looked,
                    options_.fault == "wrong-pin" ? ", the pad having refused a wrong PIN first" : "");
        if (options_.fault == "printable-not-pdf") {
            std::printf(
                "   the printable version was not a PDF: its viewer stayed empty, and the operation was confirmed\n");
            throw JourneyEnded{};
        }
    }

    void declineSecond(const VessaOperation &second, const VessaUser &user) {
        awaitButton(2, "decline the operation");
        const Result<VessaApproveRequest> declined = await<VessaApproveRequest>(
            [&](Callback<VessaApproveRequest> callback) {
                VessaOperationsManager::confirmOperation(second, user, VessaSignMode::online, callback);
            },
            [&] {
                user_.waitForNamed(QStringLiteral("declineButton"));
                user_.click(QStringLiteral("declineButton"));
                user_.typePinIfAsked(kPin, {});
            });
        expect(declined.isSuccess(), "declining failed: " + (declined.isSuccess() ? "" : describe(declined.error())));
        std::printf("5. declined \"%s\"\n", second.transactionId.c_str());
    }

    void signUploaded(const VessaUser &user) {
        for (const char *title : {"Договор", "Акт"}) {
            const std::string text = std::string(title) + " для подписи";
            const Result<std::string> id = await<std::string>([&](Callback<std::string> callback) {
                VessaOperationsManager::uploadDocument(Data(text.begin(), text.end()), title, "<p>{{title}}</p>",
                                                       "{{title}}", user, callback);
            });
            expect(id.isSuccess(), "uploading failed: " + (id.isSuccess() ? "" : describe(id.error())));
            uploaded_.push_back(id.value());
        }
        awaitButton(3, "look at the documents and sign them under your PIN");
        const Result<std::vector<VessaSignResult>> results = await<std::vector<VessaSignResult>>(
            [&](Callback<std::vector<VessaSignResult>> callback) {
                VessaOperationsManager::signDocuments(uploaded_, user, kSignParams, callback);
            },
            [&] {
                user_.waitForNamed(QStringLiteral("documentView"));
                user_.pause(600);  // the documents have come and the screen has slid in
                user_.shootSdk("documents");
                // Each upload's snippet, which the service makes from its template, shows its title.
                const QStringList shown = ScriptedUser::textsOf(QStringLiteral("documentView"));
                expect(shown.size() == 2 && shown.contains(QStringLiteral("Договор")) &&
                           shown.contains(QStringLiteral("Акт")),
                       "the documents screen shows the snippets \"" +
                           shown.join(QStringLiteral("\", \"")).toStdString() + "\"");
                user_.click(QStringLiteral("confirmButton"));
                user_.typePinIfAsked(kPin, {});
            });
        expect(results.isSuccess(), "signing failed: " + (results.isSuccess() ? "" : describe(results.error())));
        std::vector<std::string> signedIds;
        for (const VessaSignResult &result : results.value()) signedIds.push_back(result.originalRefId);
        expect(signedIds == uploaded_, "the signed documents are not the two uploaded");
        std::printf("6. signed the uploaded documents %s and %s%s\n", uploaded_[0].c_str(), uploaded_[1].c_str(),
                    options_.script ? ", their snippets showing their titles" : "");
    }

    // The host's window with both lists as they are now: the user stored, no operation pending.
    void showUsers(const VessaUser &user) {
        const Result<std::vector<VessaOperation>> left =
            await<std::vector<VessaOperation>>([&](Callback<std::vector<VessaOperation>> callback) {
                VessaOperationsManager::getOperationsList(user, std::nullopt, std::nullopt, callback);
            });
        expect(left.isSuccess() && left.value().empty(), "operations are still pending at the service");
        host_.showOperations(left.value());
        host_.showUsers();
        host_.setStatus(QStringLiteral("Путь пройден"));
        user_.pause();
        user_.shoot(&host_, "host-window");
        std::printf("7. %zu stored user(s) and no pending operation on the host's window\n",
                    VessaUsersManager::users().size());
    }

    // What the service and the engine hold afterwards.
    void checkService() {
        const std::string journal = service_.command(R"({"command":"journal"})");
        size_t requests = 0;
        for (size_t at = 0; (at = journal.find("\"verdict\":", at)) != std::string::npos; ++at, ++requests)
            expect(journal.compare(at, 20, "\"verdict\":\"accepted\"") == 0,
                   "the service refused a request: " + journal.substr(at, 120));
        for (const std::string &path : {std::string("/v1/operations/confirm"), std::string("/v1/operations/sign")})
            expect(journal.find(path) != std::string::npos, "the service never heard " + path);
        const std::optional<size_t> containers = keyContainerCount();
        expect(containers == size_t(0), "the engine's tree holds key containers");
        std::printf("8. the service accepted all %zu requests; 0 key containers in the engine's tree\n", requests);
    }

    // The control channel's answer, its members read as the walkthrough does.
    struct Json {
        std::string text;
        std::string member(const std::string &name) const { return examples::member(text, name); }
    };
    Json command(const std::string &json) {
        Json answer{service_.command(json)};
        expect(answer.text.find("\"ok\":true") != std::string::npos, "the test service refused " + json);
        return answer;
    }
    // The service answers the next POST to the path with a 500, held back a while when asked.
    void refuse(const std::string &path, int delayMs = 0) {
        command(R"({"command":"script","reply":{"method":"POST","path":")" + path + R"(","status":500,"delayMs":)" +
                std::to_string(delayMs) + R"(,"body":"{\"error\":\"internal\",\"errorDescription\":\"scripted\"}"}})");
    }
    static std::string operation(const std::string &id, const std::string &sum, const std::string &document) {
        return R"({"transactionId":")" + id + R"(","description":{"type":"payment","caption":"{\"Сумма\":\")" + sum +
               R"(\",\"Получатель\":\"ООО Ромашка\"}"},"expiresAt":0,"parameters":{},"documentCount":1,)"
               R"("documents":[{"id":")" +
               document + R"(","documentInfo":"Документ )" + document + R"(","documentHash":"hash-)" + document +
               R"(","snippet":"<p>)" + document + R"(</p>","snippetHash":"snippet-)" + document +
               R"(","fileSize":10,"pageCount":3}]})";
    }

    const Options &options_;
    examples::Service &service_;
    HostWindow &host_;
    std::filesystem::path root_;
    desktop::ScriptedUser user_;
    std::vector<std::string> uploaded_;
    bool windowGoneAtAnswer_ = false;
};

// The users stored under root as a fresh process reads them.
int listUsers(const std::filesystem::path &root) {
    useTree(root);
    Quillon::initialize();
    const std::vector<VessaUser> users = VessaUsersManager::users();
    for (const VessaUser &user : users)
        std::printf("user %s %s ready to sign: %s\n", user.vessaUserId().c_str(), user.name().value_or("").c_str(),
                    user.isReadyToSign() ? "yes" : "no");
    std::printf("%zu stored user(s)\n", users.size());
    return 0;
}

const char kUsage[] =
    "usage: quillon_desktop [--script] [--screens DIR] [--keep] [--holdings DIR]\n"
    "                       [--fault wrong-pin|scanner-closed|unreadable-qr|confirm-500|devices-confirm-500|"
    "printable-not-pdf]\n"
    "  --script        a scripted user inside the program answers the screens\n"
    "  --screens DIR   saves a numbered PNG of each screen into DIR, first deleting the NN-*.png files there\n"
    "  --keep          keeps the private tree under /tmp at the end\n"
    "  --holdings DIR  copies what the host holds into DIR/before and DIR/after around the failing step\n"
    "  --fault NAME    the journey meets that failure\n";

// An argument the program cannot take; the text names it.
struct Refused : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Nothing to do but print the usage.
struct HelpAsked {};

Options parse(const QStringList &arguments) {
    Options options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        const bool valued = i + 1 < arguments.size();
        if (argument == QStringLiteral("--help") || argument == QStringLiteral("-h"))
            throw HelpAsked{};
        else if (argument == QStringLiteral("--script"))
            options.script = true;
        else if (argument == QStringLiteral("--keep"))
            options.keep = true;
        else if (argument == QStringLiteral("--screens") && valued)
            options.screens = arguments[++i];
        else if (argument == QStringLiteral("--fault") && valued &&
                 std::find(std::begin(kFaults), std::end(kFaults), arguments[i + 1].toStdString()) != std::end(kFaults))
            options.fault = arguments[++i].toStdString();
        else if (argument == QStringLiteral("--fault") && valued)
            throw Refused("unknown fault \"" + arguments[i + 1].toStdString() + "\"");
        else if (argument == QStringLiteral("--list-users") && valued)
            options.listUsersOf = arguments[++i].toStdString();
        else if (argument == QStringLiteral("--holdings") && valued)
            options.holdings = std::filesystem::absolute(arguments[++i].toStdString());
        else if (!valued && QStringList{"--screens", "--fault", "--list-users", "--holdings"}.contains(argument))
            throw Refused(argument.toStdString() + " needs a value");
        else
            throw Refused("unknown argument \"" + argument.toStdString() + "\"");
    }
    return options;
}

// A stop by SIGINT or SIGTERM removes the private tree, as the end of a run does: it holds the installation
// secret and the keychain. The handler only writes the signal's number to a pipe; a thread of its own reads it,
// removes the tree and ends the process by the same signal, so that whoever stopped it sees how it ended.
int stopPipe[2] = {-1, -1};

void onStop(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = write(stopPipe[1], &number, 1);
    errno = saved;
}

void removeTreeOnStop(const std::filesystem::path &root) {
    if (pipe2(stopPipe, O_CLOEXEC) != 0) throw StepFailed("no pipe for the stop signals");
    std::thread([root] {
        unsigned char number = 0;
        while (read(stopPipe[0], &number, 1) != 1)
            if (errno != EINTR) return;
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        std::signal(number, SIG_DFL);
        std::raise(number);
    }).detach();
    struct sigaction action = {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM}) sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    // A line a step as it ends, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    try {
        options = parse(QApplication::arguments());
    } catch (const HelpAsked &) {
        std::fputs(kUsage, stdout);
        return 0;
    } catch (const Refused &error) {
        std::fprintf(stderr, "quillon_desktop: %s\n%s", error.what(), kUsage);
        return 2;
    }
    if (options.listUsersOf) return listUsers(*options.listUsersOf);

    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("quillon-desktop-" + std::to_string(getpid()));
    int status = 0;
    try {
        if (!options.keep) removeTreeOnStop(root);
        useTree(root);
        examples::Service service;
        std::printf("test service at %s; working tree %s\n", service.url().c_str(), root.c_str());
        Quillon::initialize();
        Quillon::setDeviceProperties("Desktop", "push-desktop", std::nullopt, std::nullopt);
        HostWindow host;
        host.show();
        host.activateWindow();
        // The SDK lays its window over the active one.
        expect(ScriptedUser::waitFor([&] { return QApplication::activeWindow() == &host; }),
               "the host's window never became active");
        try {
            Journey(options, service, host, root).run();
        } catch (const JourneyEnded &) {
            std::printf("the journey ended at the fault %s as a host must see it\n", options.fault.c_str());
            throw;
        }

        // A fresh process finds the user stored, and locked again.
        QProcess fresh;
        fresh.start(QApplication::applicationFilePath(),
                    {QStringLiteral("--list-users"), QString::fromStdString(root.string())});
        expect(fresh.waitForFinished(30000) && fresh.exitCode() == 0, "the fresh process did not list the users");
        const QString listed = QString::fromUtf8(fresh.readAllStandardOutput());
        expect(listed.contains(QStringLiteral("user uid-desktop")) &&
                   listed.contains(QStringLiteral("ready to sign: no")) &&
                   listed.contains(QStringLiteral("1 stored user(s)")),
               "a fresh process lists otherwise: " + listed.toStdString());
        std::printf("9. a fresh process lists the user, not ready to sign until the PIN is given\n");
        if (!options.screens.isEmpty()) {
            const std::vector<std::string> missing = desktop::ScriptedUser::missingScreens(options.screens);
            expect(missing.empty(), "no PNG of the screen " + (missing.empty() ? "" : missing.front()));
            std::printf("10. every screen of the journey has its PNG in %s\n", options.screens.toUtf8().constData());
        }
    } catch (const JourneyEnded &) {
    } catch (const std::exception &error) {
        std::printf("failed: %s\n", error.what());
        status = 1;
    }
    if (options.keep)
        std::printf("kept %s\n", root.c_str());
    else
        std::filesystem::remove_all(root);
    return status;
}
