// Authentication parameters: which kinds of authentication a carrier knows and how each is checked, read when
// its applet is selected; the carrier's password queries they are read with; the password terms; and the
// provider's queries of the authentication information and of a kind's term.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include <support/rdr.h>
#include <winapi/errors.h>

#include "carrier/auth_params.h"
#include "carrier/carrier_files.h"
#include "carrier/catalogue.h"
#include "carrier/context.h"
#include "carrier/layer.h"
#include "carrier/open_container.h"
#include "carrier/reader_calls.h"
#include "carrier/sespake.h"
#include "provider/kvtrace.h"
#include "provider/params.h"

namespace {

using zt::carrier::ReaderRounds;
using zt::carrier::RoundEnd;

constexpr DWORD kMaxTerm = 4096;
constexpr DWORD kMaxPassword = 160;

// auth_flags bits.
constexpr DWORD kKind30 = 0x1, kKind20 = 0x2, kKind10 = 0x4, kKind40 = 0x8, kKind50 = 0x10;
constexpr DWORD kKindBits = 0x1F;
constexpr DWORD kMainIs20 = 0x20, kUnblocks20 = 0x40, kChangeChecksOld = 0x80, kFolderAuthenticates = 0x100,
                kUniquePrefix = 0x200, kFormatsAfterFailures = 0x400, kUnblockAgain = 0x800, kUnblockClears = 0x1000,
                kUnblockByChange = 0x2000, kRestoreDefault1 = 0x4000, kRestoreDefault2 = 0x8000,
                kResetThroughUnblocking = 0x10000;

// The kinds in the order they are filled and listed: their code and their auth_flags bit.
struct Kind {
    DWORD code;
    DWORD bit;
};
constexpr Kind kKinds[] = {{KCAR_AUTH_KIND_CONTAINER, kKind30},
                           {KCAR_AUTH_KIND_PIN, kKind20},
                           {KCAR_AUTH_KIND_UNBLOCKING, kKind10},
                           {KCAR_AUTH_KIND_OTHER_1, kKind40},
                           {KCAR_AUTH_KIND_OTHER_2, kKind50}};

auth_param &ParamOf(current_params *params, DWORD kind) { return params->auth_params[KCAR_AUTH_INDEX(kind)]; }
DWORD Method(DWORD type) { return type & 0x0F; }

DWORD BitOf(DWORD kind) {
    for (const Kind &known : kKinds)
        if (known.code == kind) return known.bit;
    return 0;
}

// The 512-bit curves (tc26 512 A-C) have 64-byte coordinates.
bool LongCoordinates(const CRYPT_PARAMS *set) {
    static constexpr DWORD kPrefix[] = {1, 2, 643, 7, 1, 2, 1, 2};
    return set != nullptr && set->oid != nullptr && set->oid->count == std::size(kPrefix) + 1 &&
           std::equal(std::begin(kPrefix), std::end(kPrefix), set->oid->arcs);
}

DWORD AppletFirst(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if ((params->reader_state & READER_APPLET) != 0) return 0;
    return crdr_select_applet(ctx, container, params, params->applet_index);
}

// The unblocking kind: kind 1 when present, else kind 2 when it may unblock; 0 for none.
DWORD UnblockingKind(DWORD flags) {
    if ((flags & kKind10) != 0) return KCAR_AUTH_KIND_UNBLOCKING;
    if ((flags & (kKind20 | kUnblocks20)) == (kKind20 | kUnblocks20)) return KCAR_AUTH_KIND_PIN;
    return 0;
}

DWORD MainKind(DWORD flags) { return (flags & kMainIs20) != 0 ? KCAR_AUTH_KIND_PIN : KCAR_AUTH_KIND_CONTAINER; }

// Copies the bits of the password flags word into auth_flags, as the table pairs them.
DWORD FromWord(DWORD flags, DWORD word, std::initializer_list<std::pair<DWORD, DWORD>> pairs) {
    for (const auto &[bit, source] : pairs) flags = (word & source) != 0 ? flags | bit : flags & ~bit;
    return flags;
}

bool SupportsUnique(const current_params *params) {
    DWORD unique = 0;
    return rdr_get_support_flag(params->reader, 1, &unique) == 0 && unique != 0;
}

// A position of 3 (kept process-wide) needs the carrier's unique name to key the password.
uint16_t Position(uint16_t positions, int shift, bool unique, bool raiseOne) {
    DWORD field = (positions >> shift) & 3;
    if (field == 3 && !unique) field = 2;
    if (field == 1 && raiseOne) field = 2;
    return static_cast<uint16_t>((positions & ~(3u << shift)) | (field << shift));
}

uint16_t EffectivePositions(current_params *params) {
    uint16_t positions = static_cast<uint16_t>(params->auth_positions_default);
    const DWORD flags = params->auth_flags;
    const bool unique = SupportsUnique(params);
    if ((flags & kKind30) != 0) {
        const bool software =
            ParamOf(params, KCAR_AUTH_KIND_CONTAINER).auth_type == (KCAR_AUTH_KIND_CONTAINER | KCAR_AUTH_METHOD_ENGINE);
        positions = Position(positions, 0, unique, software);
    }
    if ((flags & kKind20) != 0) {
        const int shift = (flags & kUnblocks20) != 0 ? 4 : 2;
        positions = Position(positions, shift, unique, false);
        if (MainKind(flags) == KCAR_AUTH_KIND_PIN) positions = Position(positions, 2, true, true);
    }
    if ((flags & kKind40) != 0) positions = Position(positions, 6, unique, false);
    if ((flags & kKind50) != 0) positions = Position(positions, 8, unique, false);
    return positions;
}

// Reads a text of the reader in two calls, the length first; 50 when the reader has none.
template <typename Call>
DWORD ReadText(_KV_CALL_CTX_ *ctx, Call call, uint64_t start, char **text) {
    *text = nullptr;
    uint64_t length = start;
    if (const DWORD rc = call(&length, nullptr); rc != 0) return rc;
    auto *buffer = static_cast<char *>(rAllocMemory(ctx, length + 1, KV_POOL_DATA));
    if (buffer == nullptr) return NTE_NO_MEMORY;
    if (const DWORD rc = call(&length, buffer); rc != 0) {
        rFreeMemory(ctx, buffer, KV_POOL_DATA);
        return rc;
    }
    buffer[length] = '\0';
    *text = buffer;
    return 0;
}

current_params *OpenParams(_CRYPT_CONTAINER_ *container) {
    return container != nullptr ? static_cast<current_params *>(container->carrier) : nullptr;
}

bool CarrierOnly(const current_params *params) {
    return params->names != nullptr && (params->names->flags & CARRIER_ONLY) != 0;
}

// Runs a query under the container's lock, releasing the reader and the lock on every path.
template <typename Query>
BOOL UnderContainerLock(_KV_CALL_CTX_ *ctx, current_params *params, Query query) {
    if (params->carrier_mutex == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
    if (const DWORD rc = ubi_mutex_lock(params->carrier_mutex); rc != 0) return KVC_REFUSE(ctx, rc);
    const DWORD rc = query();
    car_release_reader(params);
    ubi_mutex_unlock(params->carrier_mutex);
    return rc == 0 ? TRUE : KVC_REFUSE(ctx, rc);
}

void PutWord(BYTE *at, DWORD value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

}  // namespace

// ---- The carrier's password queries -----------------------------------------------------------------------------

DWORD car_passwd_phrase(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                        uint64_t *length, char *buffer) {
    if (params == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    return ReaderRounds(ctx, container, params, 0,
                        [&](RoundEnd *) { return rdr_passwd_phrase(params->reader, kind, length, buffer); });
}

DWORD car_auth_type(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind, DWORD *type) {
    if (params == nullptr || type == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
    return ReaderRounds(ctx, container, params, 0,
                        [&](RoundEnd *) { return rdr_password_type(params->reader, kind, type); });
}

DWORD car_get_password_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                            DWORD *minimum, DWORD *maximum, DWORD *third, DWORD *utf8) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
    uint64_t first = 0, selector = 0;
    void *second = nullptr;
    DWORD flag = 0;
    const DWORD rc = ReaderRounds(ctx, container, params, 0, [&](RoundEnd *) {
        return rdr_get_password_info(params->reader, kind, &first, &second, &selector, &flag);
    });
    if (rc != 0) return rc;
    if (minimum != nullptr) *minimum = static_cast<DWORD>(first);
    if (maximum != nullptr) *maximum = static_cast<DWORD>(reinterpret_cast<uintptr_t>(second));
    if (third != nullptr) *third = static_cast<DWORD>(selector);
    if (utf8 != nullptr) *utf8 = flag;
    return 0;
}

DWORD car_is_default_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                              DWORD *flag) {
    if (params == nullptr || flag == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
    return ReaderRounds(ctx, container, params, 0,
                        [&](RoundEnd *) { return rdr_exist_default_password(params->reader, kind, flag); });
}

DWORD car_get_new_sespake_oid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                              struct CRYPT_PARAMS **set) {
    if (container == nullptr || params == nullptr || set == nullptr) return ERROR_INVALID_PARAMETER;
    kcar_context *context = zt::carrier::ContextOf(ctx);
    kcar_id_list preferred{}, banned{}, card{};
    if (context != nullptr) {
        init_prefer_list(context, &preferred, params->fkc_flags & FKC_SESPAKE_OWN_FORM);
        init_ban_list(context, &banned);
    }
    const DWORD rc = ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        uint64_t count = 0;
        if (const DWORD code = rdr_get_sespake_algids(params->reader, kind, nullptr, &count); code != 0) return code;
        if (count == 0) {
            *end = RoundEnd::Finish;
            return DWORD{SCARD_E_CARD_UNSUPPORTED};
        }
        rFreeMemory(ctx, card.ids, KV_POOL_DATA);
        card.ids = static_cast<DWORD *>(rAllocMemory(ctx, count * sizeof(DWORD), KV_POOL_DATA));
        if (card.ids == nullptr) {
            *end = RoundEnd::Finish;
            return DWORD{NTE_NO_MEMORY};
        }
        card.count = count;
        if (const DWORD code = rdr_get_sespake_algids(params->reader, kind, card.ids, &card.count); code != 0)
            return code;
        *end = RoundEnd::Finish;
        return find_suitable_id(ctx, &preferred, &banned, &card, set);
    });
    list_done(&preferred);
    list_done(&banned);
    rFreeMemory(ctx, card.ids, KV_POOL_DATA);
    return rc;
}

// ---- Filling and freeing ------------------------------------------------------------------------------------------

DWORD create_password_term(_KV_CALL_CTX_ *ctx, current_params *params, DWORD kind, DWORD type, char **text) {
    if (params == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    *text = nullptr;
    uint64_t length = 0;
    if (rdr_passwd_term(params->reader, kind, &length, nullptr) == 0) {
        auto *term = static_cast<char *>(rAllocMemory(ctx, length + 1, KV_POOL_DATA));
        if (term == nullptr) return NTE_NO_MEMORY;
        if (const DWORD rc = rdr_passwd_term(params->reader, kind, &length, term); rc != 0) {
            rFreeMemory(ctx, term, KV_POOL_DATA);
            return rc;
        }
        term[length] = '\0';
        *text = term;
        return 0;
    }
    // The module has no term of its own: the catalogue's, by method and kind.
    const DWORD method = Method(type);
    const DWORD first = method == 3 ? 2148 : method == 0 ? 2151 : 2080;
    *text = kcar_get_export_tchar_string(ctx, first + (kind == KCAR_AUTH_KIND_PIN          ? 1
                                                       : kind == KCAR_AUTH_KIND_UNBLOCKING ? 2
                                                                                           : 0));
    return *text != nullptr ? 0 : NTE_NO_MEMORY;
}

DWORD FillOneAuthParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD type = 0;
    if (const DWORD rc = car_auth_type(ctx, container, params, kind, &type); rc != 0) return rc;
    char *term = nullptr;
    if (Method(type) != 1) {
        if (const DWORD rc = create_password_term(ctx, params, kind, type, &term); rc != 0) return rc;
    }
    auth_param &param = ParamOf(params, kind);
    DWORD minimum = 0, maximum = 0;
    DWORD rc = 0;
    switch (Method(type)) {
    case 0:
        maximum = kMaxPassword;
        break;
    case 3: {
        struct CRYPT_PARAMS *set = nullptr;
        rc = car_get_new_sespake_oid(ctx, container, params, kind, &set);
        if (rc != 0) break;
        param.u.sespake.sespake_params = set;
        minimum = LongCoordinates(set) ? 4 : 6;
        maximum = kMaxPassword;
        break;
    }
    case 2: {
        DWORD utf8 = 0;
        rc = car_get_password_info(ctx, container, params, kind, &minimum, &maximum, nullptr, &utf8);
        if (rc != 0) break;
        char *phrase = nullptr;
        rc = ReadText(
            ctx,
            [&](uint64_t *length, char *buffer) {
                return car_passwd_phrase(ctx, container, params, kind, length, buffer);
            },
            256, &phrase);
        if (rc == ERROR_NOT_SUPPORTED) rc = 0;
        if (rc != 0) break;
        rFreeMemory(ctx, param.u.password.phrase, KV_POOL_DATA);
        param.u.password.phrase = phrase;
        param.u.password.tries_left = 10;
        param.u.password.utf8_passwords = utf8;
        break;
    }
    default:
        break;
    }
    if (rc != 0) {
        rFreeMemory(ctx, term, KV_POOL_DATA);
        return rc;
    }
    param.auth_type = type;
    param.min_length = minimum;
    param.max_length = maximum;
    rFreeMemory(ctx, param.term, KV_POOL_DATA);
    param.term = term;
    return 0;
}

DWORD FillConstantAuthParams(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD word = 0;
    if (const DWORD rc = car_get_all_password_flags(ctx, container, params, &word); rc != 0) return rc;
    DWORD flags = FromWord(params->auth_flags & ~kKindBits, word,
                           {{kKind30, 0x4},
                            {kKind20, 0x2},
                            {kKind10, 0x1},
                            {kKind40, 0x8},
                            {kKind50, 0x10},
                            {kChangeChecksOld, 0x4000},
                            {kFolderAuthenticates, 0x1000},
                            {kUniquePrefix, 0x8000},
                            {kFormatsAfterFailures, 0x40000}});
    const DWORD kind20Bits[][2] = {
        {kMainIs20, 0x20}, {kUnblocks20, 0x40}, {kRestoreDefault1, 0x800}, {kRestoreDefault2, 0x2000}};
    for (const auto &pair : kind20Bits)
        flags = (word & 0x2) != 0 && (word & pair[1]) != 0 ? flags | pair[0] : flags & ~pair[0];
    params->auth_flags = flags;

    for (const Kind &kind : kKinds) {
        if ((flags & kind.bit) == 0) continue;
        if (const DWORD rc = FillOneAuthParam(ctx, container, params, kind.code); rc != 0) return rc;
        // A method the engine does not know would later let the kind pass with nothing verified.
        if (Method(ParamOf(params, kind.code).auth_type) > 3) return SCARD_W_UNSUPPORTED_CARD;
    }
    const DWORD unblocking = UnblockingKind(flags);
    const DWORD unblockingType = unblocking != 0 ? ParamOf(params, unblocking).auth_type : 0;
    const bool canUnblock = unblockingType != 0;
    for (const auto &pair :
         {std::pair<DWORD, DWORD>{kUnblockAgain, 0x80}, {kUnblockClears, 0x100}, {kUnblockByChange, 0x200}})
        flags = canUnblock && (word & pair.second) != 0 ? flags | pair.first : flags & ~pair.first;
    const bool resetThrough = canUnblock && unblockingType != ParamOf(params, MainKind(flags)).auth_type;
    flags = resetThrough && (word & 0x10000) != 0 ? flags | kResetThroughUnblocking : flags & ~kResetThroughUnblocking;
    params->auth_flags = flags;
    params->auth_positions = EffectivePositions(params);
    return 0;
}

void DeleteAuthParams(_KV_CALL_CTX_ *ctx, current_params *params) {
    if (params == nullptr) return;
    for (const Kind &kind : kKinds) {
        if ((params->auth_flags & kind.bit) == 0) continue;
        auth_param &param = ParamOf(params, kind.code);
        if (Method(param.auth_type) != 3) {
            rFreeMemory(ctx, param.u.password.phrase, KV_POOL_DATA);
            param.u.password.phrase = nullptr;
        }
        rFreeMemory(ctx, param.term, KV_POOL_DATA);
        param.term = nullptr;
    }
    params->auth_flags = 0;
}

namespace zt::carrier {

DWORD MainAuthKind(const current_params *params) { return MainKind(params->auth_flags); }
DWORD UnblockingAuthKind(const current_params *params) { return UnblockingKind(params->auth_flags); }

}  // namespace zt::carrier

// ---- SESPAKE working parameters ------------------------------------------------------------------------------------

namespace {

// An object identifier as the provider holds it: a count followed by the arcs.
struct Oid {
    DWORD count;
    DWORD arcs[10];
    const KV_OID *get() const { return reinterpret_cast<const KV_OID *>(this); }
};
static_assert(offsetof(Oid, arcs) == offsetof(KV_OID, arcs));

constexpr Oid kStreebog256 = {8, {1, 2, 643, 7, 1, 1, 2, 2}};
constexpr Oid kStreebog512 = {8, {1, 2, 643, 7, 1, 1, 2, 3}};
constexpr Oid kCipherZ = {9, {1, 2, 643, 7, 1, 2, 5, 1, 1}};
constexpr DWORD kHash256Kind = 48, kHash512Kind = 49, kCipherKind = 50;
constexpr ALG_ID kSespake256 = CALG_DH_GR3410_12_256_SF, kSespake512 = CALG_DH_GR3410_12_512_SF;

struct SespakeCurve {
    Oid curve;
    ALG_ID algId;
    DWORD hashKind;
    const Oid *hash;
};
const SespakeCurve kSespakeCurves[] = {
    {{9, {1, 2, 643, 7, 1, 2, 1, 1, 1}}, kSespake256, kHash256Kind, &kStreebog256},
    {{7, {1, 2, 643, 2, 2, 35, 1}}, kSespake256, kHash256Kind, &kStreebog256},
    {{7, {1, 2, 643, 2, 2, 35, 2}}, kSespake256, kHash256Kind, &kStreebog256},
    {{7, {1, 2, 643, 2, 2, 35, 3}}, kSespake256, kHash256Kind, &kStreebog256},
    {{9, {1, 2, 643, 7, 1, 2, 1, 2, 1}}, kSespake512, kHash512Kind, &kStreebog512},
    {{9, {1, 2, 643, 7, 1, 2, 1, 2, 2}}, kSespake512, kHash512Kind, &kStreebog512},
    {{9, {1, 2, 643, 7, 1, 2, 1, 2, 3}}, kSespake512, kHash512Kind, &kStreebog512},
};

bool SameArcs(const KV_OID *oid, const Oid &known) {
    return oid != nullptr && oid->count == known.count && std::equal(known.arcs, known.arcs + known.count, oid->arcs);
}

}  // namespace

DWORD make_other_sespake_params(_KV_CALL_CTX_ *ctx, auth_param *param) {
    if (param == nullptr || param->u.sespake.sespake_params == nullptr) return ERROR_INVALID_PARAMETER;
    const KV_OID *curve = param->u.sespake.sespake_params->oid;
    for (const SespakeCurve &row : kSespakeCurves) {
        if (!SameArcs(curve, row.curve)) continue;
        CRYPT_PARAMS *hash = connect_container_lpcrypt_params(ctx, row.hashKind, row.hash->get());
        if (hash == nullptr) return ERROR_INVALID_PARAMETER;
        param->u.sespake.sespake_alg_id = row.algId;
        param->u.sespake.sespake_hash_params = hash;
        param->u.sespake.sespake_cipher_params = connect_container_lpcrypt_params(ctx, kCipherKind, kCipherZ.get());
        if (param->u.sespake.sespake_cipher_params == nullptr) {
            param->u.sespake.sespake_alg_id = 0;
            return ERROR_INVALID_PARAMETER;
        }
        return 0;
    }
    return ERROR_INVALID_PARAMETER;
}

// ---- The provider's queries ---------------------------------------------------------------------------------------

BOOL kcar_auth_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer) {
    current_params *params = OpenParams(container);
    if (params == nullptr) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    return UnderContainerLock(ctx, params, [&]() -> DWORD {
        const bool carrierOnly = CarrierOnly(params);
        Kind present[std::size(kKinds)];
        DWORD count = 0;
        for (const Kind &kind : kKinds)
            if ((params->auth_flags & kind.bit) != 0 && !(kind.code == KCAR_AUTH_KIND_CONTAINER && carrierOnly))
                present[count++] = kind;
        const DWORD size = count < 2 ? 20 : 8 + 12 * count;
        if (buffer == nullptr || *length < size) {
            const bool asked = buffer == nullptr;
            *length = size;
            return asked ? 0 : ERROR_MORE_DATA;
        }
        DWORD word = 0;
        if (const DWORD rc = car_get_all_password_flags(ctx, container, params, &word); rc != 0) return rc;
        const DWORD flags = params->auth_flags;
        PutWord(buffer, count);
        buffer[4] = static_cast<BYTE>(
            ((word & 0x400) != 0 ? 0x01 : 0) | ((flags & kMainIs20) != 0 ? 0x02 : 0) |
            ((flags & kUnblocks20) != 0 ? 0x04 : 0) | ((flags & kUnblockAgain) != 0 ? 0x08 : 0) |
            ((flags & kUnblockClears) != 0 ? 0x10 : 0) | ((flags & kUnblockByChange) != 0 ? 0x20 : 0) |
            ((flags & kRestoreDefault1) != 0 ? 0x40 : 0) | ((flags & kFolderAuthenticates) != 0 ? 0x80 : 0));
        buffer[5] = static_cast<BYTE>(
            ((flags & kRestoreDefault2) != 0 ? 0x01 : 0) | ((flags & kChangeChecksOld) != 0 ? 0x02 : 0) |
            ((flags & kUniquePrefix) != 0 ? 0x04 : 0) | ((flags & kResetThroughUnblocking) != 0 ? 0x08 : 0));
        buffer[6] = buffer[7] = 0;
        if (count == 0) {
            buffer[8] = buffer[9] = 0;
            PutWord(buffer + 12, 0);
            PutWord(buffer + 16, 0);
        }
        for (DWORD i = 0; i < count; ++i) {
            const auth_param &param = ParamOf(params, present[i].code);
            BYTE *entry = buffer + 8 + 12 * i;
            entry[0] = static_cast<BYTE>(present[i].code >> 4);
            entry[1] = static_cast<BYTE>(Method(param.auth_type));
            PutWord(entry + 4, param.min_length);
            PutWord(entry + 8, param.max_length);
        }
        *length = size;
        return 0;
    });
}

BOOL kcar_get_passwd_term(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer, DWORD which) {
    current_params *params = OpenParams(container);
    if (params == nullptr || params->reader == nullptr) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    return UnderContainerLock(ctx, params, [&]() -> DWORD {
        DWORD kind = 0;
        switch (which) {
        case 0:
            kind = MainKind(params->auth_flags);
            break;
        case 3:
            if (CarrierOnly(params)) return NTE_BAD_FLAGS;
            [[fallthrough]];
        case 1:
        case 2:
        case 4:
        case 5:
            kind = which << 4;
            if ((params->auth_flags & BitOf(kind)) == 0) return NTE_BAD_FLAGS;
            break;
        default:
            return NTE_BAD_FLAGS;
        }
        DWORD type = 0;
        if (const DWORD rc = car_auth_type(ctx, container, params, kind, &type); rc != 0) return rc;
        char *term = nullptr;
        if (const DWORD rc = create_password_term(ctx, params, kind, type, &term); rc != 0) return rc;
        const size_t needed = std::strlen(term) + 1;
        DWORD rc = 0;
        if (needed > kMaxTerm) {
            rc = NTE_NO_MEMORY;
        } else if (buffer == nullptr) {
            *length = static_cast<DWORD>(needed);
        } else if (*length < needed) {
            *length = static_cast<DWORD>(needed);
            rc = ERROR_MORE_DATA;
        } else {
            std::memcpy(buffer, term, needed);
            *length = static_cast<DWORD>(needed);
        }
        rFreeMemory(ctx, term, KV_POOL_DATA);
        return rc;
    });
}
