// The blocking choice of one item from a list of texts, shown full-window one page at a time with Up and Down
// rows when the items do not fit, and a Cancel row below. GUI thread only.
#pragma once

#include <winapi/export.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

class ZT_EXPORT ModalSelect {
public:
    // The 1-based index of the chosen item, or 0 for Cancel. The title is not shown: the list's header comes
    // from the string tables.
    static int show_select_dialog(const QString &title, const QStringList &items);
};
