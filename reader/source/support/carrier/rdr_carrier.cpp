// Reader and carrier wrappers and the carrier parameters.
#include <cstdlib>
#include <cstring>

#include "rdr_internal.h"

using namespace support::rdr;

namespace {

DWORD read_param(const TSupSysContext_ *instance, uint32_t param, DWORD *value) {
    TRdrParamBlock_ block{param, 0};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_GET_PARAM, &block);
    if (status == 0 && value) *value = block.value;
    return status;
}

uint32_t from_big_endian(uint32_t value) { return __builtin_bswap32(value); }

bool known_kind_group(DWORD kind) {
    const DWORD group = RDR_KIND_GROUP(kind);
    return group == RDR_KIND_GROUP_PIN || group == RDR_KIND_GROUP_PUK;
}

}  // namespace

extern "C" {

DWORD rdr_lock(const TSupSysContext_ *instance, void *block) {
    RDR_TRACE_CALL();
    return unsupported_is_success(supsys_call(instance, SUPSYS_FUN_LOCK, block));
}

DWORD rdr_unlock(const TSupSysContext_ *instance) {
    RDR_TRACE_CALL();
    return supsys_call(instance, SUPSYS_FUN_UNLOCK, nullptr);
}

DWORD rdr_connect_carrier(const TSupSysContext_ *instance, DWORD *result) {
    RDR_TRACE_CALL();
    if (!result) return ERROR_INVALID_PARAMETER;
    TRdrConnectCarrierBlock_ block{0, reinterpret_cast<void *>(supsys_owner_context(instance)), 1};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_CONNECT_CARRIER, &block);
    if (status != 0 && status != ERROR_NOT_SUPPORTED) return status;
    *result = block.result < 2 ? 1 : block.result;
    return 0;
}

DWORD rdr_disconnect_carrier(const TSupSysContext_ *instance) {
    RDR_TRACE_CALL();
    return supsys_call(instance, SUPSYS_FUN_DISCONNECT_CARRIER, nullptr);
}

DWORD rdr_local_machine(const TSupSysContext_ *instance, DWORD machine) {
    RDR_TRACE_CALL();
    TSupSysFlagWord_ block{machine};
    return unsupported_is_success(supsys_call(instance, SUPSYS_FUN_LOCAL_MACHINE, &block));
}

DWORD rdr_select_applet(const TSupSysContext_ *instance, DWORD applet) {
    RDR_TRACE_CALL();
    TSupSysFlagWord_ block{applet};
    return unsupported_is_success(supsys_call(instance, SUPSYS_FUN_SELECT_APPLET, &block));
}

DWORD rdr_password_type(const TSupSysContext_ *instance, DWORD kind, DWORD *type) {
    RDR_TRACE_CALL();
    TSupSysPasswordTypeBlock_ block{kind};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_PASSWORD_TYPE, &block);
    if (status == 0 && type) *type = block.kind_in_type_out;
    return status;
}

DWORD rdr_set_provider_callbacks(const TSupSysContext_ *instance, const TRdrProviderCallbacks_ *callbacks,
                                 TRdrProviderContext_ context) {
    RDR_TRACE_CALL();
    if (!callbacks) return ERROR_INVALID_PARAMETER;
    TRdrProviderInfoBlock_ block{context, *callbacks};
    return supsys_call(instance, SUPSYS_FUN_PROVIDER_INFO, &block);
}

DWORD rdr_get_algids(const TSupSysContext_ *instance, DWORD kind, DWORD sub_kind, DWORD *algids, uint64_t *count) {
    RDR_TRACE_CALL();
    if (!count) return ERROR_INVALID_PARAMETER;
    const uint64_t capacity = *count;
    uint32_t *temporary = nullptr;
    if (capacity > 0) {
        temporary = static_cast<uint32_t *>(calloc(capacity, sizeof(uint32_t)));
        if (!temporary) return NTE_NO_MEMORY;
    }
    TRdrAlgIdBlock_ block{kind, sub_kind, capacity, temporary};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_GET_ALGID_INFO, &block);
    if (status == 0) {
        *count = block.count;
        if (block.count && algids && temporary)
            memcpy(algids, temporary, (block.count < capacity ? block.count : capacity) * sizeof(uint32_t));
    } else if (status == ERROR_MORE_DATA) {
        *count = block.count;
    }
    free(temporary);
    return status;
}

DWORD rdr_get_userkey_algids(const TSupSysContext_ *instance, DWORD *algids, uint64_t *count) {
    RDR_TRACE_CALL();
    return rdr_get_algids(instance, 1, 0, algids, count);
}

DWORD rdr_get_sespake_algids(const TSupSysContext_ *instance, DWORD sub_kind, DWORD *algids, uint64_t *count) {
    RDR_TRACE_CALL();
    return rdr_get_algids(instance, 0, sub_kind, algids, count);
}

DWORD rdr_set_sm_state(const TSupSysContext_ *instance, DWORD first, DWORD second) {
    RDR_TRACE_CALL();
    TSupSysSmStateBlock_ block{first, second};
    return supsys_call(instance, SUPSYS_FUN_SET_SM_STATE, &block);
}

DWORD rdr_get_applet_text_info(const TSupSysContext_ *instance, uint64_t *length, char *buffer) {
    RDR_TRACE_CALL();
    if (!instance || !length) return ERROR_NOT_SUPPORTED;
    TSupSysStringBlock_ block{*length, buffer};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_GET_TEXT_INFO, &block);
    if (status == 0 || status == ERROR_MORE_DATA) *length = block.length;
    return status;
}

DWORD rdr_unique_get(const TSupSysContext_ *instance, uint64_t *length, char *buffer) {
    RDR_TRACE_CALL();
    if (!instance || !length) return ERROR_INVALID_PARAMETER;
    TSupSysStringBlock_ block{*length, buffer};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_UNIQUE_GET, &block);
    if (status == 0) *length = block.length;
    return status;
}

DWORD rdr_get_user_defined_name(const TSupSysContext_ *instance, uint64_t *length, char *buffer) {
    RDR_TRACE_CALL();
    if (!instance || !length) return ERROR_INVALID_PARAMETER;
    TSupSysStringBlock_ block{*length, buffer};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_USER_DEFINED_NAME_GET, &block);
    if (status != 0) return status;
    *length = block.length;
    return block.length == 0 ? ERROR_NOT_SUPPORTED : 0;
}

DWORD rdr_get_hardware_store_flags(const TSupSysContext_ *instance, void *flags) {
    RDR_TRACE_CALL();
    return supsys_call(instance, SUPSYS_FUN_GET_HARDWARE_STORE_FLAGS, flags);
}

DWORD rdr_set_hardware_store_flags(const TSupSysContext_ *instance, DWORD flags) {
    RDR_TRACE_CALL();
    TSupSysFlagWord_ block{flags};
    return supsys_call(instance, SUPSYS_FUN_SET_HARDWARE_STORE_FLAGS, &block);
}

DWORD rdr_get_support_flag(const TSupSysContext_ *instance, DWORD bit, DWORD *value) {
    RDR_TRACE_CALL();
    BOOL flag = 0;
    const DWORD status = supsys_flag(instance, SUPSYS_FLAG_GROUP_SUPPORT, bit, &flag);
    if (value) *value = flag ? 1 : 0;
    return status;
}

DWORD rdr_get_universal_flags(const TSupSysContext_ *instance, DWORD *flags) {
    RDR_TRACE_CALL();
    return read_param(instance, RDR_PARAM_UNIVERSAL_FLAGS, flags);
}

DWORD rdr_get_fkc_flags(const TSupSysContext_ *instance, DWORD *flags) {
    RDR_TRACE_CALL();
    return read_param(instance, RDR_PARAM_FKC_FLAGS, flags);
}

DWORD rdr_get_fkc_crypt_flags(const TSupSysContext_ *instance, DWORD *flags) {
    RDR_TRACE_CALL();
    return read_param(instance, RDR_PARAM_FKC_CRYPT_FLAGS, flags);
}

DWORD rdr_get_container_level(const TSupSysContext_ *instance, DWORD *level) {
    RDR_TRACE_CALL();
    return read_param(instance, RDR_PARAM_CONTAINER_LEVEL, level);
}

DWORD rdr_all_password_flags(const TSupSysContext_ *instance, DWORD *flags) {
    RDR_TRACE_CALL();
    return read_param(instance, RDR_PARAM_PASSWORD_FLAGS, flags);
}

DWORD rdr_get_auth_state(const TSupSysContext_ *instance, DWORD kind) {
    RDR_TRACE_CALL();
    TRdrParamBlock_ block{RDR_PARAM_AUTH_STATE, kind};
    return supsys_call(instance, SUPSYS_FUN_GET_PARAM, &block);
}

DWORD rdr_get_tries_left(const TSupSysContext_ *instance, DWORD kind, DWORD *tries) {
    RDR_TRACE_CALL();
    if (!tries) return ERROR_INVALID_PARAMETER;
    TRdrParamBlock_ block{RDR_PARAM_TRIES_LEFT, kind};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_GET_PARAM, &block);
    if (status == 0) *tries = block.value;
    return status;
}

DWORD rdr_exist_default_password(const TSupSysContext_ *instance, DWORD kind, DWORD *exists) {
    RDR_TRACE_CALL();
    if (!known_kind_group(kind) || !exists) return ERROR_INVALID_PARAMETER;
    DWORD flags = 0;
    const DWORD status = read_param(instance, RDR_PARAM_PASSWORD_FLAGS, &flags);
    if (status != 0) return status;
    const DWORD bit =
        RDR_KIND_GROUP(kind) == RDR_KIND_GROUP_PIN ? RDR_PASSWORD_FLAG_DEFAULT_PIN : RDR_PASSWORD_FLAG_DEFAULT_PUK;
    *exists = (flags & bit) ? 1 : 0;
    return 0;
}

DWORD rdr_get_default_password(const TSupSysContext_ *instance, DWORD kind, char *buffer, uint64_t *capacity) {
    RDR_TRACE_CALL();
    if (!buffer || !capacity || *capacity == 0) return ERROR_INVALID_PARAMETER;

    TRdrDefaultPasswordBlock_ direct{RDR_PARAM_DEFAULT_PASSWORD_INTO, buffer, *capacity, kind};
    DWORD status = supsys_call(instance, SUPSYS_FUN_GET_PARAM, &direct);
    if (!lacks_function(status)) return status;

    LocalPassword local;
    TRdrDefaultPasswordBlock_ block{RDR_PARAM_DEFAULT_PASSWORD, local.buffer(), RDR_PASSWORD_MAX, kind};
    status = supsys_call(instance, SUPSYS_FUN_GET_PARAM, &block);
    if (lacks_function(status) && RDR_KIND_GROUP(kind) == RDR_KIND_GROUP_PUK) {
        block = {RDR_PARAM_DEFAULT_PASSWORD_OLD, local.buffer(), RDR_PASSWORD_MAX, kind};
        status = supsys_call(instance, SUPSYS_FUN_GET_PARAM, &block);
    }
    if (status != 0) return status;
    local.buffer()[RDR_PASSWORD_MAX] = 0;
    const uint64_t length = strlen(local.buffer());
    if (*capacity < length) {
        *capacity = length;
        return ERROR_MORE_DATA;
    }
    memcpy(buffer, local.buffer(), length + 1);
    return 0;
}

DWORD rdr_get_sespake_counters(const TSupSysContext_ *instance, DWORD kind, DWORD counters[3]) {
    RDR_TRACE_CALL();
    if (!counters) return ERROR_INVALID_PARAMETER;
    TRdrSespakeCountersBlock_ block{RDR_PARAM_SESPAKE_COUNTERS, RDR_KIND_GROUP(kind), 0, 0};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_GET_PARAM, &block);
    if (status != 0) return status;
    counters[0] = from_big_endian(block.first);
    counters[1] = from_big_endian(static_cast<uint32_t>(block.second_third));
    counters[2] = from_big_endian(static_cast<uint32_t>(block.second_third >> 32));
    return 0;
}

DWORD rdr_set_container_param(const TSupSysContext_ *instance, DWORD param, const void *data, DWORD value) {
    RDR_TRACE_CALL();
    TRdrContainerParamBlock_ block{param, value, data};
    switch (param) {
    case 8:
    case 11:
    case 12:
    case 15:
        break;
    case 9:
    case 10:
    case 13:
    case 14:
        // These carry the length without its last byte; a zero length has none to drop.
        if (value == 0) return ERROR_INVALID_PARAMETER;
        block.value = value - 1;
        break;
    case 16:
        if (value != 4 || !data) return ERROR_INVALID_PARAMETER;
        block = {param, *static_cast<const uint32_t *>(data), nullptr};
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    return supsys_call(instance, SUPSYS_FUN_SET_CONTAINER_PARAM, &block);
}

}  // extern "C"
