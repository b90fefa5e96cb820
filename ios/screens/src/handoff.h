// The hand-off from the threads that run cryptographic calls to the GUI thread: the worker-side functions pack
// their Windows-1251 texts into an argument object, a method of iOSMainThreadWindows shows the dialog on the
// GUI thread while the caller waits, and the worker reads the answer back. Without an application object every
// function answers at once as cancelled.
#pragma once

#include <secmem/secmem.h>

#include <cstdint>
#include <string>
#include <vector>

class ModalAlertArgs {
public:
    void setHeader(const char *text) { header_ = text == nullptr ? "" : text; }
    std::string getHeader() const { return header_; }
    void setMessage(const char *text) { message_ = text == nullptr ? "" : text; }
    std::string getMessage() const { return message_; }
    void setOut1(zt::SecretBytes text) { out1_ = std::move(text); }
    const zt::SecretBytes &getOut1() const { return out1_; }
    void setOut2(zt::SecretBytes text) { out2_ = std::move(text); }
    const zt::SecretBytes &getOut2() const { return out2_; }
    void setContainerList(const std::vector<std::string> &list) {
        if (&list != &containerList_) containerList_ = list;
    }
    const std::vector<std::string> &getContainerList() const { return containerList_; }
    void setSavePassword(bool on) { savePassword_ = on; }
    bool getSavePassword() const { return savePassword_; }
    void setSavePasswordCBEnable(bool on) { savePasswordCBEnable_ = on; }
    bool getSavePasswordCBEnable() const { return savePasswordCBEnable_; }
    void setRetValue(int32_t value) { retValue_ = value; }
    int32_t getRetValue() const { return retValue_; }

private:
    std::string header_;
    std::string message_;
    zt::SecretBytes out1_;
    zt::SecretBytes out2_;
    std::vector<std::string> containerList_;
    bool savePassword_ = false;
    bool savePasswordCBEnable_ = false;
    int32_t retValue_ = 0;
};

class FKCModalAlertArgs {
public:
    void setHeader(const char *text) { header_ = text == nullptr ? "" : text; }
    std::string getHeader() const { return header_; }
    void setMessage(const char *text) { message_ = text == nullptr ? "" : text; }
    std::string getMessage() const { return message_; }
    void setCtx(void *ctx) { ctx_ = ctx; }
    void *getCtx() const { return ctx_; }
    void setFkcInfo(void *info) { fkcInfo_ = info; }
    void *getFkcInfo() const { return fkcInfo_; }
    void setRetValue(int32_t value) { retValue_ = value; }
    int32_t getRetValue() const { return retValue_; }

private:
    std::string header_;
    std::string message_;
    void *ctx_ = nullptr;
    void *fkcInfo_ = nullptr;
    int32_t retValue_ = 0;
};

// The GUI-thread side: each method runs on the GUI thread (waiting there when called from another thread).
class iOSMainThreadWindows {
public:
    void queryPINUseDoubleMainThread(ModalAlertArgs &args);
    void displayMessageMainThread(ModalAlertArgs &args);
    void queryPINMainThread(ModalAlertArgs &args);
    void fkcQueryPINMainThread(FKCModalAlertArgs &args);
    void showSelectDialogMainThread(ModalAlertArgs &args);
};

namespace zentaro::screens {

int ios_display_message(const char *message);
// The message box of a reader that closes by itself once *closed turns non-zero (set by another thread).
int ios_display_message_auto(const char *message, const int *closed);
// The buffers are replaced (the old bytes wiped) by at most maxLength entered bytes, with no terminating zero.
int ios_read_pin(const char *title, const char *message, zt::SecretBytes &pin, size_t maxLength, bool saveEnabled,
                 bool *savePassword);
int ios_read_pin_two_fields(const void *unused, const char *header, zt::SecretBytes &first, zt::SecretBytes &second,
                            size_t maxLength);
int ios_fkc_read_pin(void *ctx, void *fkcInfo);
// The 1-based index of the chosen item, 0 when cancelled.
int ios_enum_containers(const char *header, const std::vector<std::string> &items);

}  // namespace zentaro::screens
