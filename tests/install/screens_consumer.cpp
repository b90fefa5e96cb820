// A user's Qt program built against the installed engine screen library: its helpers answer without any
// dialog being shown.
#include <zentaro-screens/helpers.h>
#include <zentaro-screens/modal_alert.h>
#include <zentaro-screens/modal_select.h>

#include <QtWidgets/QApplication>

#include <cstdio>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (groupedCellMarginWithTableWidth(500) != 31 || KvSimpleLocalizedString("Select:") != "Select:") {
        std::fprintf(stderr, "the screen helpers answer wrongly\n");
        return 1;
    }
    std::printf("screens: margin %g\n", groupedCellMarginWithTableWidth(1000));
    return 0;
}
