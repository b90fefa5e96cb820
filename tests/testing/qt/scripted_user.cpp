// The scripted user, the grab saver and the runner of tests without an application object.
#include "scripted_user.h"

#include <QtCore/QDir>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ql::ui_testing {
namespace {

constexpr char kWithoutApplicationEnv[] = "QL_UI_TEST_WITHOUT_APPLICATION";

std::string CurrentTestName() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

QWidget *ScriptedUser::find(const QString &objectName) const {
    if (root_->objectName() == objectName) return root_;
    return root_->findChild<QWidget *>(objectName);
}

QAbstractButton *ScriptedUser::button(const QString &nameOrText) const {
    if (auto *named = root_->findChild<QAbstractButton *>(nameOrText)) return named;
    for (QAbstractButton *candidate : root_->findChildren<QAbstractButton *>())
        if (candidate->text() == nameOrText) return candidate;
    return nullptr;
}

void ScriptedUser::click(const QString &nameOrText) const {
    QWidget *target = button(nameOrText);
    if (!target) target = find(nameOrText);
    ASSERT_NE(target, nullptr) << "nothing named or reading " << nameOrText.toStdString();
    click(target);
}

void ScriptedUser::click(QWidget *widget) const { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }

bool ScriptedUser::waitFor(const std::function<bool()> &condition, int timeoutMilliseconds) {
    return QTest::qWaitFor(condition, timeoutMilliseconds);
}

QString saveGrab(QWidget *widget, const QString &step) {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const char *build = std::getenv("ZT_TEST_BUILD_DIR");
    // Parameterised tests have slashes in their names.
    const auto plain = [](const char *name) { return QString::fromUtf8(name).replace(QLatin1Char('/'), QLatin1Char('_')); };
    const QString folder =
        QString::fromUtf8(build ? build : ".") + QStringLiteral("/screens/") + plain(info->test_suite_name());
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + plain(info->name()) + QLatin1Char('-') + step + QStringLiteral(".png");
    EXPECT_TRUE(widget->grab().save(path, "PNG")) << path.toStdString();
    return path;
}

bool WithoutApplication() { return std::getenv(kWithoutApplicationEnv) != nullptr; }

void RunWithoutApplication(const std::function<void()> &body) {
    const std::string name = CurrentTestName();
    const char *marker = std::getenv(kWithoutApplicationEnv);
    if (marker != nullptr && name == marker) {
        body();
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    std::string filter = "--gtest_filter=" + name;
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        setenv(kWithoutApplicationEnv, name.c_str(), 1);
        char self[] = "/proc/self/exe";
        char *const argv[] = {self, filter.data(), nullptr};
        execv(self, argv);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the process without an application of " << name << " ended with status 0x" << std::hex << status;
}

}  // namespace ql::ui_testing
