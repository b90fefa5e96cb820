// What the screen tests share: finding and answering alerts, running an engine call on a worker while the
// scripted user answers, fresh processes over a working tree of their own, and OpenSSL's GOST engine as the
// peer that verifies what a key made behind the screens signed.
#pragma once

#include "scripted_user.h"

#include <zovivira/capi.h>

#include <QtCore/QString>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

class QTemporaryDir;
class QTreeWidget;
class QWidget;
class PaneViewController;

namespace zentaro::screens {
class SelectionViewController;
}

namespace zentaro::screens::testing {

using Bytes = std::vector<unsigned char>;

// The visible top-level dialog of that class whose title label reads title (any title when empty).
QWidget *visibleAlert(const QString &className, const QString &title = {});
// The script's step for the alert of that title.
ql::ui_testing::Script::Find titled(const QString &title, const QString &className = "ModalAlert");
void press(QWidget *alert, int index);
// A click on the row of a section of a grouped table (sections are its top-level items).
void tapRow(QTreeWidget *table, int section, int row);
// A tap on a row of a list screen, as a person would.
void tapRow(SelectionViewController &list, int row);
// Taps the control pane's row as a person would; its action runs once the tap has been handled.
void tapRow(PaneViewController &pane, int row);
QString MessageOf(QWidget *alert);
QString TitleOf(QWidget *alert);
// The first text under root that its widget cuts, described, or empty: a label's text (a word-wrapping label's
// longest word, and its lines in its height), a field's text in its contents, a check box's indicator inside the
// view that shows it. Hidden widgets are skipped.
std::string TextWiderThanItsWidget(QWidget *root);
// Gives the window that width, as a person turning or sizing the device would, and lets its screens lay
// themselves out again.
void ResizeAndSettle(QWidget *window, int width);
// The first run of three words that the alert's title or its message holds twice (case aside), or empty.
std::string RepeatedPhrase(QWidget *alert);

// Runs the call on a worker, as a host's worker thread calls the engine, while the script answers on the GUI
// thread; every step of the script must have come.
DWORD OnWorker(const std::function<DWORD()> &call, const ql::ui_testing::Script &script);

// A fresh process over a configuration of its own, and the library's folder on the loader's search path.
ql::ui_testing::FreshProcess OwnConfiguration(const QTemporaryDir &tree);

// The system log echoed to standard error, which goes to a file meanwhile; Written() ends the capture.
class SystemLog {
public:
    SystemLog();
    ~SystemLog();
    SystemLog(const SystemLog &) = delete;
    SystemLog &operator=(const SystemLog &) = delete;
    std::string Written();

private:
    FILE *file_;
    int saved_;
    std::string written_;
};

void WriteFile(const std::string &path, const Bytes &bytes);
Bytes ReadFile(const std::string &path);
// A file of the working tree of this process.
std::string TreeFile(const char *name);

// The signature key's SubjectPublicKeyInfo, DER; empty when it cannot be had.
Bytes PublicKeyOf(HCRYPTPROV provider);
// OpenSSL's GOST engine on a GOST R 34.10-2012 (256) signature in the engine's order over the message.
bool PeerVerifies(const Bytes &spki, Bytes signature, const std::string &message);
// True when the peer is there; otherwise the test is skipped, or failed where peers are required.
bool PeerAvailable();

}  // namespace zentaro::screens::testing
