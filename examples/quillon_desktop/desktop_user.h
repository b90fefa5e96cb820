// The scripted user of the desktop example: it answers the SDK's screens as they appear, finding their
// widgets by object name and prompt text as a person finds them by sight, with short pauses between its
// actions; and it saves a PNG of each screen it answers. Without --script it only waits for the person.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

class QWidget;

namespace desktop {

// A screen did not come, or did not take an answer, as the script expects.
struct ScriptFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ScriptedUser {
public:
    ScriptedUser(bool scripted, QString screens) : scripted_(scripted), screens_(std::move(screens)) {}

    // Runs the event loop until the condition holds; false after timeoutMs (never with a negative one).
    static bool waitFor(const std::function<bool()> &condition, int timeoutMs = 20000);
    // A short pause of a person's pace, the screens running meanwhile; none when a person drives.
    void pause(int ms = 150) const;
    // The screens run for that long.
    static void idle(int ms);

    // The visible widget of that object name on the SDK's windows (never the host's).
    static QWidget *find(const QString &name);
    // The plain texts of the SDK's visible text views of that object name.
    static QStringList textsOf(const QString &name);
    QWidget *waitForNamed(const QString &name) const;
    void waitForGone(const QString &name) const;
    void click(const QString &name) const;
    static void click(QWidget *widget);

    // The scanner, saved as "scanner" when it is still on show.
    void waitForScanner();
    // A label reading the text on show, saved as `shot`.
    void waitForMessage(const QString &text, const char *shot);
    // The pad with that prompt, once come in, saved as `shot`, then the digits typed on it.
    void typeOnPad(const QString &prompt, const std::string &digits, const char *shot);
    void typeDigits(const std::string &digits) const;
    // The PIN pad when the flow asks for the PIN before it ends; nothing when it ends without.
    void typePinIfAsked(const std::string &pin, const char *shot);
    // The document's "more" sheet, saved as `shot` when given, and one of its choices.
    void openDocument(const QString &choice, const char *shot = nullptr);
    // Scrolls the viewer to its end until every page has come and its loading cell has gone.
    void scrollToEnd() const;
    void waitForLoaded() const;
    void back() const;

    // A PNG of the widget, numbered in the journey's order and named after the screen.
    void shoot(QWidget *widget, const char *name);
    void shootSdk(const char *name);
    // The screens of the journey that have no PNG in the folder.
    static std::vector<std::string> missingScreens(const QString &screens);

private:
    void settle(bool scrolling) const;

    bool scripted_;
    QString screens_;
    int shots_ = 0;
};

}  // namespace desktop
