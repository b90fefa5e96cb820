// Key containers of the functional modules: folders on the card selected and created by name, cleared as a whole,
// and the carrier's default folder. Every name must fit one command beside what goes with it.
#include <string.h>

#include "ic_fkc.h"

namespace zt::ic_fkc {
namespace {

constexpr uint64_t kCommandLimit = 255;
constexpr uint64_t kTppCreateExtra = 8, kTlsCreateExtra = 16, kSelectExtra = 6;
constexpr uint64_t kTppDefaultLimit = 250, kTlsDefaultLimit = 241;
constexpr uint64_t kDefaultRoom = 256;
constexpr BYTE kFolderEntry = 0x01;

DWORD FolderOpen(void *context, void *block, uint32_t types) {
    if (const DWORD status = CheckCard(context, block, types); status != 0) return status;
    const auto &open = *static_cast<const TRdrFolderOpenBlock_ *>(block);
    TIcFkcContext_ &c = *Of(context);
    const bool tls = IsTls(c);
    const bool named = open.name != nullptr && open.name_length != 0;
    const uint64_t length = open.name_length;
    if ((open.mode.mode & RDR_MODE_CREATE) != 0) {
        if (!named) return ERROR_INVALID_PARAMETER;
        if (length + (tls ? kTlsCreateExtra : kTppCreateExtra) > kCommandLimit) return SCARD_E_CARD_UNSUPPORTED;
        Apdu create(0x00, 0xE0, 0x00, 0x00);
        if (tls) create.AddToken(c);
        create.Add(kFolderEntry);
        create.Add(static_cast<BYTE>(length));
        create.Add(open.name, length);
        if (const DWORD status = Send(c, create); status != 0) return status;
    }
    if (!named) return 0;
    if (length + kSelectExtra > kCommandLimit) return SCARD_E_CARD_UNSUPPORTED;
    Apdu select(0x00, 0xA4, 0x01, 0x00);
    select.Add(open.name, length);
    Answer answer;
    const DWORD status = Send(c, select, &answer);
    return status == ERROR_INVALID_PARAMETER ? SCARD_E_CARD_UNSUPPORTED : status;
}

DWORD FolderClear(void *context, uint32_t types) {
    if (const DWORD status = CheckCard(context, context, types); status != 0) return status;
    TIcFkcContext_ &c = *Of(context);
    Apdu apdu(0x00, 0xE4, 0x00, 0x00);
    if (IsTls(c)) apdu.AddToken(c);
    return Send(c, apdu);
}

DWORD SetDefault(void *context, void *block, uint32_t types) {
    if (const DWORD status = CheckCard(context, block, types); status != 0) return status;
    const auto &name = *static_cast<const TSupSysNameBlock_ *>(block);
    TIcFkcContext_ &c = *Of(context);
    const bool tls = IsTls(c);
    if (name.name == nullptr && name.length != 0) return ERROR_INVALID_PARAMETER;
    if (name.length > (tls ? kTlsDefaultLimit : kTppDefaultLimit)) return SCARD_E_CARD_UNSUPPORTED;
    Apdu apdu(0x00, 0xDA, 0x01, 0xA0);
    if (tls) {
        apdu.AddToken(c);
        apdu.Add(static_cast<BYTE>(name.length));
    }
    apdu.Add(name.name, name.length);
    return Send(c, apdu);
}

}  // namespace

DWORD tpp_folder_open(void *context, void *block) { return FolderOpen(context, block, Types(CT_TPP)); }
DWORD tpp_tls_folder_open(void *context, void *block) { return FolderOpen(context, block, kTls); }
DWORD tpp_folder_clear(void *context, void *) { return FolderClear(context, Types(CT_TPP)); }
DWORD tpp_tls_folder_clear(void *context, void *) { return FolderClear(context, kTls); }
DWORD tpp_set_default(void *context, void *block) { return SetDefault(context, block, Types(CT_TPP)); }
DWORD tpp_tls_set_default(void *context, void *block) { return SetDefault(context, block, kTls); }

DWORD ic_get_default(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, kFunctional); status != 0) return status;
    auto &text = *static_cast<TSupSysStringBlock_ *>(block);
    if (text.buffer == nullptr) {
        text.length = kDefaultRoom;
        return 0;
    }
    Answer answer;
    if (const DWORD status = Send(*Of(context), Apdu(0x00, 0xCA, 0x01, 0xA0), &answer); status != 0) return status;
    if (answer.length == 0) return SCARD_W_UNSUPPORTED_CARD;
    if (text.length < answer.length) {
        text.length = answer.length;
        return ERROR_MORE_DATA;
    }
    memcpy(text.buffer, answer.bytes(), answer.length);
    text.buffer[answer.length] = '\0';
    text.length = strlen(text.buffer);
    return 0;
}

}  // namespace zt::ic_fkc
