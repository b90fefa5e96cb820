// The validity of the keys kept in a container: the period arithmetic, the private-key extensions that
// record it (usage periods, control mode) and the others kept beside them (audit record, advanced random
// state), the lookup of an extension on the carrier, and the check that withdraws an expired key's rights
// from the container's permission byte.
#include <cstdio>
#include <cstring>

#include <asn1rt/asn1rt.h>
#include <secmem/secmem.h>
#include <support/trace.h>
#include <winapi/errors.h>

#include "certext.h"
#include "keycontainer.h"
#include "provider/clock.h"
#include <asn1rt/scoped_context.h>
#include "provider/container.h"
#include "provider/kvtrace.h"
#include "provider/user_keys.h"
#include "x509.h"

namespace {

constexpr WORD kProviderMonths = 15;
constexpr WORD kFunctionalCarrierMonths = 36;
constexpr DWORD kMaxOidWords = 129;
constexpr DWORD kPkeArc[] = {1, 2, 643, 2, 2, 37, 3};
constexpr DWORD kPkeArcCount = sizeof kPkeArc / sizeof kPkeArc[0];
constexpr uint64_t kFileTimePerMs = 10000;
constexpr uint64_t kDaysFrom1601To1970 = 134774;
constexpr ASN1OBJID kPrivateKeyUsagePeriodOid = {4, {2, 5, 29, 16}};
constexpr DWORD kTraceWarningMask = 0x2082082u;
constexpr DWORD kPermissionEncrypt = 0x01;

bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

WORD DaysInMonth(unsigned year, unsigned month) {
    static constexpr WORD kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A checked conversion: every field in its range and the date after 1601.
bool ToFileTime(const SYSTEMTIME &t, uint64_t *out) {
    if (t.wYear < 1601 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 || t.wDay > DaysInMonth(t.wYear, t.wMonth) ||
        t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 || t.wMilliseconds > 999)
        return false;
    const int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) + static_cast<int64_t>(kDaysFrom1601To1970);
    const uint64_t ms = ((static_cast<uint64_t>(days) * 24 + t.wHour) * 60 + t.wMinute) * 60000ull +
                        t.wSecond * 1000ull + t.wMilliseconds;
    *out = ms * kFileTimePerMs;
    return true;
}

SYSTEMTIME FromFileTime(uint64_t fileTime) {
    uint64_t ms = fileTime / kFileTimePerMs;
    SYSTEMTIME t{};
    t.wMilliseconds = static_cast<WORD>(ms % 1000);
    ms /= 1000;
    t.wSecond = static_cast<WORD>(ms % 60);
    ms /= 60;
    t.wMinute = static_cast<WORD>(ms % 60);
    ms /= 60;
    t.wHour = static_cast<WORD>(ms % 24);
    const int64_t z = static_cast<int64_t>(ms / 24) - static_cast<int64_t>(kDaysFrom1601To1970) + 719468;
    t.wDayOfWeek = static_cast<WORD>((static_cast<int64_t>(ms / 24) + 1) % 7);  // 1601-01-01 was a Monday
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    t.wYear = static_cast<WORD>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
    t.wMonth = static_cast<WORD>(m);
    t.wDay = static_cast<WORD>(d);
    return t;
}

WORD PeriodMonths(DWORD functionalCarrier) {
    return functionalCarrier != 0 ? kFunctionalCarrierMonths : kProviderMonths;
}

// Year, month, day, hour, minute and second of a GeneralizedTime or (two-digit year) UTCTime text.
bool ParseTime(const char *text, bool utc, SYSTEMTIME *t) {
    if (text == nullptr) return false;
    *t = SYSTEMTIME{};
    if (!utc)
        return std::sscanf(text, "%4hu%02hu%02hu%02hu%02hu%02hu", &t->wYear, &t->wMonth, &t->wDay, &t->wHour,
                           &t->wMinute, &t->wSecond) == 6;
    WORD yy = 0;
    if (std::sscanf(text, "%02hu%02hu%02hu%02hu%02hu%02hu", &yy, &t->wMonth, &t->wDay, &t->wHour, &t->wMinute,
                    &t->wSecond) != 6)
        return false;
    t->wYear = static_cast<WORD>(yy < 50 ? 2000 + yy : 1900 + yy);  // RFC 5280 UTCTime
    return true;
}

// A usage period's end: notAfter, else notBefore plus the period; 1, 0 without either, -1 when unreadable.
int PeriodEnd(const ASN1T_PrivateKeyUsagePeriod &period, DWORD functionalCarrier, SYSTEMTIME *end) {
    SYSTEMTIME t{};
    if (period.m.notAfterPresent) {
        if (!ParseTime(period.notAfter, false, &t)) return -1;
        *end = t;
        return 1;
    }
    if (period.m.notBeforePresent) {
        if (!ParseTime(period.notBefore, false, &t)) return -1;
        *end = CalculateKeyValidityTime(t, functionalCarrier);
        return 1;
    }
    return 0;
}

// A found end with its day moved past the month's length into the next month; false for a bad month.
bool NormaliseEnd(SYSTEMTIME *t) {
    if (t->wMonth < 1 || t->wMonth > 12) return false;
    const WORD days = DaysInMonth(t->wYear, t->wMonth);
    if (t->wDay > days) {
        t->wDay = static_cast<WORD>(t->wDay - days);
        ++t->wMonth;
    }
    return true;
}

bool IsProviderExtension(const DWORD *oid, DWORD lastArc) {
    if (oid[0] != kPkeArcCount + 1) return false;
    for (DWORD i = 0; i < kPkeArcCount; ++i)
        if (oid[1 + i] != kPkeArc[i]) return false;
    return oid[1 + kPkeArcCount] == lastArc;
}

// The provider-form OID of a private-key extension (its storage lives with the caller).
struct ExtensionOid {
    DWORD words[kPkeArcCount + 2] = {};
    explicit ExtensionOid(DWORD lastArc) {
        words[0] = kPkeArcCount + 1;
        std::memcpy(words + 1, kPkeArc, sizeof kPkeArc);
        words[1 + kPkeArcCount] = lastArc;
    }
    const KV_OID *Oid() const { return reinterpret_cast<const KV_OID *>(words); }
};

bool FunctionalCarrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) { return !is_simple_csp(ctx, container); }

// The certificate's limit: 1 with *end, 0 without a certificate, -1 when it cannot be read.
int CertificateEnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD functionalCarrier,
                   SYSTEMTIME *end) {
    const KvCCarrierLayer *layer = KvCCarrierFunctions();
    DWORD length = 0;
    if (!layer->kcar_get_certificate(ctx, container, &length, nullptr, keySpec) || length == 0) return 0;
    auto *der = static_cast<BYTE *>(rAllocMemory(ctx, length, KV_POOL_DATA));
    if (der == nullptr) return -1;
    int result = -1;
    ASN1ScopedContext codec;
    ASN1T_Certificate certificate{};
    if (layer->kcar_get_certificate(ctx, container, &length, der, keySpec) && codec.ready() &&
        xd_setp(codec.get(), der, length) == 0 && asn1D_Certificate(codec.get(), &certificate, ASN1EXPL, 0) == 0) {
        result = 0;
        const ASN1T_TBSCertificate &tbs = certificate.tbsCertificate;
        if (tbs.m.extensionsPresent) {
            for (const Asn1RTDListNode *n = tbs.extensions.head; n != nullptr && result == 0; n = n->next) {
                const auto *ext = static_cast<const ASN1T_Extension *>(n->data);
                if (ext->extnID.numids != kPrivateKeyUsagePeriodOid.numids ||
                    std::memcmp(ext->extnID.subid, kPrivateKeyUsagePeriodOid.subid,
                                kPrivateKeyUsagePeriodOid.numids * sizeof(ASN1UINT)) != 0)
                    continue;
                KVC_PKUP_DECODE decoded{{}, functionalCarrier};
                result = decode_pkup_notAfter(ext->extnValue.data, ext->extnValue.numocts, &decoded);
                if (result == 1) *end = decoded.end;
                if (result == 0) break;  // a period without either time: the certificate's dates count
            }
        }
        if (result == 0) {
            SYSTEMTIME start{};
            const ASN1T_Time &notBefore = tbs.validity.notBefore;
            const bool utc = notBefore.t == T_Time_utcTime;
            result = ParseTime(utc ? notBefore.u.utcTime : notBefore.u.generalTime, utc, &start) ? 1 : -1;
            if (result == 1) *end = CalculateKeyValidityTime(start, functionalCarrier);
        }
    }
    rFreeMemory(ctx, der, KV_POOL_DATA);
    return result;
}

void WarnExpired(_KV_CALL_CTX_ *ctx, const char *message) {
    TSupportDbContext_ *trace = KvCTraceContext(ctx);
    if (support_print_is(trace, kTraceWarningMask))
        support_cprint_print_N_DB_WARN(trace, message, __FILE__, __LINE__, "SetupAndCheckKeyTimeValidity");
}

struct ControlMode {
    DWORD byCertificate = 1;
    DWORD byUsagePeriod = 1;
};

}  // namespace

extern "C" {

BOOL StoreExtension(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD lastArc, const BYTE *der, DWORD length) {
    const ExtensionOid oid(lastArc);
    const KvCKeyExtension extension{oid.Oid(), length, der};
    return KvCCarrierFunctions()->kcar_set_extension(ctx, container, &extension, 1);
}

BOOL KvCGetSystemTime(_KV_CALL_CTX_ *ctx, SYSTEMTIME *now) {
    uint64_t fileTime = 0;
    if (!KvC_GET_TIME_AS_ULL(ctx, &fileTime)) return FALSE;
    *now = FromFileTime(fileTime);
    return TRUE;
}

SYSTEMTIME CalculateKeyValidityTime(SYSTEMTIME start, DWORD functionalCarrier) {
    const unsigned total = start.wYear * 12u + (start.wMonth - 1u) + PeriodMonths(functionalCarrier);
    SYSTEMTIME end = start;
    end.wYear = static_cast<WORD>(total / 12);
    end.wMonth = static_cast<WORD>(total % 12 + 1);
    const WORD days = DaysInMonth(end.wYear, end.wMonth);
    if (end.wDay > days) end.wDay = days;
    end.wDayOfWeek = 0;
    return end;
}

BOOL is_simple_csp(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *container) {
    return KvCCarrierFunctions()->kcar_is_old_csp(container);
}

int get_extension_by_id(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD lastArc, KvCExtensionDecoder decoder,
                        void *data) {
    const KvCCarrierLayer *layer = KvCCarrierFunctions();
    void *enumeration = layer->kcar_enum_extensions_open(ctx, container);
    if (enumeration == reinterpret_cast<void *>(-1)) return -1;
    if (enumeration == nullptr) return 0;
    const DWORD longest = layer->kcar_enum_extensions_maxlens(enumeration);
    auto *buffer = static_cast<BYTE *>(rAllocMemory(ctx, longest == 0 ? 1 : longest, KV_POOL_DATA));
    int result = buffer == nullptr ? -1 : 0;
    DWORD oid[kMaxOidWords];
    for (;;) {
        if (result == -1) break;
        KvCBuffer value{longest, buffer};
        std::memset(oid, 0, sizeof oid);
        if (!layer->kcar_enum_extensions_next(ctx, enumeration, oid, &value)) break;
        if (!IsProviderExtension(oid, lastArc)) continue;
        const int decoded = decoder(value.data, value.length, data);
        if (decoded == -1) result = -1;
        if (decoded == 1) result = 1;
    }
    layer->kcar_enum_extensions_close(ctx, enumeration);
    if (buffer != nullptr) rFreeMemory(ctx, buffer, KV_POOL_DATA);
    return result;
}

int decode_pkup_notAfter(const BYTE *der, DWORD length, void *data) {
    auto *out = static_cast<KVC_PKUP_DECODE *>(data);
    ASN1ScopedContext codec;
    ASN1T_PrivateKeyUsagePeriod period{};
    if (!codec.ready() || xd_setp(codec.get(), der, length) != 0 ||
        asn1D_PrivateKeyUsagePeriod(codec.get(), &period, ASN1EXPL, 0) != 0)
        return -1;
    return PeriodEnd(period, out->functionalCarrier, &out->end);
}

int decode_pktvcm(const BYTE *der, DWORD length, void *data) {
    auto *mode = static_cast<ControlMode *>(data);
    ASN1ScopedContext codec;
    ASN1T_PrivateKeyTimeValidityControlMode bits{};
    if (!codec.ready() || xd_setp(codec.get(), der, length) != 0 ||
        asn1D_PrivateKeyTimeValidityControlMode(codec.get(), &bits, ASN1EXPL, 0) != 0)
        return -1;
    mode->byCertificate = bits.numbits > 0 && (bits.data[0] & 0x80) != 0;
    mode->byUsagePeriod = bits.numbits > 1 && (bits.data[0] & 0x40) != 0;
    return 1;
}

int decode_advanced_random_state(const BYTE *der, DWORD length, void *data) {
    auto *state = static_cast<KVC_ADVANCED_RANDOM_STATE *>(data);
    ASN1ScopedContext codec;
    ASN1T_AdvancedRandomState value{};
    if (!codec.ready() || xd_setp(codec.get(), der, length) != 0 ||
        asn1D_AdvancedRandomState(codec.get(), &value, ASN1EXPL, 0) != 0)
        return -1;
    if (value.r0.numocts != sizeof state->r0 || value.r1.numocts != sizeof state->r1) return -1;
    std::memcpy(state->r0, value.r0.data, sizeof state->r0);
    std::memcpy(state->r1, value.r1.data, sizeof state->r1);
    state->counter = static_cast<DWORD>(value.stateCounter);
    return 1;
}

int get_private_key_advanced_random_state(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container,
                                          KVC_ADVANCED_RANDOM_STATE *state) {
    if (state == nullptr) return -1;
    return get_extension_by_id(ctx, container, KVC_PKE_ADVANCED_RANDOM_STATE, decode_advanced_random_state, state) == 1
               ? 1
               : 0;
}

BOOL set_private_key_advanced_random_state(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container,
                                           const KVC_ADVANCED_RANDOM_STATE *state) {
    ASN1T_AdvancedRandomState value{};
    value.r0.numocts = sizeof state->r0;
    std::memcpy(value.r0.data, state->r0, sizeof state->r0);
    value.r1.numocts = sizeof state->r1;
    std::memcpy(value.r1.data, state->r1, sizeof state->r1);
    value.stateCounter = static_cast<ASN1INT>(state->counter);
    ASN1ScopedContext codec;
    int encoded = -1;
    if (codec.ready() && xe_setp(codec.get(), nullptr, 0) == 0)
        encoded = asn1E_AdvancedRandomState(codec.get(), &value, ASN1EXPL);
    zt::SecureWipe(&value, sizeof value);
    if (encoded <= 0) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return FALSE;
    }
    return StoreExtension(ctx, container, KVC_PKE_ADVANCED_RANDOM_STATE, xe_getp(codec.get()),
                          static_cast<DWORD>(encoded));
}

BOOL set_private_key_kp_audit_extension(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID pairAlgId,
                                        const BYTE *data, DWORD length, const SYSTEMTIME *time) {
    BYTE zeroBlock[64] = {};
    if (data == nullptr) {
        if (pairAlgId == CALG_GR3410EL || pairAlgId == CALG_GR3410EL_12_256)
            length = 32;
        else if (pairAlgId == CALG_GR3410EL_12_512)
            length = 64;
        else
            return FALSE;
        data = zeroBlock;
    }
    SYSTEMTIME when{};
    if (time != nullptr)
        when = *time;
    else if (!KvCGetSystemTime(ctx, &when))
        return FALSE;
    char text[20];
    std::snprintf(text, sizeof text, "%4hu%02hu%02hu%02hu%02hu%02hu.%03huZ", when.wYear, when.wMonth, when.wDay,
                  when.wHour, when.wMinute, when.wSecond, when.wMilliseconds);
    ASN1T_VessaAuditData audit{{length, data}, text};
    ASN1ScopedContext codec;
    if (!codec.ready() || xe_setp(codec.get(), nullptr, 0) != 0) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return FALSE;
    }
    const int encoded = asn1E_VessaAuditData(codec.get(), &audit, ASN1EXPL);
    if (encoded <= 0) {
        rSetLastError(ctx, NTE_BAD_DATA);
        return FALSE;
    }
    if (!StoreExtension(ctx, container, KVC_PKE_AUDIT, xe_getp(codec.get()), static_cast<DWORD>(encoded))) return FALSE;
    KvCSetKeyAudit(container, 1);
    return TRUE;
}

int decode_vessa_audit_info(const BYTE *der, DWORD length, void *data) {
    auto *info = static_cast<KVC_AUDIT_INFO *>(data);
    ASN1ScopedContext codec;
    ASN1T_VessaAuditData audit{};
    if (!codec.ready() || xd_setp(codec.get(), der, length) != 0 ||
        asn1D_VessaAuditData(codec.get(), &audit, ASN1EXPL, 0) != 0)
        return -1;
    if (audit.auditValue.numocts > sizeof info->data || audit.auditTime == nullptr) return -1;
    SYSTEMTIME t{};
    if (std::sscanf(audit.auditTime, "%4hu%02hu%02hu%02hu%02hu%02hu.%03hu", &t.wYear, &t.wMonth, &t.wDay, &t.wHour,
                    &t.wMinute, &t.wSecond, &t.wMilliseconds) != 7)
        return -1;
    uint64_t fileTime = 0;
    if (!ToFileTime(t, &fileTime)) return -1;
    info->length = audit.auditValue.numocts;
    std::memcpy(info->data, audit.auditValue.data, info->length);
    info->time.dwLowDateTime = static_cast<DWORD>(fileTime);
    info->time.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    return 1;
}

BOOL make_private_key_usage_period_extension(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, DWORD keySpec,
                                             DWORD functionalCarrier, KvCKeyExtension *extension,
                                             _CRYPT_CONTAINER_ *container) {
    SYSTEMTIME now{};
    if (!KvCGetSystemTime(ctx, &now)) return FALSE;
    const SYSTEMTIME end = CalculateKeyValidityTime(now, functionalCarrier);
    char text[16];
    std::snprintf(text, sizeof text, "%4hu%02hu%02hu%02hu%02hu%02huZ", end.wYear, end.wMonth, end.wDay, end.wHour,
                  end.wMinute, end.wSecond);
    ASN1T_PrivateKeyUsagePeriod period{};
    period.m.notAfterPresent = 1;
    period.notAfter = text;
    if (xe_setp(codec, nullptr, 0) != 0) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return FALSE;
    }
    const int encoded = asn1E_PrivateKeyUsagePeriod(codec, &period, ASN1EXPL);
    if (encoded <= 0) {
        rSetLastError(ctx, NTE_FAIL);
        return FALSE;
    }
    extension->length = static_cast<DWORD>(encoded);
    extension->value = xe_getp(codec);
    if (container != nullptr) {
        const bool recorded =
            container->keyTimeControlMode != -1 && (container->keyTimeControlMode & KVC_KEY_TIME_BY_USAGE_PERIOD) != 0;
        const SYSTEMTIME kept = recorded ? end : SYSTEMTIME{};
        KvCRecordKeyUsageEnd(ctx, container, keySpec, &kept);
    }
    return TRUE;
}

BOOL SetupAndCheckKeyTimeValidity(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec) {
    ControlMode mode;
    if (get_extension_by_id(ctx, container, KVC_PKE_CONTROL_MODE, decode_pktvcm, &mode) == -1) return FALSE;
    const DWORD functionalCarrier = FunctionalCarrier(ctx, container) ? 1 : 0;

    bool havePeriod = false;
    SYSTEMTIME periodEnd{};
    if (mode.byUsagePeriod != 0) {
        KVC_PKUP_DECODE decoded{{}, functionalCarrier};
        const DWORD arc = keySpec == AT_SIGNATURE ? KVC_PKE_SIGNATURE_USAGE_PERIOD : KVC_PKE_EXCHANGE_USAGE_PERIOD;
        const int found = get_extension_by_id(ctx, container, arc, decode_pkup_notAfter, &decoded);
        if (found == -1) return FALSE;
        if (found == 1) {
            if (!NormaliseEnd(&decoded.end)) return FALSE;
            periodEnd = decoded.end;
            havePeriod = true;
        }
    }
    bool haveCertificate = false;
    SYSTEMTIME certificateEnd{};
    if (mode.byCertificate != 0) {
        const int found = CertificateEnd(ctx, container, keySpec, functionalCarrier, &certificateEnd);
        if (found == -1) return FALSE;
        if (found == 1) {
            if (!NormaliseEnd(&certificateEnd)) return FALSE;
            haveCertificate = true;
        }
    }
    if (!havePeriod && !haveCertificate) return TRUE;

    uint64_t periodTime = 0;
    uint64_t certificateTime = 0;
    if ((havePeriod && !ToFileTime(periodEnd, &periodTime)) ||
        (haveCertificate && !ToFileTime(certificateEnd, &certificateTime)))
        return FALSE;
    const bool periodFirst = havePeriod && (!haveCertificate || periodTime <= certificateTime);
    const SYSTEMTIME end = periodFirst ? periodEnd : certificateEnd;
    const uint64_t endTime = periodFirst ? periodTime : certificateTime;
    KvCRecordKeyUsageEnd(ctx, container, keySpec, &end);

    const int64_t control = ctx->provider->ControlKeyTimeValidity;
    if (control == 0) return TRUE;
    if (control != 1 && control != 2) return FALSE;
    uint64_t now = 0;
    if (!KvC_GET_TIME_AS_ULL(ctx, &now)) return FALSE;
    if (now <= endTime) return TRUE;
    const bool signature = keySpec == AT_SIGNATURE;
    KvCWithdrawPermissions(ctx, container, kPermissionEncrypt);
    WarnExpired(ctx, "Key expired: encryption will be forbidden");
    KvCWithdrawPermissions(ctx, container, signature ? 0x04 : 0x02);
    WarnExpired(ctx, "Key expired: signing will be forbidden");
    if (control == 2) {
        KvCWithdrawPermissions(ctx, container, signature ? 0x50 : 0x28);
        WarnExpired(ctx, "Key expired: import will be forbidden");
    }
    return TRUE;
}

}  // extern "C"
