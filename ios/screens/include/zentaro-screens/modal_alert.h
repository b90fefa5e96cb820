// The engine's blocking alerts: each call shows a dialog and returns once a button is pressed, reporting the
// button (0 the first, cancelling one; closing the window is 0) and what was typed. The wait is a nested event
// loop of the GUI thread that keeps serving other events and hand-offs, so alerts of several threads stack and
// the innermost ends first. GUI thread only; other threads come through the hand-off.
#pragma once

#include <winapi/export.h>

#include <QtCore/QString>

#include <cstdint>
#include <functional>

class ZT_EXPORT ModalAlert {
public:
    static int queryWith(const QString &title, const QString &message, const QString &button1, const QString &button2);
    // True for "Yes", the first button.
    static bool ask(const QString &title, const QString &message);
    // True for "OK", the second button ("Cancel" the first).
    static bool displayMessage(const QString &title, const QString &message);
    // displayMessage for a box that also closes by itself once closed() holds (asked several times a second,
    // on the GUI thread): 1 for "OK", 0 for "Cancel", kClosedByItself when it closed so.
    static constexpr int kClosedByItself = 2;
    static int displayClosingMessage(const QString &title, const QString &message, const std::function<bool()> &closed);
    // A message with one "OK" above every other window; returns at once, the alert deletes itself when closed.
    static void displayMessageOKButton(const QString &title, const QString &message);
    // The same with that one button's text.
    static void displayMessageNonBlocking(const QString &title, const QString &message, const QString &button);

    static int queryWithFieldsUseDouble(const QString &title, const QString &message, const QString &button1,
                                        const QString &button2, QString *out1, QString *out2);
    static int queryWithFieldsUseDouble(const QString &title, const QString &message, const QString &button1,
                                        const QString &button2, QString *out1, bool secure1, QString *out2,
                                        bool secure2);
    static int queryTwoFields(const QString &title, const QString &message, QString *out1, bool secure1, QString *out2,
                              bool secure2);

    static int queryWithFields(const QString &title, const QString &message, const QString &button1,
                               const QString &button2, QString *out1);
    static int queryWithFields(const QString &title, const QString &message, const QString &button1,
                               const QString &button2, QString *out1, bool secure);
    // With isSwitch a "Remember" switch is shown, changeable only with enableCB; savePassword (may be null)
    // becomes true when the switch was shown and on, else it is left as it was.
    static int queryWithFields(const QString &title, const QString &message, const QString &button1,
                               const QString &button2, QString *out1, bool secure, bool isSwitch, bool enableCB,
                               bool *savePassword);
    static int queryField(const QString &title, const QString &message, QString *out1, bool secure);
    static int queryField(const QString &title, const QString &message, QString *out1, bool secure, bool isSwitch,
                          bool enableCB, bool *savePassword);

    // "<operation> failed. Error: <the code's text>" as a non-blocking alert, and a line to the system log.
    static void alertError(const QString &operation, long code);
};

// The functional carrier's PIN alert. Nothing checks the entered PIN against the carrier, so every button
// answers as cancelled (0x8010006E) and the field is never read: a PIN that goes nowhere must not read as
// accepted.
class ZT_EXPORT FKCModalAlert {
public:
    static int64_t queryWithFields(const QString &title, const QString &message, const QString &button1,
                                   const QString &button2, void *ctx, void *fkcInfo, bool secure);
    static int64_t queryWithFields(const QString &title, const QString &message, const QString &button1,
                                   const QString &button2, void *ctx, void *fkcInfo);
    static int64_t queryField(const QString &title, const QString &message, void *ctx, void *fkcInfo, bool secure);
};
