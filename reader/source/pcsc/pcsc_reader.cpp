// A PC/SC reader instance: its context from registration to freeing, the lock that holds the reader's shared
// card, and the call wrapper through which every call reaches the reader or the card module behind it.
#include <stdlib.h>
#include <string.h>
#include <winapi/errors.h>

#include <new>

#include "pcsc/secure_messaging.h"
#include "pcsc_reader_internal.h"
#include "support/modules.h"

namespace zt::pcsc {
namespace {

constexpr DWORD kPreferredProtocols = 3;  // T=0 or T=1
// What a module loaded as a file answers when the loader refuses it a reference.
constexpr DWORD kLibraryReferenceFailed = 4316;

TPCSCContext_ *NewContext(const char *name, size_t length) {
    auto *made = new (std::nothrow) TPCSCContext_{};
    if (made == nullptr) return nullptr;
    made->reader_name = strndup(name, length);
    if (made->reader_name == nullptr) {
        delete made;
        return nullptr;
    }
    return made;
}

// The nickname is the reader name, or its last 255 characters when it is longer.
void SetNickname(TPCSCContext_ *reader) {
    const size_t length = strlen(reader->reader_name);
    const size_t room = sizeof(reader->nickname) - 1;
    const char *from = length > room ? reader->reader_name + (length - room) : reader->reader_name;
    memcpy(reader->nickname, from, strlen(from) + 1);
}

// A context freed while it still holds the card gives the card back, so that no transaction or connection
// outlives the instance that opened it.
void FreeContext(TPCSCContext_ *reader) {
    if (reader == nullptr) return;
    DetachCarriers(reader);
    if (reader->shared_card != nullptr) {
        if (reader->transaction_open) end_transaction(reader, reader->shared_card);
        release_shared_smartcardhandle(reader->shared_card, reader->dispositions[PCSC_DISPOSITION_RELEASE]);
    }
    free(reader->reader_name);
    delete reader;
}

// The built-in module's library reference never fails; the check stays for a module loaded as a file.
DWORD TakeLibraryReference() { return support_load_library(nullptr) == nullptr ? 0 : kLibraryReferenceFailed; }

}  // namespace

DWORD PassToModule(const TPCSCContext_ *reader, DWORD id, void *block) {
    const TModuleListElem_ *target = reader != nullptr ? Target(reader) : nullptr;
    if (target == nullptr || target->module == nullptr || supsys_fun(target->module, id) != 0)
        return ERROR_NOT_SUPPORTED;
    return supsys_call(target->module, id, block);
}

DWORD Register(void *, void *block) {
    auto *registration = static_cast<TSupSysRegisterBlock_ *>(block);
    if (registration == nullptr || registration->device == nullptr || registration->device_length == 0)
        return ERROR_INVALID_PARAMETER;
    if (const DWORD status = TakeLibraryReference(); status != 0) return status;
    TPCSCContext_ *made = NewContext(registration->device, registration->device_length);
    if (made == nullptr) {
        support_unload_library(nullptr);
        return NTE_NO_MEMORY;
    }
    SetNickname(made);
    registration->handler_context = made;
    return 0;
}

DWORD Unregister(void *context, void *) {
    FreeContext(Of(context));
    support_unload_library(nullptr);
    return 0;
}

// A duplicate names the same reader and keeps the dispositions, but holds no card, ATR or modules.
DWORD Duplicate(void *context, void *block) {
    const TPCSCContext_ *source = Of(context);
    auto *cell = static_cast<void **>(block);
    if (source == nullptr) return 0;
    if (cell == nullptr) return ERROR_INVALID_PARAMETER;
    TPCSCContext_ *made = NewContext(source->reader_name, strlen(source->reader_name));
    if (made == nullptr) return NTE_NO_MEMORY;
    memcpy(made->nickname, source->nickname, sizeof(made->nickname));
    memcpy(made->dispositions, source->dispositions, sizeof(made->dispositions));
    made->link = source->link;
    *cell = made;
    return 0;
}

DWORD FreeHandlerContext(void *context, void *) {
    FreeContext(Of(context));
    return 0;
}

DWORD CallWrapper(void *context, void *block) {
    auto *wrapped = static_cast<TSupSysWrapperBlock_ *>(block);
    if (wrapped == nullptr) return ERROR_INVALID_PARAMETER;
    if (wrapped->handler != nullptr) return wrapped->handler(context, wrapped->block);
    return PassToModule(Of(context), wrapped->id, wrapped->block);
}

DWORD Lock(void *context, void *block) {
    TPCSCContext_ *reader = Of(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    if (reader->shared_card == nullptr) {
        TSharedSmartcard_ *card = nullptr;
        if (const DWORD status = get_shared_smartcardhandle(reader, kPreferredProtocols, &card); status != 0)
            return status;
        reader->shared_card = card;
    }
    if (block != nullptr) reader->provider_context = *static_cast<const TRdrProviderContext_ *>(block);
    if (reader->selected != nullptr) supsys_call(reader->selected->module, SUPSYS_FUN_LOCK, block);
    return 0;
}

// The card stays connected while a carrier is: its modules keep their state on it between locks.
DWORD Unlock(void *context, void *) {
    TPCSCContext_ *reader = Of(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD status = 0;
    if (reader->transaction_open) {
        status = end_transaction(reader, reader->shared_card);
        reader->transaction_open = 0;
    }
    if (reader->atr == nullptr && reader->shared_card != nullptr) {
        release_shared_smartcardhandle(reader->shared_card, reader->dispositions[PCSC_DISPOSITION_RELEASE]);
        reader->shared_card = nullptr;
    }
    return status;
}

DWORD GetParam(void *context, void *block) {
    const TPCSCContext_ *reader = Of(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    if (reader->selected == nullptr) return kRequestSelectApplet;
    const DWORD result = PassToModule(reader, SUPSYS_FUN_GET_PARAM, block);
    // A module that hashes on the card says so itself; the reader adds the hashing that it offers.
    auto *param = static_cast<TRdrParamBlock_ *>(block);
    if (result == 0 && param != nullptr && param->param == RDR_PARAM_FKC_FLAGS && is_hash_reader(reader->reader_name))
        param->value |= RDR_FKC_HASHES_ON_READER;
    return result;
}

// The selected module sees the provider's services first (it may wrap its own exchanges); the reader keeps the
// context words and the three secure-messaging callbacks, and asks the module once whether blocks are padded.
DWORD ProviderInfo(void *context, void *block) {
    TPCSCContext_ *reader = Of(context);
    const auto *info = static_cast<const TRdrProviderInfoBlock_ *>(block);
    if (reader == nullptr || info == nullptr) return ERROR_INVALID_PARAMETER;
    if (reader->selected != nullptr) PassToModule(reader, SUPSYS_FUN_PROVIDER_INFO, block);
    reader->provider_context = info->context;
    const uint64_t *words = info->callbacks.words;
    reader->encrypt = reinterpret_cast<TRdrSmEncrypt_>(words[RDR_CALLBACK_SM_ENCRYPT]);
    reader->decrypt = reinterpret_cast<TRdrSmDecrypt_>(words[RDR_CALLBACK_SM_DECRYPT]);
    reader->compute_mac = reinterpret_cast<TRdrSmComputeMac_>(words[RDR_CALLBACK_SM_COMPUTE_MAC]);
    reader->pad = has_padding(reader) ? 1 : 0;
    return 0;
}

DWORD SmState(void *context, void *block) {
    const TPCSCContext_ *reader = Of(context);
    if (reader == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    if (reader->selected == nullptr) return ERROR_NOT_SUPPORTED;
    return PassToModule(reader, SUPSYS_FUN_SET_SM_STATE, block);
}

}  // namespace zt::pcsc
