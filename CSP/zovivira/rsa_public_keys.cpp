// RSA public keys between the provider's PUBLICKEYBLOB (RSA_CSP_PUBLICKEYBLOB) and the RSAPublicKey DER,
// and the subject public key info of a provider's RSA key pair.
#include <cstring>
#include <string>
#include <vector>

#include <asn1data/foreignparams.h>
#include <support/lasterror.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "fail.h"
#include "object_backends.h"
#include "zovivira/ASN1Util.h"
#include "zovivira/exceptions.h"
#include "zovivira/owned.h"

namespace zt::capi {
namespace {

constexpr size_t kBlobHeader = 20;
constexpr BYTE kBlobVersion = 2;
constexpr DWORD kRsa1 = 0x31415352;  // "RSA1"
constexpr char kRsaOid[] = "1.2.840.113549.1.1.1";

void PutDword(BYTE *at, DWORD value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}
DWORD GetDword(const BYTE *at) { return DWORD{at[0]} | DWORD{at[1]} << 8 | DWORD{at[2]} << 16 | DWORD{at[3]} << 24; }

// The caller's buffer protocol with the needed size written back on ERROR_MORE_DATA.
BOOL PutOutput(const BYTE *data, size_t size, void *out, DWORD *pcb) {
    if (pcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (size > UINT32_MAX) return Fail(CRYPT_E_ASN1_ERROR);
    const DWORD given = *pcb;
    *pcb = static_cast<DWORD>(size);
    if (out == nullptr) return TRUE;
    if (given < size) return Fail(ERROR_MORE_DATA);
    std::memcpy(out, data, size);
    return TRUE;
}

BOOL DecodeRsaPublicKey(const BYTE *pbEncoded, DWORD cbEncoded, void *pvStructInfo, DWORD *pcbStructInfo) {
    if (pbEncoded == nullptr || pcbStructInfo == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    ASN1BERDecodeBuffer buffer(pbEncoded, cbEncoded);
    asn1data::ASN1T_RsaPubKey value;
    asn1data::ASN1C_RsaPubKey control(buffer, value);
    if (control.Decode() != 0 || value.modulus == nullptr) return Fail(CRYPT_E_ASN1_ERROR);
    CACMPT_BigInteger modulus = ASN1StringToBigInteger(value.modulus);
    // Unsigned: the sign byte (and any zero in front of the value) goes.
    unsigned skip = 0;
    while (skip + 1 < modulus.length && modulus.data[skip] == 0) ++skip;
    const size_t length = modulus.length - skip;
    std::vector<BYTE> blob(kBlobHeader + length);
    blob[0] = PUBLICKEYBLOB;
    blob[1] = kBlobVersion;
    PutDword(&blob[4], CALG_RSA_KEYX);
    PutDword(&blob[8], kRsa1);
    PutDword(&blob[12], static_cast<DWORD>(8 * length));
    PutDword(&blob[16], static_cast<DWORD>(value.publicExponent));
    for (size_t i = 0; i < length; ++i) blob[kBlobHeader + i] = modulus.data[modulus.length - 1 - i];
    return PutOutput(blob.data(), blob.size(), pvStructInfo, pcbStructInfo);
}

BOOL EncodeRsaPublicKey(const void *pvStructInfo, void *pbEncoded, DWORD *pcbEncoded) {
    const auto *blob = static_cast<const BYTE *>(pvStructInfo);
    if (blob == nullptr || pcbEncoded == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (blob[0] != PUBLICKEYBLOB) return Fail(E_INVALIDARG);
    const DWORD length = GetDword(blob + 12) / 8;
    std::vector<BYTE> modulus(length);
    for (DWORD i = 0; i < length; ++i) modulus[i] = blob[kBlobHeader + length - 1 - i];
    ASN1BEREncodeBuffer buffer;
    asn1data::ASN1T_RsaPubKey value;
    // The writer puts a zero digit in front of a top bit, so the INTEGER stays positive.
    value.modulus = BigIntegerToASN1String(buffer.getCtxtPtr(),
                                           CACMPT_BigInteger(modulus.empty() ? nullptr : modulus.data(), length));
    value.publicExponent = static_cast<ASN1INT>(GetDword(blob + 16));
    asn1data::ASN1C_RsaPubKey control(buffer, value);
    const int encoded = control.Encode();
    if (encoded <= 0) return Fail(CRYPT_E_ASN1_ERROR);
    return PutOutput(buffer.getMsgPtr(), static_cast<size_t>(encoded), pbEncoded, pcbEncoded);
}

BOOL ExportRsaPublicKeyInfo(HCRYPTPROV provider, DWORD key_spec, DWORD encoding, LPCSTR oid, PCERT_PUBLIC_KEY_INFO info,
                            DWORD *pcbInfo) {
    if (pcbInfo == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    OwnedKey key;
    if (!CryptGetUserKey(provider, key_spec, key.out())) return FALSE;
    DWORD blob_size = 0;
    if (!CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0, nullptr, &blob_size)) return FALSE;
    std::vector<BYTE> blob;
    try {
        blob.resize(blob_size);
    } catch (const std::bad_alloc &) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0, blob.data(), &blob_size)) return FALSE;
    DWORD der_size = 0;
    if (!CryptEncodeObject(encoding, RSA_CSP_PUBLICKEYBLOB, blob.data(), nullptr, &der_size)) return FALSE;
    const char *algorithm = oid != nullptr ? oid : kRsaOid;
    const size_t oid_size = std::strlen(algorithm) + 1;
    const uint64_t size = sizeof(CERT_PUBLIC_KEY_INFO) + oid_size + 2 + uint64_t{der_size};
    if (size > UINT32_MAX) return Fail(CRYPT_E_ASN1_ERROR);
    const DWORD given = *pcbInfo;
    *pcbInfo = static_cast<DWORD>(size);
    if (info == nullptr) return TRUE;
    if (given < size) return Fail(ERROR_MORE_DATA);
    auto *out = reinterpret_cast<BYTE *>(info);
    char *text = reinterpret_cast<char *>(out + sizeof(CERT_PUBLIC_KEY_INFO));
    std::memcpy(text, algorithm, oid_size);
    BYTE *null_params = out + sizeof(CERT_PUBLIC_KEY_INFO) + oid_size;
    null_params[0] = 0x05;
    null_params[1] = 0x00;
    BYTE *der = null_params + 2;
    if (!CryptEncodeObject(encoding, RSA_CSP_PUBLICKEYBLOB, blob.data(), der, &der_size)) return FALSE;
    *info = {{text, {2, null_params}}, {der_size, der, 0}};
    return TRUE;
}

}  // namespace
}  // namespace zt::capi

using namespace zt::capi;

extern "C" {

BOOL CRYPT_AsnDecodeRsaPubKey(DWORD, LPCSTR, const BYTE *pbEncoded, DWORD cbEncoded, DWORD, PCRYPT_DECODE_PARA,
                              void *pvStructInfo, DWORD *pcbStructInfo) {
    return GuardedConverter(__func__,
                            [&] { return DecodeRsaPublicKey(pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo); });
}

BOOL CRYPT_AsnEncodeRsaPubKey(DWORD, LPCSTR, const void *pvStructInfo, DWORD, PCRYPT_ENCODE_PARA, void *pbEncoded,
                              DWORD *pcbEncoded) {
    return GuardedConverter(__func__, [&] { return EncodeRsaPublicKey(pvStructInfo, pbEncoded, pcbEncoded); });
}

BOOL CRYPT_ExportRsaPublicKeyInfoEx(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                    LPSTR pszPublicKeyObjId, DWORD, void *, PCERT_PUBLIC_KEY_INFO pInfo,
                                    DWORD *pcbInfo) {
    return GuardedConverter(__func__, [&] {
        return ExportRsaPublicKeyInfo(hCryptProv, dwKeySpec, dwCertEncodingType, pszPublicKeyObjId, pInfo, pcbInfo);
    });
}

}  // extern "C"
