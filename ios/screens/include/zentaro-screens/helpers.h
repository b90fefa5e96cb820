// Small functions every engine screen shares: texts from the host's string tables, the text field and the
// table cell with a field, the margin of grouped cells and the selection colour; and the questions the CA side
// asks the user. The host's string tables are Qt translators it installs under the contexts "Kv_Localizable"
// (every text) and "Kv_Short" (shorter texts for a small portrait screen); a missing key shows the key.
#pragma once

#include <winapi/export.h>

#include <QtCore/QString>
#include <QtCore/QRect>

#include <secmem/secmem.h>

class QLineEdit;
class QObject;
class QWidget;

namespace zentaro::screens {

// The kind of device the screens lay themselves out for: a tablet unless the host says otherwise.
enum class DeviceIdiom { tablet, phone };
ZT_EXPORT void setDeviceIdiom(DeviceIdiom idiom);
ZT_EXPORT DeviceIdiom deviceIdiom();
// Portrait when the active top-level window (else the primary screen) is at least as high as wide.
ZT_EXPORT bool isPortrait();

}  // namespace zentaro::screens

ZT_EXPORT QString KvSimpleLocalizedString(const char *key);
ZT_EXPORT QString KvGetLocalizedString(const char *key, bool portrait);

ZT_EXPORT double groupedCellMarginWithTableWidth(double width);
// A right-aligned field with the screens' text colour.
ZT_EXPORT QLineEdit *makeTextField(const QString &text, const QString &placeholder);
// A row of label and field in a widget of rect's size; the field carries tag as its "tag" property and its
// editing-finished signal calls target's slot textFieldFinished. The label takes at least labelColumn pixels, so
// that the fields of a form's rows start at one place.
ZT_EXPORT QWidget *makeCell(QObject *target, const QRect &rect, bool grouped, const QString &label, int tag,
                            const QString &text, const QString &placeholder, int labelColumn = 0);
// The width makeCell gives that label.
ZT_EXPORT int cellLabelWidth(const QString &label);
// The selection background of a row (a table item view's palette or a widget's).
ZT_EXPORT void setSelectionColor(QWidget *cell);

// The CA side's questions; callable from any thread (they run on the GUI thread and wait for it).
extern "C" ZT_EXPORT int ios_verify_root_cert_thumbprint(const char *thumbprint);
ZT_EXPORT bool show_for_check_ca_thumbprint(const char *first, const char *second);
// out receives the entered text as Windows-1251 bytes (empty when it cannot be held there).
ZT_EXPORT bool ask_credential(const char *prompt, zt::SecretBytes &out);
