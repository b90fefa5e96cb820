// libFuzzer target over the GOST content-key imports: the first octet picks the recipient key (GOST R
// 34.10-2012 256 or 512 bits, fixed for the run) and one of the four imports; the rest is cut by length
// octets into the encrypted key, the UKM, the originator's or ephemeral key bits, the key-encryption
// parameters and the content parameters. A successful import must give a key, a failing one none.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include <cms/gost_keys.h>
#include <support/lasterror.h>
#include <support/sandbox.h>
#include <zovivira/capi.h>

#include "carrier_standin.h"
#include "gost_key_steps.h"
#include "provider/provider.h"
#include <random/prsg.h>

#include "fuzz_support.h"

namespace {

HCRYPTPROV recipients[2] = {};
const char *const kKeyOids[2] = {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.1.2"};
const char *const kKeyEncryption[] = {"1.2.643.7.1.1.6.1", "1.2.643.2.2.96", "1.2.643.7.1.1.7.1.1",
                                      "1.2.643.7.1.1.7.2.1", "1.2.643.7.1.1.1.1"};
const char *const kContent[] = {"1.2.643.2.2.21", "1.2.643.7.1.1.5.1.1", "1.2.643.7.1.1.5.2.1"};

// The next field: a length octet and up to that many bytes.
std::vector<BYTE> Take(const uint8_t *&data, size_t &size) {
    if (size == 0) return {};
    size_t length = *data++;
    --size;
    if (length > size) length = size;
    std::vector<BYTE> field(data, data + length);
    data += length;
    size -= length;
    return field;
}

BYTE *Or(std::vector<BYTE> &bytes) { return bytes.empty() ? nullptr : bytes.data(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char base[] = "/tmp/zt-gost-keys-fuzz-XXXXXX";
    if (mkdtemp(base) == nullptr) abort();
    setenv(SUPPORT_BASE_DIR_ENV, base, 1);
    zt::provider::testing::CarrierStandIn::Instance().Install();
    fuzz_support::RequireProvider();
    KvGetDefaultCSP()->generator->physicallyInitialised = 1;
    const DWORD types[2] = {PROV_GOST_2012_256, PROV_GOST_2012_512};
    const char *names[2] = {"fuzz-256", "fuzz-512"};
    for (int i = 0; i < 2; ++i) {
        HCRYPTKEY key = 0;
        if (!CryptAcquireContextA(&recipients[i], names[i], nullptr, types[i], CRYPT_NEWKEYSET | 0x40) ||
            !CryptGenKey(recipients[i], AT_KEYEXCHANGE, 0, &key))
            abort();
        CryptDestroyKey(key);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const BYTE choice = data[0];
    const BYTE names = data[1];
    data += 2;
    size -= 2;
    std::vector<BYTE> encrypted = Take(data, size), ukm = Take(data, size), peer = Take(data, size),
                      keyEncryptionParams = Take(data, size), contentParams(data, data + size);
    const int which = choice & 1;
    CRYPT_ALGORITHM_IDENTIFIER content{const_cast<char *>(kContent[names % 3]),
                                       {static_cast<DWORD>(contentParams.size()), Or(contentParams)}};
    CRYPT_ALGORITHM_IDENTIFIER keyEncryption{const_cast<char *>(kKeyEncryption[(names / 3) % 5]),
                                             {static_cast<DWORD>(keyEncryptionParams.size()), Or(keyEncryptionParams)}};
    HCRYPTKEY key = 0;
    BOOL done = FALSE;
    if ((choice & 4) == 0) {
        CMSG_KEY_TRANS_RECIPIENT_INFO info{};
        info.KeyEncryptionAlgorithm = keyEncryption;
        info.EncryptedKey = {static_cast<DWORD>(encrypted.size()), Or(encrypted)};
        CMSG_CTRL_KEY_TRANS_DECRYPT_PARA para{sizeof para, recipients[which], AT_KEYEXCHANGE, &info, 0};
        done = (choice & 2) ? DIzeMsgDllImportKeyTrans_GR3412(&content, &para, 0, nullptr, &key)
                            : DIzeMsgDllImportKeyTrans(&content, &para, 0, nullptr, &key);
    } else {
        CMSG_RECIPIENT_ENCRYPTED_KEY_INFO recipientKey{};
        recipientKey.EncryptedKey = {static_cast<DWORD>(encrypted.size()), Or(encrypted)};
        CMSG_RECIPIENT_ENCRYPTED_KEY_INFO *keys[1] = {&recipientKey};
        CMSG_KEY_AGREE_RECIPIENT_INFO info{};
        info.dwOriginatorChoice = (choice & 8) ? CMSG_KEY_AGREE_ORIGINATOR_CERT : CMSG_KEY_AGREE_ORIGINATOR_PUBLIC_KEY;
        // The originator's key parameters come from the key-encryption field's bytes half the time.
        info.OriginatorPublicKeyInfo.Algorithm.pszObjId = const_cast<char *>(kKeyOids[(choice >> 4) & 1]);
        if (choice & 32) info.OriginatorPublicKeyInfo.Algorithm.Parameters = keyEncryption.Parameters;
        info.OriginatorPublicKeyInfo.PublicKey = {static_cast<DWORD>(peer.size()), Or(peer), 0};
        info.UserKeyingMaterial = {static_cast<DWORD>(ukm.size()), Or(ukm)};
        info.KeyEncryptionAlgorithm = keyEncryption;
        info.cRecipientEncryptedKeys = 1;
        info.rgpRecipientEncryptedKeys = keys;
        CMSG_CTRL_KEY_AGREE_DECRYPT_PARA para{};
        para.cbSize = sizeof para;
        para.hCryptProv = recipients[which];
        para.dwKeySpec = AT_KEYEXCHANGE;
        para.pKeyAgree = &info;
        done = (choice & 2) ? DIzeMsgDllImportKeyAgree_GR3412(&content, &para, 0, nullptr, &key)
                            : DIzeMsgDllImportKeyAgree(&content, &para, 0, nullptr, &key);
    }
    if (done != (key != 0)) abort();
    if (!done && GetLastError() == 0) abort();
    if (key != 0) CryptDestroyKey(key);
    // What an input leaves allocated makes libFuzzer look for leaks after it, a scan of the whole heap.
    zt::provider::testing::CarrierStandIn::Instance().ForgetCalls();
    return 0;
}
