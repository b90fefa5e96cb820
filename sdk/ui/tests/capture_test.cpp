// The capture stand-in's frame sources and QR detector: codes drawn by an independent encoder
// (libqrencode) come back through zbar with their text.
#include "ui/capture/Capture.h"
#include "ui/Feedback.h"
#include "ui/QRScanner.h"

#include <qr_image.h>
#include <scripted_user.h>

#include <QtCore/QTemporaryDir>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace {

using namespace quillon::ui::capture;

using ql::ui_testing::encodeQR;

TEST(CaptureStandIn, AnImageFileSourceOffersTheDecodableFilesInGreyInALoopAndTheDetectorReadsThem) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string text = R"({"type":"Kinit","data":"текст"})";
    const QString code = dir.filePath("code.png"), blank = dir.filePath("blank.png"),
                  broken = dir.filePath("broken.png");
    ASSERT_TRUE(encodeQR(text).save(code));
    QImage white(64, 48, QImage::Format_RGB32);
    white.fill(Qt::white);
    ASSERT_TRUE(white.save(blank));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not an image");
    file.close();

    const auto source = makeImageFileSource({code, broken, blank}, std::chrono::milliseconds(1));
    QRCodeDetector detector;
    std::vector<std::vector<MachineReadableCodeObject>> seen;
    for (int i = 0; i < 3; ++i) {
        const std::optional<QImage> frame = source->nextFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->format(), QImage::Format_Grayscale8);
        seen.push_back(detector.detect(*frame));
    }
    ASSERT_EQ(seen[0].size(), 1u);
    EXPECT_EQ(seen[0][0].type, kMetadataObjectTypeQRCode);
    EXPECT_EQ(seen[0][0].stringValue, text);
    EXPECT_TRUE(seen[1].empty()) << "the broken file is skipped, the blank one has no code";
    ASSERT_EQ(seen[2].size(), 1u) << "the source starts over";
    EXPECT_EQ(seen[2][0].stringValue, text);
    // A colour frame is turned to grey by the detector itself.
    EXPECT_EQ(detector.detect(encodeQR("colour")).at(0).stringValue, "colour");

    source->interrupt();
    EXPECT_FALSE(source->nextFrame());
    EXPECT_FALSE(makeImageFileSource({broken})->nextFrame()) << "nothing to offer";
}

TEST(CaptureStandIn, AnInterruptFromAnotherThreadEndsTheWaitForTheNextFrame) {
    QTemporaryDir dir;
    const QString code = dir.filePath("code.png");
    ASSERT_TRUE(encodeQR("x").save(code));
    const auto source = makeImageFileSource({code}, std::chrono::hours(1));
    ASSERT_TRUE(source->nextFrame());
    std::thread interrupter([&] { source->interrupt(); });
    EXPECT_FALSE(source->nextFrame()) << "the hour-long pause ends at the interrupt";
    interrupter.join();
}

TEST(CaptureStandIn, TheFeedbackGeneratorRecordsWhatItWasAskedFor) {
    quillon::ui::NotificationFeedbackGenerator generator;
    using Type = quillon::ui::NotificationFeedbackGenerator::FeedbackType;
    generator.prepare();
    generator.notificationOccurred(Type::error);
    generator.notificationOccurred(Type::success);
    EXPECT_EQ(generator.record().size(), 3u);
    EXPECT_TRUE(generator.record()[0].prepare);
    EXPECT_EQ(generator.notifications(Type::error), 1u);
    EXPECT_EQ(generator.notifications(Type::warning), 0u);
}

using namespace quillon;
using namespace quillon::ui;
using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;

const QString kNormal = QStringLiteral("Наведите камеру на QR-код");
const QString kUnusable = QStringLiteral("QR-код не может быть использован");

// A camera that does what the test says: its authorisation, a failure at any configuration step, and a
// device whose frames never come (tests inject metadata objects into the session instead).
class ScriptedCamera : public Camera {
public:
    AuthorizationStatus status = AuthorizationStatus::authorized;
    bool noDevice = false, inputFails = false, inputRefused = false, outputRefused = false;
    std::function<void()> onDiscover;  // runs on the session queue, inside the configuration

    AuthorizationStatus authorizationStatus() override { return status; }
    void requestAccess(std::function<void(bool)> answer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = std::move(answer);
    }
    // Answers the access request on a thread of its own, as the platform does.
    void answer(bool granted) {
        std::function<void(bool)> pending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending = std::move(pending_);
        }
        ASSERT_TRUE(pending);
        std::thread([pending, granted] { pending(granted); }).join();
    }
    std::vector<CaptureDevice> discoverBackWideAngleCameras() override {
        if (onDiscover) onDiscover();
        if (noDevice) return {};
        return {CaptureDevice{"scripted", [] { return std::make_unique<Silent>(); }}};
    }
    bool makeDeviceInput(const CaptureDevice &) override { return !inputFails; }
    bool canAddInput() override { return !inputRefused; }
    bool canAddOutput() override { return !outputRefused; }

private:
    class Silent : public FrameSource {
    public:
        std::optional<QImage> nextFrame() override {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return interrupted_; });
            return std::nullopt;
        }
        void interrupt() override {
            std::lock_guard<std::mutex> lock(mutex_);
            interrupted_ = true;
            changed_.notify_all();
        }

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool interrupted_ = false;
    };
    std::mutex mutex_;
    std::function<void(bool)> pending_;
};

// The scanner's clock, moved by hand; a move runs the timers that fall due in it, in order.
class ManualTime {
public:
    ScannerTime time() const {
        return {[state = state_] { return state->now; },
                [state = state_](QObject *context, std::chrono::milliseconds pause, std::function<void()> work) {
                    state->timers.push_back({state->now + pause, context, std::move(work)});
                }};
    }
    void advance(double seconds) {
        state_->now +=
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        std::stable_sort(state_->timers.begin(), state_->timers.end(),
                         [](const Timer &a, const Timer &b) { return a.due < b.due; });
        while (!state_->timers.empty() && state_->timers.front().due <= state_->now) {
            Timer timer = std::move(state_->timers.front());
            state_->timers.erase(state_->timers.begin());
            if (timer.context) timer.work();
        }
    }

private:
    struct Timer {
        std::chrono::steady_clock::time_point due;
        QPointer<QObject> context;
        std::function<void()> work;
    };
    struct State {
        std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
        std::vector<Timer> timers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A window with a root screen; the scanner's camera chosen for the test, and the service's scanners on the
// test's clock, both put back afterwards.
struct ScannerStage {
    explicit ScannerStage(std::shared_ptr<Camera> camera) {
        setSourceOverride(std::move(camera));
        ScanningService::setTimeOverride(time.time());
    }
    ~ScannerStage() {
        ScanningService::setTimeOverride(std::nullopt);
        setSourceOverride(nullptr);
    }
    ManualTime time;
    WindowHost host;
    Screen *root = [this] {
        auto *screen = new Screen();
        host.resize(375, 667);
        host.setRootScreen(screen);
        host.show();
        return screen;
    }();

    // Presents the scanner alone in a camera navigation controller and waits until it runs or has failed.
    QPointer<QRScannerViewController> present(QRScannerViewController *scanner) {
        scanner->normalMessage = kNormal;
        root->present(makeCameraNC(scanner), false);
        return scanner;
    }
};

MachineReadableCodeObject QR(const std::string &text) { return {kMetadataObjectTypeQRCode, text}; }

bool Shows(QRScannerViewController *scanner, const QString &text) {
    return ScriptedUser::waitFor([&] { return scanner->messageLabel()->text() == text; });
}

// The scanner as a person looks at it: its controller has slid into place and the camera's picture has faded in.
bool InSight(const ScannerStage &stage) {
    return ScriptedUser::waitFor([&] {
        auto *navigation = dynamic_cast<NavigationController *>(stage.root->presentedScreen());
        auto *scanner = navigation ? dynamic_cast<QRScannerViewController *>(navigation->topViewController()) : nullptr;
        if (!scanner || navigation->geometry() != stage.host.rect()) return false;
        auto *fade = qobject_cast<QGraphicsOpacityEffect *>(scanner->videoPreviewView()->graphicsEffect());
        return fade && fade->opacity() == 1;
    });
}

// The session queue has run everything queued so far.
void SettleSessionQueue(QRScannerViewController *scanner) {
    std::promise<void> done;
    scanner->sessionQueue().async([&] { done.set_value(); });
    done.get_future().wait();
    QCoreApplication::processEvents();
}

TEST(QRScanner, TheThrottleLetsOneCallbackThroughEachPauseAndOnlyTheFirstUsableQRCodeReachesTheHandler) {
    ScannerStage stage(std::make_shared<ScriptedCamera>());
    ManualTime &clock = stage.time;
    auto *scanner = new QRScannerViewController(clock.time());
    std::vector<QString> offered;
    bool accept = false;
    scanner->recognizeActionHandler = [&](QRScannerViewController &, const QString &text) {
        offered.push_back(text);
        return accept;
    };
    stage.present(scanner);
    SettleSessionQueue(scanner);
    ASSERT_TRUE(scanner->captureSession().isRunning());
    EXPECT_NE(scanner->captureSession().startThread(), std::this_thread::get_id());

    scanner->metadataOutput({QR("early")});
    clock.advance(1.5);
    scanner->metadataOutput({QR("exactly 1.5 s")});
    clock.advance(0.001);
    scanner->metadataOutput({{"org.gs1.EAN-13", "4006381333931"}});  // passes, carries nothing usable
    clock.advance(1.0);
    scanner->metadataOutput({QR("inside the new pause")});
    clock.advance(0.6);
    scanner->metadataOutput({{kMetadataObjectTypeQRCode, std::nullopt}});
    clock.advance(1.6);
    scanner->metadataOutput({QR("first"), QR("second")});
    EXPECT_EQ(offered, (std::vector<QString>{"first"}));

    // Acceptance: the stop is queued on the session queue, and no callback before it offers a code again, even
    // past the pause.
    accept = true;
    clock.advance(1.6);
    scanner->captureSession().deliver({QR("late")});  // queued before the acceptance below runs
    scanner->metadataOutput({QR("accepted")});
    clock.advance(1.6);
    scanner->metadataOutput({QR("past the pause")});
    QCoreApplication::processEvents();
    SettleSessionQueue(scanner);
    EXPECT_EQ(offered, (std::vector<QString>{"first", "accepted"}));
    EXPECT_FALSE(scanner->captureSession().isRunning());
    EXPECT_NE(scanner->captureSession().stopThread(), std::this_thread::get_id());
    EXPECT_EQ(scanner->captureSession().configurations(), 1);
}

TEST(QRScanner, CameraFailuresShowTheirMessagesWithOneFeedbackEachAndThenTheNormalMessage) {
    struct Row {
        const char *name;
        std::function<void(ScriptedCamera &)> script;
        std::vector<QString> messages;  // in the order shown
        SessionSetupResult result;
    };
    const QString noAccess = QStringLiteral("Нет доступа к камере"), noCamera = QStringLiteral("Камера не найдена"),
                  configuration = QStringLiteral("Ошибка конфигурации камеры");
    const std::vector<Row> rows = {
        {"denied",
         [](ScriptedCamera &c) { c.status = AuthorizationStatus::denied; },
         {noAccess},
         SessionSetupResult::notAuthorized},
        {"no camera",
         [](ScriptedCamera &c) { c.noDevice = true; },
         {noCamera, configuration},
         SessionSetupResult::configurationFailed},
        {"input fails",
         [](ScriptedCamera &c) { c.inputFails = true; },
         {configuration, configuration},
         SessionSetupResult::configurationFailed},
        {"input refused",
         [](ScriptedCamera &c) { c.inputRefused = true; },
         {configuration, configuration},
         SessionSetupResult::configurationFailed},
        {"output refused",
         [](ScriptedCamera &c) { c.outputRefused = true; },
         {configuration, configuration},
         SessionSetupResult::configurationFailed},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto camera = std::make_shared<ScriptedCamera>();
        row.script(*camera);
        ScannerStage stage(camera);
        QPointer<QRScannerViewController> scanner = stage.present(new QRScannerViewController(stage.time.time()));
        SettleSessionQueue(scanner);
        EXPECT_TRUE(Shows(scanner, row.messages.back()));
        if (std::string(row.name) == "no camera") saveGrab(&stage.host, "no-camera");
        stage.time.advance(1.0);
        EXPECT_TRUE(Shows(scanner, kNormal)) << "1.0 s after the error";
        EXPECT_EQ(scanner->setupResult(), row.result);
        EXPECT_EQ(scanner->feedbackGenerator().notifications(NotificationFeedbackGenerator::FeedbackType::error),
                  row.messages.size());
        EXPECT_FALSE(scanner->captureSession().isRunning());
    }
}

TEST(QRScanner, AMissingCameraIsSaidBeforeTheConfigurationErrorThatItsAppearanceShows) {
    auto camera = std::make_shared<ScriptedCamera>();
    camera->noDevice = true;
    ScannerStage stage(camera);
    auto *created = new QRScannerViewController(stage.time.time());
    // The configuration holds the session queue back, so the appearance's own message waits for the test.
    const DispatchQueue queue = created->sessionQueue();
    camera->onDiscover = [queue] { queue.suspend(); };
    QPointer<QRScannerViewController> scanner = stage.present(created);
    const auto errors = [&] {
        return scanner->feedbackGenerator().notifications(NotificationFeedbackGenerator::FeedbackType::error);
    };
    ASSERT_TRUE(Shows(scanner, QStringLiteral("Камера не найдена")));
    EXPECT_EQ(errors(), 1u);
    queue.resume();
    ASSERT_TRUE(Shows(scanner, QStringLiteral("Ошибка конфигурации камеры")));
    EXPECT_EQ(errors(), 2u);
}

TEST(QRScanner, ADeniedCameraIsSaidAtEveryAppearanceAndTheNormalMessageFollowsEachTime) {
    auto camera = std::make_shared<ScriptedCamera>();
    camera->status = AuthorizationStatus::denied;
    ScannerStage stage(camera);
    QPointer<QRScannerViewController> scanner = stage.present(new QRScannerViewController(stage.time.time()));
    for (size_t appearance = 1; appearance <= 3; ++appearance) {
        SCOPED_TRACE(appearance);
        SettleSessionQueue(scanner);
        EXPECT_TRUE(Shows(scanner, QStringLiteral("Нет доступа к камере")));
        EXPECT_EQ(scanner->feedbackGenerator().notifications(NotificationFeedbackGenerator::FeedbackType::error),
                  appearance);
        stage.time.advance(1.0);
        EXPECT_TRUE(Shows(scanner, kNormal));
        // A screen over the scanner and taken away again makes the next appearance.
        auto *over = new Screen();
        scanner->navigationController()->present(over, false);
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return !scanner->isVisible(); }));
        over->dismiss(false);
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return scanner->isVisible(); }));
    }
    EXPECT_EQ(scanner->setupResult(), SessionSetupResult::notAuthorized);
    EXPECT_EQ(scanner->captureSession().configurations(), 0);
}

TEST(QRScanner, WhileAccessIsRequestedTheSessionQueueWaitsAndARefusalMeansNotAuthorized) {
    for (const bool granted : {false, true}) {
        auto camera = std::make_shared<ScriptedCamera>();
        camera->status = AuthorizationStatus::notDetermined;
        ScannerStage stage(camera);
        QPointer<QRScannerViewController> scanner = stage.present(new QRScannerViewController());
        // A suspended queue runs nothing: drain() finds the configuration still waiting.
        EXPECT_EQ(scanner->sessionQueue().drain(), 0u);
        EXPECT_EQ(scanner->captureSession().configurations(), 0);
        camera->answer(granted);
        SettleSessionQueue(scanner);
        EXPECT_EQ(scanner->setupResult(), granted ? SessionSetupResult::success : SessionSetupResult::notAuthorized);
        EXPECT_EQ(scanner->captureSession().configurations(), granted ? 1 : 0);
        EXPECT_EQ(scanner->captureSession().isRunning(), granted);
    }
}

TEST(QRScanner, WithoutACameraDeviceTheV4L2CameraFindsNone) {
    if (!makeV4L2Camera()->discoverBackWideAngleCameras().empty()) GTEST_SKIP() << "this machine has a camera";
    ScannerStage stage(nullptr);
    QPointer<QRScannerViewController> scanner = stage.present(new QRScannerViewController());
    SettleSessionQueue(scanner);
    EXPECT_EQ(scanner->setupResult(), SessionSetupResult::configurationFailed);
    EXPECT_TRUE(Shows(scanner, QStringLiteral("Ошибка конфигурации камеры")));
}

TEST(QRScanner, TheVideoFollowsTheInterfaceFirstThenTheDeviceAndAFlatDeviceChangesNothing) {
    EXPECT_EQ(videoOrientation(Qt::PrimaryOrientation), VideoOrientation::portrait);
    EXPECT_EQ(videoOrientation(Qt::InvertedPortraitOrientation), VideoOrientation::portraitUpsideDown);
    EXPECT_EQ(videoOrientation(DeviceOrientation::landscapeLeft), VideoOrientation::landscapeRight);
    EXPECT_EQ(videoOrientation(DeviceOrientation::landscapeRight), VideoOrientation::landscapeLeft);
    EXPECT_EQ(videoOrientation(DeviceOrientation::portraitUpsideDown), VideoOrientation::portraitUpsideDown);

    ScannerStage stage(std::make_shared<ScriptedCamera>());
    QPointer<QRScannerViewController> scanner = new QRScannerViewController();
    scanner->updateOrientation(DeviceOrientation::landscapeLeft);
    EXPECT_FALSE(scanner->videoOrientation()) << "no connection before the configuration";
    stage.present(scanner);
    SettleSessionQueue(scanner);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return scanner->videoOrientation().has_value(); }));
    scanner->updateOrientation(DeviceOrientation::landscapeLeft);
    EXPECT_EQ(scanner->videoOrientation(), VideoOrientation::landscapeRight);
    for (const DeviceOrientation flat :
         {DeviceOrientation::faceUp, DeviceOrientation::faceDown, DeviceOrientation::unknown}) {
        scanner->updateOrientation(flat);
        EXPECT_EQ(scanner->videoOrientation(), VideoOrientation::landscapeRight);
    }
}

TEST(QRScanner, AScreenOverTheScannerStopsAndRestartsTheSessionWithoutConfiguringAgain) {
    ScannerStage stage(std::make_shared<ScriptedCamera>());
    QPointer<QRScannerViewController> scanner = stage.present(new QRScannerViewController());
    SettleSessionQueue(scanner);
    ASSERT_TRUE(scanner->captureSession().isRunning());
    auto *over = new Screen();
    scanner->navigationController()->present(over, false);
    SettleSessionQueue(scanner);
    EXPECT_FALSE(scanner->captureSession().isRunning());
    over->dismiss(false);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return scanner->isVisible(); }));
    SettleSessionQueue(scanner);
    EXPECT_TRUE(scanner->captureSession().isRunning());
    EXPECT_EQ(scanner->captureSession().configurations(), 1);
}

// The scanning service over real codes: files drawn by libqrencode, read by zbar through the image-file
// camera, analysed as payloads.
struct Codes {
    QTemporaryDir dir;
    QString file(const std::string &name, const std::string &text) {
        const QString path = dir.filePath(QString::fromStdString(name) + ".png");
        EXPECT_TRUE(encodeQR(text).save(path));
        return path;
    }
};

const std::string kKinitText =
    R"({"type":"Kinit","data":{"kid":"kid-scan","uid":"u-1","service_url":"https://vessa.test","weakness":true,)"
    R"("activation_required":true,"key_content":"AAAA"}})";
const std::string kVerificationText =
    R"({"type":"Verification","data":{"kid":"k","uid":"u","service_url":"https://vessa.test","seed":"AQID","nonce":""}})";

template <class T>
struct Outcome {
    std::optional<Result<T>> result;
    bool scannerGoneWhenReported = false;
};

template <class T>
Outcome<T> Scan(ScannerStage &stage) {
    Outcome<T> outcome;
    ScanningService::scanQR<T>(stage.root, [&](Result<T> result) {
        outcome.scannerGoneWhenReported =
            stage.root->presentedScreen() == nullptr || !stage.root->presentedScreen()->isVisible();
        outcome.result = std::move(result);
    });
    EXPECT_EQ(stage.root->presentedScreen(), nullptr) << "the scanner comes in a later turn";
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return stage.root->presentedScreen() != nullptr; }));
    stage.time.advance(1.6);  // past the pause that follows the scanner's creation
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return outcome.result.has_value(); }, 10000));
    return outcome;
}

TEST(ScanningService, RealCodesArriveAsTheirPayloadsOnceTheScannerIsOffScreen) {
    Codes codes;
    {
        ScannerStage stage(makeImageFileCamera({codes.file("kinit", kKinitText)}));
        const Outcome<VessaQRCodeKinit> kinit = Scan<VessaQRCodeKinit>(stage);
        ASSERT_TRUE(kinit.result && kinit.result->isSuccess());
        EXPECT_EQ(kinit.result->value(), Quillon::analyzeQR<VessaQRCodeKinit>(kKinitText));
        EXPECT_TRUE(kinit.scannerGoneWhenReported);
    }
    {
        ScannerStage stage(makeImageFileCamera({codes.file("verification", kVerificationText)}));
        const Outcome<VessaQRCodeVerification> verification = Scan<VessaQRCodeVerification>(stage);
        ASSERT_TRUE(verification.result && verification.result->isSuccess());
        EXPECT_EQ(verification.result->value(), Quillon::analyzeQR<VessaQRCodeVerification>(kVerificationText));
        EXPECT_TRUE(verification.scannerGoneWhenReported);
    }
}

TEST(ScanningService, ClosingReportsCanceledAfterTheDismissal) {
    ScannerStage stage(std::make_shared<ScriptedCamera>());
    std::optional<Result<VessaQRCodeKinit>> result;
    bool goneWhenReported = false;
    ScanningService::scanQR<VessaQRCodeKinit>(stage.root, [&](Result<VessaQRCodeKinit> r) {
        goneWhenReported = stage.root->presentedScreen() == nullptr;
        result = std::move(r);
    });
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return stage.root->presentedScreen() != nullptr; }));
    ScriptedUser user(&stage.host);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return user.button(QStringLiteral("Закрыть")) != nullptr; }));
    ASSERT_TRUE(InSight(stage));
    saveGrab(&stage.host, "normal");
    user.click(QStringLiteral("Закрыть"));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return result.has_value(); }));
    EXPECT_TRUE(goneWhenReported);
    try {
        result->get();
        ADD_FAILURE() << "a payload came";
    } catch (const VessaError &error) {
        EXPECT_EQ(error.code(), VessaError::canceled().code());
    }
}

// An authorised camera whose frames, one every 10 ms, show the file the test last chose. It counts the frames
// offered since that choice: once two have gone, the detector has finished with every earlier one.
class ShownCodeCamera : public Camera {
public:
    void show(const QString &file) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->frame = QImage(file).convertToFormat(QImage::Format_Grayscale8);
        state_->offered = 0;
    }
    int offeredSinceShown() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->offered;
    }
    AuthorizationStatus authorizationStatus() override { return AuthorizationStatus::authorized; }
    void requestAccess(std::function<void(bool)> answer) override { answer(true); }
    std::vector<CaptureDevice> discoverBackWideAngleCameras() override {
        return {CaptureDevice{"shown", [state = state_] { return std::make_unique<Source>(state); }}};
    }

private:
    struct State {
        std::mutex mutex;
        QImage frame;
        int offered = 0;
    };
    class Source : public FrameSource {
    public:
        explicit Source(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::optional<QImage> nextFrame() override {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return interrupted_; }))
                    return std::nullopt;
            }
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++state_->offered;
            return state_->frame;
        }
        void interrupt() override {
            std::lock_guard<std::mutex> lock(mutex_);
            interrupted_ = true;
            changed_.notify_all();
        }

    private:
        std::shared_ptr<State> state_;
        std::mutex mutex_;
        std::condition_variable changed_;
        bool interrupted_ = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(ScanningService, AnUnusableCodeIsRejectedAtEachPauseUnheardByTheCallerAndAGoodCodeAfterwardsSucceeds) {
    const std::vector<std::pair<const char *, std::string>> rows = {
        {"verification-for-kinit", kVerificationText},
        {"undecodable-kinit", R"({"type":"Kinit","data":{"kid":7}})"},
        {"not-json", "not json"},
    };
    Codes codes;
    const QString good = codes.file("good-kinit", kKinitText);
    for (const auto &[name, text] : rows) {
        SCOPED_TRACE(name);
        auto camera = std::make_shared<ShownCodeCamera>();
        camera->show(codes.file(name, text));
        ScannerStage stage(camera);
        std::vector<Result<VessaQRCodeKinit>> heard;
        ScanningService::scanQR<VessaQRCodeKinit>(stage.root,
                                                  [&](Result<VessaQRCodeKinit> r) { heard.push_back(std::move(r)); });
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return stage.root->presentedScreen() != nullptr; }));
        auto *navigation = static_cast<NavigationController *>(stage.root->presentedScreen());
        QPointer<QRScannerViewController> scanner =
            static_cast<QRScannerViewController *>(navigation->topViewController());
        const auto errors = [&] {
            return scanner->feedbackGenerator().notifications(NotificationFeedbackGenerator::FeedbackType::error);
        };
        stage.time.advance(1.6);  // past the pause that follows the scanner's creation
        ASSERT_TRUE(Shows(scanner, kUnusable));
        if (std::string(name) == "not-json") {
            ASSERT_TRUE(InSight(stage));
            saveGrab(&stage.host, "error");
        }
        EXPECT_EQ(scanner->state(), QRScannerState::makeError(kUnusable));
        stage.time.advance(1.0);
        ASSERT_TRUE(Shows(scanner, kNormal)) << "1.0 s after the rejection";
        EXPECT_EQ(errors(), 1u) << "the same code, offered all along, waits for the pause";

        stage.time.advance(0.6);  // 1.6 s after the rejection: the same code is taken, and refused, again
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return errors() == 2u; }));
        EXPECT_TRUE(Shows(scanner, kUnusable));
        EXPECT_TRUE(heard.empty()) << "the caller hears nothing of a rejection";

        // The good code reaches the detector; what it found before comes out while the clock stands still.
        camera->show(good);
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return camera->offeredSinceShown() >= 2; }));
        bool flushed = false;
        DispatchQueue::main().async([&] { flushed = true; });
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return flushed; }));
        stage.time.advance(1.6);
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return !heard.empty(); }));
        ASSERT_EQ(heard.size(), 1u);
        ASSERT_TRUE(heard[0].isSuccess());
        EXPECT_EQ(heard[0].value(), Quillon::analyzeQR<VessaQRCodeKinit>(kKinitText));
    }
}

}  // namespace
