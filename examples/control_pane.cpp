// The engine's control pane in a host's navigation stack: a small Qt program that opens it. With --save <folder>
// it runs by itself instead: it saves the pane, asks the pane to delete the saved passwords, answers Yes and saves
// the question and the report as PNG files, then ends.
//
//   build/examples/control_pane
//   QT_QPA_PLATFORM=offscreen build/examples/control_pane --save build/demo/screens
#include <zentaro-screens/navigation.h>
#include <zentaro-screens/pane.h>

#include <QtCore/QDir>
#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>

#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// The visible top-level window of that name, or null.
QWidget *visible(const char *name) {
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->objectName() == name && widget->isVisible()) return widget;
    return nullptr;
}

bool save(QWidget *widget, const QString &folder, const char *name) {
    const QString path = folder + "/" + name + ".png";
    const bool saved = widget->grab().save(path, "PNG");
    std::printf("%s %s\n", saved ? "saved" : "could not save", qPrintable(path));
    return saved;
}

// Waits (in the event loop) for the window of that name, then acts on it.
void when(const char *name, std::function<void(QWidget *)> act) {
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, name, act] {
        if (QWidget *widget = visible(name)) {
            poll->deleteLater();
            poll->stop();
            act(widget);
        }
    });
    poll->start(20);
}

}  // namespace

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    auto *pane = new PaneViewController(true);
    zentaro::screens::NavigationController navigation(pane);
    pane->setWindowTitle("Maintenance");
    navigation.resize(480, 560);
    navigation.show();
    if (argc < 3 || std::strcmp(argv[1], "--save") != 0) return application.exec();

    const QString folder = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(folder);
    int result = 1;
    QTimer::singleShot(0, [&] {
        if (!save(&navigation, folder, "pane")) return application.exit(1);
        pane->deletePasswords();
    });
    when("ModalAlert", [&](QWidget *question) {
        save(question, folder, "pane-question");
        question->findChild<QAbstractButton *>("button0")->click();  // Yes
    });
    when("CustomAlertController", [&](QWidget *report) {
        result = save(report, folder, "pane-report") ? 0 : 1;
        report->close();
        application.quit();
    });
    // A run by itself never waits for ever.
    QTimer::singleShot(20000, [&] { application.exit(1); });
    return application.exec() == 0 ? result : 1;
}
