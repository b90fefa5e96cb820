// A user's Qt program built against both installed screen libraries: it reads and changes the SDK's
// appearance, which the SDK's library builds from its own compiled-in resources, and the engine's screen
// helpers answer without any dialog being shown.
#include <quillon/ui/Appearance.h>
#include <zentaro-screens/helpers.h>
#include <zentaro-screens/modal_alert.h>
#include <zentaro-screens/modal_select.h>

#include <QtWidgets/QApplication>

#include <cstdio>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    quillon::Quillon::Appearance &appearance = quillon::Quillon::appearance();
    const std::optional<QColor> primary = appearance.buttons().primary.backgroundColor;
    if (!primary || primary->rgb() != QColor(0x19, 0xBB, 0x4F).rgb()) {
        std::fprintf(stderr, "the primary button's background is not the library's green\n");
        return 1;
    }
    appearance.labels().h1.color = QColor(Qt::red);
    if (appearance.labels().h1.color != QColor(Qt::red) || !appearance.images().num0Button) {
        std::fprintf(stderr, "the appearance did not keep a change or has no keypad images\n");
        return 1;
    }
    std::printf("appearance: primary %s\n", primary->name().toUtf8().constData());
    if (groupedCellMarginWithTableWidth(500) != 31 || KvSimpleLocalizedString("Select:") != "Select:") {
        std::fprintf(stderr, "the screen helpers answer wrongly\n");
        return 1;
    }
    std::printf("screens: margin %g\n", groupedCellMarginWithTableWidth(1000));
    return 0;
}
