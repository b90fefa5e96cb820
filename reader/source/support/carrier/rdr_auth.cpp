// Logins, password changes and the authentication information of a carrier.
#include <cstring>

#include "rdr_internal.h"

using namespace support::rdr;

namespace {

DWORD kind_call(const TSupSysContext_ *instance, DWORD id, DWORD kind) {
    TSupSysFlagWord_ block{kind};
    return supsys_call(instance, id, &block);
}

void fill_auth(TRdrAuthBlock_ &block, DWORD kind, uint32_t selector, void *data) {
    memset(&block, 0, sizeof block);
    block.kind = kind;
    block.selector = selector;
    block.data = data;
}

DWORD ask_auth(const TSupSysContext_ *instance, DWORD kind, uint32_t selector, void *data, TRdrAuthBlock_ &block) {
    fill_auth(block, kind, selector, data);
    return supsys_call(instance, SUPSYS_FUN_GET_AUTH_INFO, &block);
}

// The phrase and the terminal text share one block; the terminator goes only inside the caller's buffer.
DWORD phrase_call(const TSupSysContext_ *instance, DWORD id, DWORD kind, uint64_t *length, char *buffer,
                  bool terminate_at_capacity) {
    if (!instance) return ERROR_NOT_SUPPORTED;
    if (!length) return ERROR_INVALID_PARAMETER;
    const uint64_t capacity = buffer ? *length : 0;
    TRdrPhraseBlock_ block{kind, capacity, buffer};
    const DWORD status = supsys_call(instance, id, &block);
    if (status != 0) return status;
    *length = block.length;
    if (!buffer) return 0;
    if (terminate_at_capacity) {
        buffer[capacity] = 0;
        return 0;
    }
    if (block.length > capacity) return ERROR_MORE_DATA;
    buffer[block.length] = 0;
    return 0;
}

}  // namespace

extern "C" {

DWORD rdr_login_ex(const TSupSysContext_ *instance, DWORD kind, const char *password, DWORD *word) {
    RDR_TRACE_CALL();
    if (!word) return ERROR_INVALID_PARAMETER;
    TRdrLoginBlock_ block{kind, text_length(password), password, *word};
    DWORD status = supsys_call(instance, SUPSYS_FUN_LOGIN, &block);
    if (!lacks_function(status)) {
        *word = block.word;
        return status;
    }

    LocalPassword local;
    if (!local.assign(password)) return SCARD_E_INVALID_CHV;
    block = {kind, local.length(), local.text(), *word};
    status = supsys_call(instance, SUPSYS_FUN_LOGIN_OLD, &block);
    *word = block.word;
    return status;
}

DWORD rdr_logout(const TSupSysContext_ *instance) {
    RDR_TRACE_CALL();
    return supsys_call(instance, SUPSYS_FUN_LOGOUT, nullptr);
}

DWORD rdr_self_login_ex(const TSupSysContext_ *instance, DWORD kind) {
    RDR_TRACE_CALL();
    return kind_call(instance, SUPSYS_FUN_SELF_LOGIN, kind);
}

DWORD rdr_sespake_first_step(const TSupSysContext_ *instance, DWORD kind, DWORD value, uint64_t first,
                             uint64_t second) {
    RDR_TRACE_CALL();
    TRdrSespakeFirstBlock_ block{kind, value, 1, first, second};
    return supsys_call(instance, SUPSYS_FUN_AUTH_CHALLENGE, &block);
}

DWORD rdr_sespake_second_step(const TSupSysContext_ *instance, DWORD kind, DWORD value, void *first, void *second) {
    RDR_TRACE_CALL();
    TRdrSespakeSecondBlock_ block{kind, value, 2, first, second};
    return supsys_call(instance, SUPSYS_FUN_AUTH_CHALLENGE, &block);
}

DWORD rdr_restore_default_login(const TSupSysContext_ *instance) {
    RDR_TRACE_CALL();
    return supsys_call(instance, SUPSYS_FUN_RESET_DEFAULT_PIN, nullptr);
}

DWORD rdr_auth_change(const TSupSysContext_ *instance, DWORD kind, const char *old_password, DWORD word,
                      const char *new_password) {
    RDR_TRACE_CALL();
    if (too_long(old_password) || too_long(new_password)) return SCARD_E_INVALID_CHV;
    TRdrChangeBlock_ block{kind, text_length(old_password), old_password,
                           word, text_length(new_password), new_password};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_CHANGE_PIN, &block);
    if (!lacks_function(status)) return status;

    LocalPassword old_copy, new_copy;
    old_copy.assign(old_password);
    new_copy.assign(new_password);
    block = {kind, old_copy.length(), old_copy.text(), word, new_copy.length(), new_copy.text()};
    return supsys_call(instance, SUPSYS_FUN_CHANGE_PASSWD_OLD, &block);
}

DWORD rdr_self_change(const TSupSysContext_ *instance, DWORD kind) {
    RDR_TRACE_CALL();
    return kind_call(instance, SUPSYS_FUN_SELF_CHANGE, kind);
}

DWORD rdr_clear_tries(const TSupSysContext_ *instance, DWORD kind) {
    RDR_TRACE_CALL();
    return kind_call(instance, SUPSYS_FUN_CLEAR_TRIES, kind);
}

DWORD rdr_passwd_phrase(const TSupSysContext_ *instance, DWORD kind, uint64_t *length, char *buffer) {
    RDR_TRACE_CALL();
    return phrase_call(instance, SUPSYS_FUN_PASSWD_PHRASE, kind, length, buffer, false);
}

DWORD rdr_passwd_term(const TSupSysContext_ *instance, DWORD kind, uint64_t *length, char *buffer) {
    RDR_TRACE_CALL();
    return phrase_call(instance, SUPSYS_FUN_PASSWD_TERM, kind, length, buffer, true);
}

DWORD rdr_get_password_info(const TSupSysContext_ *instance, DWORD kind, uint64_t *value, void **data,
                            uint64_t *selector, DWORD *state) {
    RDR_TRACE_CALL();
    TRdrAuthBlock_ block;
    const DWORD status = ask_auth(instance, kind, RDR_AUTH_PASSWORD_INFO, nullptr, block);
    if (status != 0) return status;
    if (value) *value = block.value;
    if (data) *data = block.data;
    if (selector) *selector = block.selector;
    if (state) *state = block.last.state == 1 ? 1 : 0;
    return 0;
}

DWORD rdr_get_sespake_id(const TSupSysContext_ *instance, DWORD kind, DWORD *identifier) {
    RDR_TRACE_CALL();
    TRdrAuthBlock_ block;
    const DWORD status = ask_auth(instance, kind, RDR_AUTH_SESPAKE_ID, nullptr, block);
    if (status == 0 && identifier) *identifier = block.identifier;
    return status;
}

DWORD rdr_get_sespake_randoms(const TSupSysContext_ *instance, DWORD kind, void *buffer, BYTE *length) {
    RDR_TRACE_CALL();
    TRdrAuthBlock_ block;
    const DWORD status = ask_auth(instance, kind, RDR_AUTH_SESPAKE_RANDOMS, buffer, block);
    if (status == 0 && length) *length = static_cast<BYTE>(block.value);
    return status;
}

DWORD rdr_get_sespake_full(const TSupSysContext_ *instance, DWORD kind, DWORD *identifier, uint64_t data,
                           BYTE *length) {
    RDR_TRACE_CALL();
    TRdrAuthBlock_ block;
    const DWORD status = ask_auth(instance, kind, RDR_AUTH_SESPAKE_FULL, reinterpret_cast<void *>(data), block);
    if (status != 0) return status;
    if (identifier) *identifier = block.identifier;
    if (length) *length = static_cast<BYTE>(block.value);
    return 0;
}

DWORD rdr_set_sespake_full(const TSupSysContext_ *instance, DWORD kind, DWORD identifier, void *data, BYTE length,
                           void *last) {
    RDR_TRACE_CALL();
    TRdrAuthBlock_ block;
    fill_auth(block, kind, RDR_AUTH_SET_SESPAKE_FULL, data);
    block.identifier = identifier;
    block.value = length;
    block.last.pointer = last;
    return supsys_call(instance, SUPSYS_FUN_SET_AUTH_INFO, &block);
}

}  // extern "C"
