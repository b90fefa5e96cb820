#include "handoff.h"

#include <zentaro-screens/modal_alert.h>
#include <zentaro-screens/modal_select.h>

#include "codepage_text.h"
#include "gui_thread.h"

#include <winapi/errors.h>

#include <algorithm>
#include <cstring>

using zentaro::screens::fromCp1251;
using zentaro::screens::runOnGuiThread;
using zentaro::screens::toCp1251;

namespace {

// Wipes the Qt copy of an entered secret once it has been converted.
void forget(QString &text) { text.fill(QChar(0)); }

zt::SecretBytes cut(const zt::SecretBytes &text, size_t maxLength) {
    return zt::SecretBytes::copyOf(text.data(), std::min(text.size(), maxLength));
}

}  // namespace

void iOSMainThreadWindows::queryPINUseDoubleMainThread(ModalAlertArgs &args) {
    runOnGuiThread([&args] {
        QString first, second;
        args.setRetValue(ModalAlert::queryTwoFields(fromCp1251(args.getHeader()), fromCp1251(args.getMessage()), &first,
                                                    true, &second, true));
        args.setOut1(toCp1251(first));
        args.setOut2(toCp1251(second));
        forget(first);
        forget(second);
    });
}

void iOSMainThreadWindows::displayMessageMainThread(ModalAlertArgs &args) {
    runOnGuiThread([&args] {
        args.setRetValue(ModalAlert::displayMessage(fromCp1251(args.getHeader()), fromCp1251(args.getMessage())) ? 1
                                                                                                                 : 0);
    });
}

void iOSMainThreadWindows::queryPINMainThread(ModalAlertArgs &args) {
    runOnGuiThread([&args] {
        QString entered;
        bool save = false;
        args.setRetValue(ModalAlert::queryField(fromCp1251(args.getHeader()), fromCp1251(args.getMessage()), &entered,
                                                true, true, args.getSavePasswordCBEnable(), &save));
        args.setOut1(toCp1251(entered));
        args.setSavePassword(save);
        forget(entered);
    });
}

void iOSMainThreadWindows::fkcQueryPINMainThread(FKCModalAlertArgs &args) {
    runOnGuiThread([&args] {
        args.setRetValue(static_cast<int32_t>(FKCModalAlert::queryField(
            fromCp1251(args.getHeader()), fromCp1251(args.getMessage()), args.getCtx(), args.getFkcInfo(), true)));
    });
}

void iOSMainThreadWindows::showSelectDialogMainThread(ModalAlertArgs &args) {
    runOnGuiThread([&args] {
        QStringList items;
        for (const std::string &item : args.getContainerList()) items.append(fromCp1251(item));
        args.setRetValue(ModalSelect::show_select_dialog(fromCp1251(args.getHeader()), items));
    });
}

namespace zentaro::screens {

int ios_display_message(const char *message) {
    ModalAlertArgs args;
    args.setHeader("Korvel CSP");
    args.setMessage(message);
    iOSMainThreadWindows().displayMessageMainThread(args);
    return args.getRetValue();
}

int ios_display_message_auto(const char *message, const int *closed) {
    const QString text = fromCp1251(message);
    return ModalAlert::displayClosingMessage(QStringLiteral("Korvel CSP"), text,
                                             [closed] { return __atomic_load_n(closed, __ATOMIC_SEQ_CST) != 0; });
}

int ios_read_pin(const char *title, const char *message, zt::SecretBytes &pin, size_t maxLength, bool saveEnabled,
                 bool *savePassword) {
    ModalAlertArgs args;
    args.setHeader(title);
    args.setMessage(message);
    args.setSavePasswordCBEnable(saveEnabled);
    iOSMainThreadWindows().queryPINMainThread(args);
    pin = cut(args.getOut1(), maxLength);
    if (savePassword != nullptr) *savePassword = args.getSavePassword();
    return args.getRetValue();
}

int ios_read_pin_two_fields(const void * /*unused*/, const char *header, zt::SecretBytes &first,
                            zt::SecretBytes &second, size_t maxLength) {
    ModalAlertArgs args;
    args.setHeader(header);
    args.setMessage("");
    iOSMainThreadWindows().queryPINUseDoubleMainThread(args);
    first = cut(args.getOut1(), maxLength);
    second = cut(args.getOut2(), maxLength);
    return args.getRetValue();
}

int ios_enum_containers(const char *header, const std::vector<std::string> &items) {
    ModalAlertArgs args;
    args.setHeader(header);
    args.setMessage("");
    args.setContainerList(items);
    iOSMainThreadWindows().showSelectDialogMainThread(args);
    return args.getRetValue();
}

int ios_fkc_read_pin(void *ctx, void *fkcInfo) {
    FKCModalAlertArgs args;
    args.setHeader("");
    args.setMessage("Enter PIN:");
    args.setCtx(ctx);
    args.setFkcInfo(fkcInfo);
    args.setRetValue(static_cast<int32_t>(SCARD_W_CANCELLED_BY_USER));
    iOSMainThreadWindows().fkcQueryPINMainThread(args);
    return args.getRetValue();
}

}  // namespace zentaro::screens
