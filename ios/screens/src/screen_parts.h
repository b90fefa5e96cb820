// Pieces more than one CA screen is made of: the buttonless progress alert put up before a call that blocks
// the GUI thread, and the choice of the provider type that makes a new key.
#pragma once

#include <QtCore/QString>

#include <cstdint>
#include <string>

class QDialog;
class QWidget;

namespace zentaro::screens {

// Lets a progress alert come up before the blocking call.
constexpr int kProgressDelayMilliseconds = 50;

// A buttonless alert with an empty title over the screen's window; it deletes itself once closed.
QDialog *showProgressAlert(QWidget *over, const QString &message);
void dismissProgressAlert(QDialog *alert);

// The provider row: the chosen provider's name when there is one, else the default provider of type 75, else
// the invitation to choose.
QString providerRowText(const std::string &chosen, bool portrait);
// Lists the offered provider types that have a default provider and lets the user choose one: the chosen
// type, or the old one on Cancel, goes into type, and its default provider's name, when it has one, into name.
// True when the type in force has a provider.
bool chooseProviderType(int32_t &type, std::string &name);

}  // namespace zentaro::screens
