// The certificate kept with each key of a container: read out for the provider, checked against the key it is
// said to belong to, stored through a rewrite of the key set, written as a file of its own on carriers that keep
// certificates apart, and the container made the carrier's default when its certificate is for logging on.
#include <cstring>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <math/curve.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "carrier/carrier_files.h"
#include "carrier/layer.h"
#include "carrier/open_container.h"
#include "certext.h"
#include "container/certificates.h"
#include "container/file_set.h"
#include "container/header.h"
#include "container/key_sets.h"
#include "container/load_container.h"
#include "container/open_close.h"
#include "provider/cert_public_key.h"
#include <asn1rt/scoped_context.h>
#include "provider/kcar.h"
#include "provider/kvtrace.h"
#include "provider/params.h"

namespace {

constexpr DWORD kFingerprintBytes = 8;
constexpr DWORD kUserProtected = 0x02;
// Restoring a certificate file gives up after this many refusals of the carrier.
constexpr int kRestoreAttempts = 3;

constexpr ASN1OBJID kExtKeyUsage = {4, {2, 5, 29, 37}};
constexpr ASN1OBJID kDefaultPurposes[] = {{10, {1, 3, 6, 1, 4, 1, 311, 20, 2, 2}},
                                          {10, {1, 3, 6, 1, 4, 1, 311, 20, 2, 1}}};

bool SameOid(const ASN1OBJID &a, const ASN1OBJID &b) {
    return a.numids == b.numids && std::memcmp(a.subid, b.subid, a.numids * sizeof(ASN1UINT)) == 0;
}

bool Functional(const current_params *params) { return (params->universal_flags & UNIVERSAL_FKC) != 0; }

// The slot of a key spec: the first slot when it holds that spec, else the second.
DWORD SlotIndexOf(const current_params *params, DWORD keySpec) {
    return params->keys[0].key.key_spec == keySpec ? 0 : 1;
}

// The common refusals of reading and storing: no key of that key spec, or a container whose key is a secret key.
DWORD KeyOfSpec(const current_params *params, DWORD keySpec) {
    if ((params->state_flags & STATE_HAS_KEYS) == 0 || keySpec >= 3 || params->key_by_spec[keySpec] == nullptr)
        return NTE_NO_KEY;
    if (is_secret_key(params->keys[0].key.alg_id)) return NTE_BAD_ALGID;
    return 0;
}

// The affine point of a public key, X then Y least significant byte first, whatever mask it is kept under.
bool PlainPoint(_KV_CALL_CTX_ *ctx, const KeyMaterial *key, const CRYPT_PARAMS *curve, zt::SecretBytes *out) {
    if (key == nullptr || key->keyShare == nullptr) return false;
    if (key->maskShare == nullptr || curve == nullptr || curve->curve == nullptr) {
        *out = zt::SecretBytes::copyOf(key->keyShare->data, key->keyShare->length);
        return true;
    }
    KeyMaterial *plain = DuplicateKeyMaterial_(ctx, nullptr, key, 0);
    const DWORD size = 2 * curve->curve->len;
    const bool ok = plain != nullptr && RemaskPubliclow(ctx, nullptr, curve->curve, plain, 1) == 1 &&
                    plain->keyShare->length >= size;
    if (ok) *out = zt::SecretBytes::copyOf(plain->keyShare->data, size);
    DestroyKeyMaterial(ctx, plain);
    return ok;
}

using zt::carrier::Answer;

// Step 4 of a store: the certificate must be the key's.
DWORD CheckBelongs(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, void *key,
                   const BYTE *certificate, DWORD length, DWORD keySpec, const carrier_key &slot, DWORD *fileSet) {
    if (Functional(params)) return check_cert_by_pubkey(ctx, slot.public_key, slot.key_params, certificate, length);
    if (!load_exportable_container(ctx, container, params, fileSet)) return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
    if (!ins_kcar_check_fp(ctx, params, certificate, length, keySpec)) return NTE_BAD_DATA;
    if (!is_rsa_key(slot.alg_id) &&
        !CheckCertParameters(ctx, static_cast<CRYPT_KEY_OBJECT *>(key), certificate, length))
        return NTE_BAD_DATA;
    return 0;
}

DWORD StoreCertificate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, void *key,
                       const BYTE *certificate, DWORD length, DWORD keySpec) {
    if (const DWORD rc = KeyOfSpec(params, keySpec); rc != 0) return rc;
    const DWORD index = SlotIndexOf(params, keySpec);
    if (is_same_cert(params, index, certificate, length)) return 0;
    carrier_key &slot = params->keys[index].key;
    DWORD fileSet = 0;
    if (const DWORD rc = CheckBelongs(ctx, container, params, key, certificate, length, keySpec, slot, &fileSet);
        rc != 0)
        return rc;
    if (const DWORD rc = MakeSameSetInfo(ctx, container, params, params->header_version, 0); rc != 0) return rc;
    set_info *set = params->set_info;
    BYTE *copy = zt::carrier::CopyToDataPool(ctx, certificate, length);
    if (copy == nullptr) return NTE_NO_MEMORY;
    set->keys[index].cert = copy;
    set->keys[index].cert_len = length;
    set->changes |= SET_CHANGE_ALL;
    if ((slot.attributes & kUserProtected) != 0) set->changes |= SET_CHANGE_CONSENT;
    if (fileSet != 0) set->changes |= SET_CHANGE_BOTH_FILES;
    const DWORD rc = SetContainer(ctx, container, params);
    if (rc != 0) {
        zt::carrier::FreeWipedData(ctx, copy, length);
        return rc;
    }
    zt::carrier::FreeWipedData(ctx, slot.cert, slot.cert_len);
    slot.cert = copy;
    slot.cert_len = length;
    const KvCBuffer record{length, const_cast<BYTE *>(certificate)};
    if (has_extensions_for_default(ctx, &record)) {
        if (const DWORD failed = set_default_folder(ctx, container, params); failed != 0)
            KVC_TRACE_ERROR(ctx, "Cannot set default container, error: 0x%x", failed);
    }
    return 0;
}

// Writes the certificate file; false when the create, the write or a short write failed.
DWORD WriteCertificateFile(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                           int64_t previous, const BYTE *bytes, DWORD length) {
    if (const DWORD rc = create_file(ctx, container, params, index, previous, length, "w"); rc != 0) return rc;
    uint64_t written = length;
    DWORD rc = car_file_write(ctx, container, params, index, bytes, &written);
    if (rc == 0 && written != length) rc = NTE_FAIL;
    const DWORD closed = car_file_close(ctx, container, params);
    return rc != 0 ? rc : closed;
}

// Puts the slot's previous certificate back; the last failure when the carrier keeps refusing.
DWORD RestoreCertificateFile(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                             const carrier_key *slot) {
    DWORD rc = 0;
    for (int attempt = 0; attempt < kRestoreAttempts; ++attempt) {
        car_file_close(ctx, container, params);
        car_file_unlink(ctx, container, params, index);
        if (slot->cert == nullptr || slot->cert_len == 0) return 0;
        rc = WriteCertificateFile(ctx, container, params, index, -1, slot->cert, slot->cert_len);
        if (rc == 0) return 0;
    }
    KVC_TRACE_ERROR(ctx, "the previous certificate could not be put back into %s, error: 0x%x",
                    CARRIER_FILE_NAMES[index], rc);
    return rc;
}

}  // namespace

BOOL is_same_cert(const current_params *params, DWORD index, const BYTE *bytes, DWORD length) {
    if (params == nullptr || index > 1 || bytes == nullptr) return FALSE;
    const carrier_key &slot = params->keys[index].key;
    return slot.cert != nullptr && slot.cert_len == length && std::memcmp(slot.cert, bytes, length) == 0;
}

BOOL has_extensions_for_default(_KV_CALL_CTX_ *ctx, const KvCBuffer *record) {
    (void)ctx;
    if (record == nullptr || record->data == nullptr || record->length == 0) return FALSE;
    ASN1ScopedContext codec;
    ASN1T_Certificate certificate{};
    if (!codec.ready() || xd_setp(codec.get(), record->data, record->length) != 0 ||
        asn1D_Certificate(codec.get(), &certificate, ASN1EXPL, 0) != 0 ||
        !certificate.tbsCertificate.m.extensionsPresent)
        return FALSE;
    for (const Asn1RTDListNode *n = certificate.tbsCertificate.extensions.head; n != nullptr; n = n->next) {
        const auto *extension = static_cast<const ASN1T_Extension *>(n->data);
        if (!SameOid(extension->extnID, kExtKeyUsage)) continue;
        ASN1T__extKeyUsage_ExtnType usage{};
        if (xd_setp(codec.get(), extension->extnValue.data, extension->extnValue.numocts) != 0 ||
            asn1D__extKeyUsage_ExtnType(codec.get(), &usage, ASN1EXPL, 0) != 0)
            return FALSE;
        for (ASN1UINT i = 0; i < usage.n; ++i)
            for (const ASN1OBJID &purpose : kDefaultPurposes)
                if (SameOid(usage.elem[i], purpose)) return TRUE;
        return FALSE;
    }
    return FALSE;
}

DWORD check_cert_by_pubkey(_KV_CALL_CTX_ *ctx, const KeyMaterial *publicKey, const CRYPT_PARAMS *curve,
                           const BYTE *certificate, DWORD length) {
    if (publicKey == nullptr) return ERROR_INVALID_PARAMETER;
    ASN1ScopedContext codec;
    if (!codec.ready()) return NTE_NO_MEMORY;
    KeyMaterial *fromCertificate = parse_certificate_for_public_key(ctx, codec.get(), certificate, length, nullptr);
    if (fromCertificate == nullptr) return NTE_FAIL;
    zt::SecretBytes mine, theirs;
    const bool same = PlainPoint(ctx, publicKey, curve, &mine) && PlainPoint(ctx, fromCertificate, curve, &theirs) &&
                      mine.size() == theirs.size() && std::memcmp(mine.data(), theirs.data(), mine.size()) == 0;
    DestroyKeyMaterial(ctx, fromCertificate);
    return same ? 0 : NTE_BAD_DATA;
}

BOOL ins_kcar_check_fp(_KV_CALL_CTX_ *ctx, current_params *params, const BYTE *certificate, DWORD length,
                       DWORD keySpec) {
    if (params == nullptr || certificate == nullptr) return FALSE;
    const carrier_key *slot = params->keys[0].key.key_spec == keySpec   ? &params->keys[0].key
                              : params->keys[1].key.key_spec == keySpec ? &params->keys[1].key
                                                                        : nullptr;
    if (slot == nullptr || slot->fp == nullptr || slot->fp_len == 0) return FALSE;
    const DWORD compared = slot->fp_len < kFingerprintBytes ? slot->fp_len : kFingerprintBytes;
    ASN1ScopedContext codec;
    if (!codec.ready()) return FALSE;
    KeyMaterial *publicKey = parse_certificate_for_public_key(ctx, codec.get(), certificate, length, nullptr);
    if (publicKey == nullptr) return FALSE;
    BYTE fp[kFingerprintBytes] = {};
    bool match = false;
    if (is_rsa_key(slot->alg_id)) {
        match = get_fp_from_rsa_pubkey(ctx, publicKey->keyShare->data, publicKey->keyShare->length, fp,
                                       kFingerprintBytes) == 0;
    } else if (publicKey->maskType == KEY_MASK_MULGFQ) {
        zt::SecretBytes point;
        match = PlainPoint(ctx, publicKey, slot->key_params, &point) && point.size() >= compared;
        if (match) std::memcpy(fp, point.data(), compared);
    }
    DestroyKeyMaterial(ctx, publicKey);
    return match && std::memcmp(fp, slot->fp, compared) == 0 ? TRUE : FALSE;
}

BOOL kcar_check_fp(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, const BYTE *certificate,
                   DWORD length, DWORD keySpec) {
    (void)carrier;
    BOOL matches = FALSE;
    const DWORD rc = zt::carrier::ContainerOperation(ctx, container, 1, [&](current_params *params) -> DWORD {
        matches = ins_kcar_check_fp(ctx, params, certificate, length, keySpec);
        return 0;
    });
    if (rc != 0) rSetLastError(ctx, rc);
    return matches;
}

BOOL kcar_get_certificate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer,
                          DWORD keySpec) {
    if (length == nullptr) return Answer(ctx, ERROR_INVALID_PARAMETER);
    return Answer(ctx, zt::carrier::ContainerOperation(ctx, container, 1, [&](current_params *params) -> DWORD {
                      if (const DWORD rc = KeyOfSpec(params, keySpec); rc != 0) return rc;
                      const carrier_key *slot = params->key_by_spec[keySpec];
                      if (slot->cert == nullptr || slot->cert_len == 0) return SCARD_E_NO_SUCH_CERTIFICATE;
                      return copy_data(slot->cert, slot->cert_len, buffer, length);
                  }));
}

BOOL kcar_set_certificate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *key, DWORD length,
                          const BYTE *certificate, DWORD keySpec) {
    if (certificate == nullptr || length == 0) return Answer(ctx, ERROR_INVALID_PARAMETER);
    return Answer(ctx, zt::carrier::ContainerOperation(ctx, container, 1, [&](current_params *params) {
                      const DWORD rc = StoreCertificate(ctx, container, params, key, certificate, length, keySpec);
                      DeleteSetInfo(ctx, params);
                      clear_unmasked_keys_info(ctx, params);
                      return rc;
                  }));
}

DWORD save_detached_certificate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                                const BYTE *certificate, DWORD length, carrier_key *slot) {
    if (params == nullptr || slot == nullptr || certificate == nullptr ||
        (index != CARRIER_FILE_CERTIFICATE_KX && index != CARRIER_FILE_CERTIFICATE_SIG))
        return ERROR_INVALID_PARAMETER;
    // What the carrier holds now is the open container's certificate of the file's key spec; a pending set's slot
    // may already carry the new one.
    const carrier_key *held = params->key_by_spec[index == CARRIER_FILE_CERTIFICATE_KX ? AT_KEYEXCHANGE : AT_SIGNATURE];
    if (held == nullptr) held = slot;
    DWORD rc = create_file(ctx, container, params, index, static_cast<int64_t>(held->cert_len), length, "w");
    if (rc == NTE_NOT_SUPPORTED) return rc;
    BYTE *copy = nullptr;
    if (rc == 0) {
        uint64_t written = length;
        rc = car_file_write(ctx, container, params, index, certificate, &written);
        if (rc == 0 && written != length) rc = NTE_FAIL;
        const DWORD closed = car_file_close(ctx, container, params);
        if (rc == 0) rc = closed;
        if (rc == 0 && slot->cert != certificate && (copy = zt::carrier::CopyToDataPool(ctx, certificate, length)) == nullptr)
            rc = NTE_NO_MEMORY;
    }
    if (rc != 0) {
        // A certificate put back still leaves the new one unwritten: the first failure stays the answer.
        const DWORD restored = RestoreCertificateFile(ctx, container, params, index, held);
        return restored != 0 ? restored : rc;
    }
    if (slot->cert == certificate) return 0;
    // A pending set's slot may share the open container's copy, which belongs to the open container.
    const bool openSlot = slot == &params->keys[0].key || slot == &params->keys[1].key;
    const bool shared = !openSlot && (slot->cert == params->keys[0].key.cert || slot->cert == params->keys[1].key.cert);
    if (!shared) zt::carrier::FreeWipedData(ctx, slot->cert, slot->cert_len);
    slot->cert = copy;
    slot->cert_len = length;
    return 0;
}
