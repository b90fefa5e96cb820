// The main of the screen tests: one QApplication on the offscreen platform (no display needed) for the
// whole run, unless the process runs a test that wants none.
#include "scripted_user.h"

#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <memory>

int main(int argc, char **argv) {
    // CTest runs with the offscreen platform; so does a run by hand or the listing of the tests.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The user's settings in a folder of the run, which the fresh copies of the binary share; removed at the end.
    std::unique_ptr<QTemporaryDir> settings;
    if (qEnvironmentVariableIsEmpty("QL_UI_TEST_SETTINGS")) {
        settings = std::make_unique<QTemporaryDir>();
        qputenv("QL_UI_TEST_SETTINGS", settings->path().toLocal8Bit());
    }
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, qEnvironmentVariable("QL_UI_TEST_SETTINGS"));
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<QApplication> app;
    if (!ql::ui_testing::WithoutApplication()) app = std::make_unique<QApplication>(argc, argv);
    return RUN_ALL_TESTS();
}
