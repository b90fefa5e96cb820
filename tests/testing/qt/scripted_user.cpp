// The scripted user, the grab saver and the runner of tests without an application object.
#include "scripted_user.h"

#include <QtCore/QDir>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ql::ui_testing {
namespace {

constexpr char kWithoutApplicationEnv[] = "QL_UI_TEST_WITHOUT_APPLICATION";
constexpr char kFreshProcessEnv[] = "QL_UI_TEST_FRESH_PROCESS";

// A wait's bound only ends a broken run. ThreadSanitizer slows the screens' work (a camera frame's decoding,
// an animation's steps) several times over, so the bound stretches with it there.
#ifdef __SANITIZE_THREAD__
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif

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

void ScriptedUser::click(QWidget *widget) const {
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

void ScriptedUser::type(const QString &fieldName, const QString &text) const {
    QWidget *field = find(fieldName);
    ASSERT_NE(field, nullptr) << "no field named " << fieldName.toStdString();
    type(field, text);
}

void ScriptedUser::type(QWidget *field, const QString &text) {
    // keyClicks carries Latin-1 only: any other character goes as the key event of a keyboard that has it.
    for (const QChar character : text) {
        if (character.unicode() < 0x80)
            QTest::keyClicks(field, QString(character));
        else
            QTest::sendKeyEvent(QTest::Click, field, Qt::Key(character.toUpper().unicode()), QString(character),
                                Qt::NoModifier);
    }
}

QWidget *visibleTopLevel(const QString &objectName, const std::function<bool(QWidget *)> &check) {
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->objectName() == objectName && widget->isVisible() && (!check || check(widget))) return widget;
    return nullptr;
}

Script::Script() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start(5);
}

void Script::then(const QString &objectName, Act act) {
    then([objectName] { return visibleTopLevel(objectName); }, std::move(act));
}

void Script::tick() {
    if (steps_.empty()) return;
    QWidget *widget = steps_.front().first();
    if (widget == nullptr) return;
    Act act = std::move(steps_.front().second);
    steps_.pop_front();
    act(widget);
}

bool ScriptedUser::waitFor(const std::function<bool()> &condition, int timeoutMilliseconds) {
    return QTest::qWaitFor(condition, timeoutMilliseconds * kSlowdown);
}

QString saveGrab(const QImage &picture, const QString &step) {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const char *build = std::getenv("ZT_TEST_BUILD_DIR");
    // Parameterised tests have slashes in their names.
    const auto plain = [](const char *name) {
        return QString::fromUtf8(name).replace(QLatin1Char('/'), QLatin1Char('_'));
    };
    const QString folder =
        QString::fromUtf8(build ? build : ".") + QStringLiteral("/screens/") + plain(info->test_suite_name());
    QDir().mkpath(folder);
    const QString path =
        folder + QLatin1Char('/') + plain(info->name()) + QLatin1Char('-') + step + QStringLiteral(".png");
    EXPECT_TRUE(picture.save(path, "PNG")) << path.toStdString();
    return path;
}

QString saveGrab(QWidget *widget, const QString &step) { return saveGrab(widget->grab().toImage(), step); }

QImage grabWithDialogs(QWidget *window) {
    QImage picture = window->grab().toImage();
    QPainter painter(&picture);
    const QPoint origin = window->mapToGlobal(QPoint());
    for (QWidget *dialog : QApplication::topLevelWidgets()) {
        if (dialog == window || !dialog->isVisible() || !dialog->parentWidget() ||
            dialog->parentWidget()->window() != window)
            continue;
        painter.drawPixmap(dialog->geometry().topLeft() - origin, dialog->grab());
    }
    return picture;
}

int inkPixels(QWidget *widget) {
    QWidget *window = widget->window();
    const QImage seen = window->grab(QRect(widget->mapTo(window, QPoint()), widget->size())).toImage();
    const QRgb ground = seen.pixel(0, 0);
    int count = 0;
    for (int y = 0; y < seen.height(); ++y)
        for (int x = 0; x < seen.width(); ++x) count += seen.pixel(x, y) != ground;
    return count;
}

bool WithoutApplication() { return std::getenv(kWithoutApplicationEnv) != nullptr; }

void RunInFreshProcess(const FreshProcess &how, const std::function<void()> &body) {
    const std::string name = CurrentTestName();
    const char *marker = std::getenv(how.application ? kFreshProcessEnv : kWithoutApplicationEnv);
    if (marker != nullptr && name == marker) {
        body();
        std::fflush(nullptr);
        // Nothing of the process is torn down: the application object lives on main's stack.
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    std::string filter = "--gtest_filter=" + name;
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        setenv(how.application ? kFreshProcessEnv : kWithoutApplicationEnv, name.c_str(), 1);
        for (const auto &[variable, value] : how.environment) setenv(variable.c_str(), value.c_str(), 1);
        char self[] = "/proc/self/exe";
        char *const argv[] = {self, filter.data(), nullptr};
        execv(self, argv);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the fresh process of " << name << " ended with status 0x" << std::hex << status;
}

void RunWithoutApplication(const std::function<void()> &body) { RunInFreshProcess({false, {}}, body); }

}  // namespace ql::ui_testing
