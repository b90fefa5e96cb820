// libFuzzer target over PFX import: the input as the authenticated safe of a PFX whose MAC is computed here
// with libcrypto's PKCS#12 key generation (SHA-256, password "fixture"), so that the parser is reached past the
// integrity check, and the input whole as a PFX. Keys go into verify-only contexts, never into containers.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>

#include <cms/pfx.h>
#include <zovivira/capi.h>

#include "fuzz_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The password of the seeds (tests/vectors/cms/make-cms-fixtures.sh), so that their bags decrypt.
const char kPassword[] = "fixture";
const wchar_t kWidePassword[] = L"fixture";
const unsigned char kSalt[8] = {1, 2, 3, 4, 5, 6, 7, 8};

Bytes Tlv(unsigned char tag, const Bytes &contents) {
    Bytes out{tag};
    size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        Bytes length;
        for (; n != 0; n >>= 8) length.insert(length.begin(), static_cast<unsigned char>(n));
        out.push_back(static_cast<unsigned char>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// PFX {3, id-data [0] {authSafe}, MacData {SHA-256 digest, salt, 1 iteration}}.
Bytes WrapAsPfx(const Bytes &authSafe) {
    unsigned char key[32];
    if (PKCS12_key_gen_utf8(kPassword, sizeof kPassword - 1, const_cast<unsigned char *>(kSalt), sizeof kSalt,
                            PKCS12_MAC_ID, 1, sizeof key, key, EVP_sha256()) != 1)
        abort();
    unsigned char mac[32];
    unsigned int macLength = 0;
    if (HMAC(EVP_sha256(), key, sizeof key, authSafe.data(), authSafe.size(), mac, &macLength) == nullptr) abort();
    const Bytes idData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    const Bytes sha256 = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
    const Bytes contentInfo = Tlv(0x30, Join({idData, Tlv(0xA0, Tlv(0x04, authSafe))}));
    const Bytes macData = Tlv(0x30, Join({Tlv(0x30, Join({sha256, Tlv(0x04, Bytes(mac, mac + macLength))})),
                                          Tlv(0x04, Bytes(kSalt, kSalt + sizeof kSalt))}));
    return Tlv(0x30, Join({Bytes{0x02, 0x01, 0x03}, contentInfo, macData}));
}

void Import(Bytes bytes) {
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
    HCERTSTORE store = PFXImportCertStore(&blob, kWidePassword, PKCS12_NO_PERSIST_KEY | CRYPT_EXPORTABLE);
    if (store != nullptr) CertCloseStore(store, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::RequireProvider();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Bytes input(data, data + size);
    Import(WrapAsPfx(input));
    if (size != 0) Import(input);
    return 0;
}
