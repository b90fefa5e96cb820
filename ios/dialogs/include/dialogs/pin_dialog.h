// The engine's PIN dialog logic: what the password window asks in each mode, how the answers reach the carrier
// through the configuration's callbacks, the tries counted down and the moves from asking to unblocking and from
// changing to asking-and-changing. Asking the user is the strategy's: the screen library's alerts, or a scripted
// responder in the tests.
#pragma once

#include <winapi/export.h>

#include <dialogs/window_context.h>

// Classes only: a C user of the installed headers has the window context's functions.
#ifdef __cplusplus

#include <cstddef>
#include <memory>
#include <string>

#include <secmem/secmem.h>

class KvQueryPinExDialog;

// Where the PINs come from. Each answer is 0 or a code (SCARD_W_CANCELLED_BY_USER when the user cancels); a PIN
// buffer holds KvQueryPinExDialog::kPinSize bytes and receives the PIN in UTF-8 with its zero.
class ZT_EXPORT ReadPinStrategy {
public:
    virtual ~ReadPinStrategy();
    // One existing PIN; tries is 0xFFFF while not known.
    virtual DWORD GetAskPassword(KvQueryPinExDialog &dialog, bool *option, bool *save, BYTE *pin, DWORD tries) = 0;
    // A new PIN (entered twice until both entries agree).
    virtual DWORD GetChangePassword(KvQueryPinExDialog &dialog, BYTE *pin) = 0;
    // Both at once; E_NOTIMPL when the strategy cannot.
    virtual DWORD GetAskChangePasswords(KvQueryPinExDialog &dialog, BYTE *old, BYTE *fresh, DWORD tries) = 0;
};

// The record a PIN buffer becomes for a callback; wiped and freed with the object.
class ZT_EXPORT PinSourceParam {
public:
    PinSourceParam() = default;
    ~PinSourceParam();
    PinSourceParam(const PinSourceParam &) = delete;
    PinSourceParam &operator=(const PinSourceParam &) = delete;
    // The buffer's text (at most kPinSize bytes up to its first zero) under the user PIN's kind when user is set,
    // the unblocking PIN's otherwise. NTE_NO_MEMORY when memory runs out.
    DWORD Init(const BYTE *pin, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config, bool ignored, bool user);
    // Adds the old-PIN block: the kind as 4 bytes, least significant first, then the PIN (a buffer as Init's) and a
    // zero. NTE_NO_MEMORY when memory runs out.
    DWORD AddOldBlock(const BYTE *pin, DWORD kind);
    KVUIPasswdParam_ *record() { return record_; }

private:
    KVUIPasswdParam_ *record_ = nullptr;
};

// The dialog of one KvQueryPinEx call: the window context, the two PIN buffers and the strategy it owns.
class ZT_EXPORT KvQueryPinExDialog : public KVUIFKCWndPasswdContext_ {
public:
    static constexpr size_t kPinSize = 160;
    static constexpr DWORD kTriesUnknown = 0xFFFF;

    explicit KvQueryPinExDialog(std::unique_ptr<ReadPinStrategy> strategy);
    ~KvQueryPinExDialog();
    KvQueryPinExDialog(const KvQueryPinExDialog &) = delete;
    KvQueryPinExDialog &operator=(const KvQueryPinExDialog &) = delete;

    // Sets the window context up once.
    DWORD Init(PWDFKC_CONTEXT *carrier, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config);
    // The whole dialog in the configuration's mode.
    DWORD ShowQueryPinExDialog(PWDFKC_CONTEXT *carrier, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config);
    DWORD AskPassword();
    // Presents the asked PIN: 0 with *accepted set or cleared (and *tries read afresh when not), else a code.
    DWORD SetAskPassword(bool *accepted, DWORD *tries);
    DWORD ChangePassword();
    DWORD AskChangePassword();
    DWORD TryUnblock();
    DWORD AskChangePasswordSimple();

private:
    // No tries left of the PIN asked: unblocking when it is allowed and not under way, else blocked.
    DWORD NoTriesLeft();
    DWORD PresentNew();

    zt::SecretBytes askedPin_;
    zt::SecretBytes newPin_;
    bool save_ = false;
    bool secondOption_ = false;
    std::unique_ptr<ReadPinStrategy> strategy_;
    bool initialised_ = false;
};

// The dialogs' texts from the engine's catalogue.
class ZT_EXPORT KvuiLogic {
public:
    // 0 and the text, else the catalogue's code (the output unchanged).
    static DWORD kvui_get_resource_string(DWORD number, std::string *text);
    static std::string kvui_get_resource_string_ex(DWORD number, const char *fallback);
    // The tries line: empty while not known (0xFFFF), text 2096 at none left, else text 2144 with the term and,
    // unless the count is 0x8000, ", " and text 2099 with the count.
    static std::string get_tries_warning_string(DWORD tries, const char *term);
};

// This platform's strategy: the screen library's alerts through its entries.
class ReadPinIOS : public ReadPinStrategy {
public:
    explicit ReadPinIOS(const ENGINE_SCREEN_ENTRIES &screens) : screens_(screens) {}
    DWORD GetAskPassword(KvQueryPinExDialog &dialog, bool *option, bool *save, BYTE *pin, DWORD tries) override;
    DWORD GetChangePassword(KvQueryPinExDialog &dialog, BYTE *pin) override;
    DWORD GetAskChangePasswords(KvQueryPinExDialog &dialog, BYTE *old, BYTE *fresh, DWORD tries) override;

private:
    ENGINE_SCREEN_ENTRIES screens_;
};

namespace zt::dialogs {

// A text of the engine (UTF-8) as the screens take it (Windows-1251); bytes that are not UTF-8 are taken as
// Windows-1251 already.
std::string ScreenText(const char *text);

}  // namespace zt::dialogs

#endif  // __cplusplus
