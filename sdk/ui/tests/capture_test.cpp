// The capture stand-in's frame sources and QR detector: codes drawn by an independent encoder
// (libqrencode) come back through zbar with their text.
#include "ui/capture/Capture.h"
#include "ui/Feedback.h"

#include <qrencode.h>

#include <QtCore/QTemporaryDir>
#include <QtGui/QPainter>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace quillon::ui::capture;

// The code of the text, four pixels a module, inside the four-module quiet zone, black on white.
QImage EncodeQR(const std::string &text) {
    QRcode *code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
    EXPECT_NE(code, nullptr);
    if (!code) return {};
    constexpr int kScale = 4, kQuiet = 4;
    const int side = (code->width + 2 * kQuiet) * kScale;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                painter.fillRect((x + kQuiet) * kScale, (y + kQuiet) * kScale, kScale, kScale, Qt::black);
    QRcode_free(code);
    return image;
}

TEST(CaptureStandIn, AnImageFileSourceOffersTheDecodableFilesInGreyInALoopAndTheDetectorReadsThem) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string text = R"({"type":"Kinit","data":"текст"})";
    const QString code = dir.filePath("code.png"), blank = dir.filePath("blank.png"),
                  broken = dir.filePath("broken.png");
    ASSERT_TRUE(EncodeQR(text).save(code));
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
    EXPECT_EQ(detector.detect(EncodeQR("colour")).at(0).stringValue, "colour");

    source->interrupt();
    EXPECT_FALSE(source->nextFrame());
    EXPECT_FALSE(makeImageFileSource({broken})->nextFrame()) << "nothing to offer";
}

TEST(CaptureStandIn, AnInterruptFromAnotherThreadEndsTheWaitForTheNextFrame) {
    QTemporaryDir dir;
    const QString code = dir.filePath("code.png");
    ASSERT_TRUE(EncodeQR("x").save(code));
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

}  // namespace
