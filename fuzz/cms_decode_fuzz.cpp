// libFuzzer target over message decoding through the message functions: the input decoded with type 0 and
// with each type the factory serves, given whole and split at points its first bytes choose, then every
// parameter number at indexes 0 to 2 asked with no buffer, an exact buffer and one a byte short.
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include <cms/messages.h>
#include <support/sandbox.h>

namespace {

// The message types whose decoders exist: type 0 finds its type in the message.
constexpr DWORD kTypes[] = {0, CMSG_DATA, CMSG_HASHED};
constexpr DWORD kLastParam = 39;

void AskEverything(HCRYPTMSG message) {
    for (DWORD param = 0; param <= kLastParam + 1; ++param) {
        for (DWORD index = 0; index < 3; ++index) {
            DWORD size = 0;
            if (!CryptMsgGetParam(message, param, index, nullptr, &size)) continue;
            // Heap buffers of exactly the size, so that a byte written past them is seen.
            std::vector<BYTE> exact(size);
            DWORD given = size;
            CryptMsgGetParam(message, param, index, exact.data(), &given);
            if (size == 0) continue;
            // new[] of no bytes still gives a buffer, so a one-byte answer is not taken for a size pass.
            std::unique_ptr<BYTE[]> shorter(new BYTE[size - 1]);
            given = size - 1;
            if (CryptMsgGetParam(message, param, index, shorter.get(), &given)) abort();
        }
    }
}

void Decode(DWORD type, const uint8_t *data, size_t size, size_t split) {
    HCRYPTMSG message = CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, type, 0, nullptr, nullptr);
    if (message == nullptr) abort();
    static const BYTE none = 0;
    if (split == 0 || split >= size) {
        CryptMsgUpdate(message, size ? data : &none, static_cast<DWORD>(size), TRUE);
    } else {
        // A failed first part makes the second the decoder's first: both are exercised.
        CryptMsgUpdate(message, data, static_cast<DWORD>(split), FALSE);
        CryptMsgUpdate(message, data + split, static_cast<DWORD>(size - split), TRUE);
    }
    AskEverything(message);
    CryptMsgControl(message, 0, CMSG_CTRL_VERIFY_SIGNATURE, nullptr);
    CryptMsgControl(message, 0, CMSG_CTRL_VERIFY_HASH, nullptr);
    if (!CryptMsgClose(message)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char base[] = "/tmp/zt-cms-decode-fuzz-XXXXXX";
    if (mkdtemp(base) == nullptr) abort();
    setenv(SUPPORT_BASE_DIR_ENV, base, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The split points come from the first bytes, so the corpus steers where updates end.
    const size_t first = size > 0 ? data[0] % (size + 1) : 0;
    const size_t second = size > 1 ? (static_cast<size_t>(data[1]) << 8 | data[0]) % (size + 1) : 0;
    for (DWORD type : kTypes) {
        Decode(type, data, size, 0);
        Decode(type, data, size, first);
        Decode(type, data, size, second);
    }
    return 0;
}
