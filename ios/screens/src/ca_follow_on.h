// What the screens the CA screen leads to share: the buttonless progress alert that comes up before a facade
// call blocks the GUI thread, the connection record made from the settings the CA screen handed over, and the
// choice of the provider type that makes a new key.
#pragma once

#include <secmem/secmem.h>

#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <string>

class QDialog;
class QTreeWidget;
class QWidget;
struct CAConnectionData;

namespace zentaro::screens {

// The screen's grouped table of one column, filling it, its rows not selectable; with keyboardRoom, the room a
// keyboard takes from the table stays empty below it.
QTreeWidget *groupedTable(QWidget *screen, const char *name, bool keyboardRoom);

// The width of a row's cell in such a table: its view's width less the rows' indentation.
int groupedCellWidth(const QTreeWidget *table);
// A switch row's cell: the switch keeps the grouped cell's margin on its right, as a field's row does.
QWidget *switchCell(QWidget *control, int cellWidth);
// Makes the rows again, as on a rotation, as soon as the table's view has a new width: the cells are made for a
// width, and no picture of the screen may show the cells of an earlier one (a screen's first rows are made
// before its table has its width).
void reloadOnNewWidth(QTreeWidget *table, std::function<void()> reload);

// Lets a progress alert come up before a call that blocks the GUI thread.
constexpr int kProgressDelayMilliseconds = 50;

// An alert with an empty title and the message, over the screen's window; it deletes itself when closed.
QDialog *progressAlert(QWidget *over, const QString &message);
void dismissProgress(QDialog *alert);

// A personal certificate's thumbprint wins over a token; with neither no credentials are sent. password is
// Windows-1251 and may be null.
CAConnectionData connectionRecord(const QString &url, bool verifyServerName, uint64_t caType, const QString &thumbprint,
                                  const QString &tokenID, const zt::SecretBytes *password);

// A CA's HTML page as text: the vendor CAs' pages are Windows-1251 (CA 1.5 writes its pages in that code
// page); other kinds have no page (null).
QString pageText(const std::string &bytes, uint64_t caType);

// The provider row: the chosen provider's name when there is one, else the default provider of type 75, else
// the invitation to choose.
QString providerRowText(const std::string &chosen, bool portrait);
// Lists the offered provider types that have a default provider and lets the user choose one: the chosen
// type, or the old one on Cancel, goes into type, and its default provider's name, when it has one, into name.
// True when the type in force has a provider.
bool chooseProviderType(int32_t &type, std::string &name);

}  // namespace zentaro::screens
