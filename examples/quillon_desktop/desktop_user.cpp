#include "desktop_user.h"

#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTextEdit>

#include <QtCore/QElapsedTimer>

namespace desktop {
namespace {

// Every screen of the journey, by the name its PNG carries.
const char *const kScreens[] = {"scanner",       "activation-pad",    "new-pin-pad",     "new-pin-pad-second-row",
                                "operation",     "operation-details", "document-choice", "original-pdf",
                                "printable-pdf", "pin-pad",           "documents",       "host-window"};

bool onSdkSide(const QWidget *widget) {
    return widget->isVisible() && widget->window()->objectName() != QStringLiteral("hostWindow");
}

QWidget *visibleLabel(const QString &text) {
    for (QWidget *widget : QApplication::allWidgets())
        if (auto *label = qobject_cast<QLabel *>(widget); label && onSdkSide(label) && label->text() == text)
            return label;
    return nullptr;
}

// Whether a person sees all of the widget: it lies inside each widget around it up to its window, and inside
// the outline to which a rounded panel cuts its children.
bool wholeInSight(const QWidget *widget) {
    QRect place = widget->rect();
    for (const QWidget *inner = widget; !inner->isWindow(); inner = inner->parentWidget()) {
        const QWidget *outer = inner->parentWidget();
        place.translate(inner->pos());
        if (!outer->rect().contains(place)) return false;
        if (const QRegion mask = outer->mask(); !mask.isEmpty() && mask.intersected(place) != QRegion(place))
            return false;
    }
    return true;
}

// A pad is in when its keys are there and take presses.
bool padIn() {
    QWidget *key = ScriptedUser::find(QStringLiteral("num_0"));
    return key && key->isEnabled();
}

}  // namespace

bool ScriptedUser::waitFor(const std::function<bool()> &condition, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (timeoutMs >= 0 && clock.elapsed() > timeoutMs) return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void ScriptedUser::pause(int ms) const {
    // The pace is for someone watching the screens or their pictures; a bare run goes at the screens' own.
    if (!scripted_ || screens_.isEmpty()) return;
    idle(ms);
}

void ScriptedUser::idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QWidget *ScriptedUser::find(const QString &name) {
    for (QWidget *widget : QApplication::allWidgets())
        if (widget->objectName() == name && onSdkSide(widget)) return widget;
    return nullptr;
}

QStringList ScriptedUser::textsOf(const QString &name) {
    QStringList texts;
    for (QWidget *widget : QApplication::allWidgets())
        if (auto *view = qobject_cast<QTextEdit *>(widget); view && view->objectName() == name && onSdkSide(view))
            texts.append(view->toPlainText().trimmed());
    return texts;
}

QWidget *ScriptedUser::waitForNamed(const QString &name) const {
    QWidget *found = nullptr;
    if (!waitFor([&] { return (found = find(name)) != nullptr; }))
        throw ScriptFailed("no " + name.toStdString() + " came on the screens");
    return found;
}

void ScriptedUser::waitForGone(const QString &name) const {
    if (!waitFor([&] { return find(name) == nullptr; })) throw ScriptFailed(name.toStdString() + " stayed");
}

void ScriptedUser::click(const QString &name) const {
    QWidget *target = waitForNamed(name);
    if (!waitFor([&] { return target->isEnabled(); })) throw ScriptFailed(name.toStdString() + " takes no press");
    pause(60);
    click(target);
}

void ScriptedUser::click(QWidget *widget) {
    // As a pointer's press and release, so that the widget sees the tap a person makes.
    const QPointF local = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

void ScriptedUser::waitForScanner() {
    if (!waitFor([] { return find(QStringLiteral("videoPreviewView")) != nullptr || padIn(); }))
        throw ScriptFailed("no scanner came on the screens");
    pause(400);  // the SDK's window has faded in
    if (find(QStringLiteral("videoPreviewView"))) shootSdk("scanner");
}

void ScriptedUser::waitForMessage(const QString &text, const char *shot) {
    if (!waitFor([&] { return visibleLabel(text) != nullptr; }))
        throw ScriptFailed("the screens never read \"" + text.toStdString() + "\"");
    shootSdk(shot);
}

void ScriptedUser::typeOnPad(const QString &prompt, const std::string &digits, const char *shot) {
    if (!waitFor([&] { return visibleLabel(prompt) != nullptr && padIn(); }))
        throw ScriptFailed("no pad reading \"" + prompt.toStdString() + "\"");
    pause(400);  // the pad's arrival ends before the picture
    shootSdk(shot);
    typeDigits(digits);
}

void ScriptedUser::typeDigits(const std::string &digits) const {
    for (char digit : digits) {
        if (!waitFor(padIn)) throw ScriptFailed("the pad takes no digit");
        click(QStringLiteral("num_") + QChar::fromLatin1(digit));
    }
}

void ScriptedUser::typePinIfAsked(const std::string &pin, const char *shot) {
    if (!waitFor([] { return padIn() || find(QStringLiteral("sdkWindow")) == nullptr; }, 30000))
        throw ScriptFailed("neither a PIN pad nor the flow's end came");
    if (!padIn()) return;
    pause(400);
    if (shot) shootSdk(shot);
    typeDigits(pin);
}

void ScriptedUser::openDocument(const QString &choice, const char *shot) {
    // Pressed as a person presses it: only once it is in sight whole.
    QWidget *more = waitForNamed(QStringLiteral("moreButton"));
    if (!waitFor([&] { return wholeInSight(more); })) throw ScriptFailed("the document's more button is not in sight");
    pause(60);
    click(more);
    QWidget *sheet = waitForNamed(QStringLiteral("moreSheet"));
    pause(200);
    if (shot) shoot(sheet, shot);
    QAbstractButton *button = nullptr;
    for (QAbstractButton *candidate : sheet->findChildren<QAbstractButton *>())
        if (candidate->text() == choice) button = candidate;
    if (!button) throw ScriptFailed("the document's sheet offers no \"" + choice.toStdString() + "\"");
    pause();
    button->click();
    waitForGone(QStringLiteral("moreSheet"));
    waitForNamed(QStringLiteral("pagesCollectionView"));
}

// The viewer's pages have come when its list, scrolled to the end, has stopped growing for a while: the
// loading cell stays in the list either way, so its length is what a person watches.
void ScriptedUser::scrollToEnd() const { settle(true); }

void ScriptedUser::waitForLoaded() const { settle(false); }

void ScriptedUser::settle(bool scrolling) const {
    auto *pages = qobject_cast<QAbstractScrollArea *>(waitForNamed(QStringLiteral("pagesCollectionView")));
    if (!pages) throw ScriptFailed("the viewer's pages do not scroll");
    QScrollBar *bar = pages->verticalScrollBar();
    int length = -1, steady = 0;
    if (!waitFor(
            [&] {
                if (scrolling) bar->setValue(bar->maximum());
                steady = bar->maximum() > 0 && bar->maximum() == length ? steady + 1 : 0;
                length = bar->maximum();
                idle(100);
                return steady >= 8;
            },
            30000))
        throw ScriptFailed("the viewer's pages never came");
}

void ScriptedUser::back() const {
    click(QStringLiteral("backBarItem"));
    waitForGone(QStringLiteral("pagesCollectionView"));
}

void ScriptedUser::shoot(QWidget *widget, const char *name) {
    if (screens_.isEmpty() || !name) return;
    QDir folder(screens_);
    // A folder of an earlier run starts afresh, so that every picture in it is of this run.
    if (shots_ == 0) {
        folder.mkpath(QStringLiteral("."));
        for (const QString &old : folder.entryList({QStringLiteral("[0-9][0-9]-*.png")}, QDir::Files))
            folder.remove(old);
    }
    const QString file = QStringLiteral("%1/%2-%3.png")
                             .arg(screens_)
                             .arg(++shots_, 2, 10, QLatin1Char('0'))
                             .arg(QString::fromLatin1(name));
    if (!widget->grab().save(file, "PNG")) throw ScriptFailed("could not save " + file.toStdString());
}

void ScriptedUser::shootSdk(const char *name) {
    QWidget *window = find(QStringLiteral("sdkWindow"));
    if (!window) throw ScriptFailed(std::string("no SDK window to picture as ") + name);
    shoot(window, name);
}

std::vector<std::string> ScriptedUser::missingScreens(const QString &screens) {
    std::vector<std::string> missing;
    const QDir folder(screens);
    for (const char *name : kScreens)
        if (folder.entryList({QStringLiteral("[0-9][0-9]-%1.png").arg(QString::fromLatin1(name))}, QDir::Files)
                .isEmpty())
            missing.emplace_back(name);
    return missing;
}

}  // namespace desktop
