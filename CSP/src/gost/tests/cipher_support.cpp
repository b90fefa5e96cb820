// S-box packing and a provider with its GOST functions installed, for the cipher tests.
#include "cipher_support.h"

#include <cstring>

#include "gost/gost_functions.h"
#include "gost/keyprep.h"
#include "gost/masking.h"

namespace zt::gost::testing {

Bytes PackSBox(const std::vector<std::string> &rows) {
    auto s = [&](int j, int x) { return static_cast<BYTE>(std::stoi(rows[j].substr(x, 1), nullptr, 16)); };
    Bytes packed(GOST_SBOX_PACKED_BYTES);
    for (int x = 0; x < 16; ++x)
        for (int k = 0; k < 4; ++k) packed[4 * x + k] = static_cast<BYTE>(s(2 * k, x) << 4 | s(2 * k + 1, x));
    return packed;
}

namespace {

BYTE GfMul(BYTE a, BYTE b) {
    BYTE r = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) r ^= a;
        a = static_cast<BYTE>((a << 1) ^ ((a & 0x80) ? 0xC3 : 0));
    }
    return r;
}

void LinearL(BYTE *a) {
    static const BYTE l[16] = {148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1};
    for (int round = 0; round < 16; ++round) {
        BYTE x = 0;
        for (int i = 0; i < 16; ++i) x ^= GfMul(a[i], l[i]);
        std::memmove(a + 1, a, 15);
        a[0] = x;
    }
}

BOOL ZeroMaskMakeRandom(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, BYTE *buffer, DWORD length, DWORD refill) {
    if (buffer == nullptr) return length == 0;
    auto *self = static_cast<zt::random::testing::TestGenerator *>(generator);
    if (refill == 0) {
        std::memset(buffer, 0, length);
        return TRUE;
    }
    static auto values = zt::random::testing::MakeDeterministicGenerator(7);
    (void)self;
    return values->MakeRandom(ctx, values.get(), buffer, length, refill);
}

}  // namespace

Bytes KuznyechikMatrix() {
    Bytes m(256);
    for (int c = 0; c < 16; ++c) {
        BYTE e[16] = {0};
        e[c] = 1;
        LinearL(e);
        for (int r = 0; r < 16; ++r) m[16 * r + c] = e[r];
    }
    return m;
}

bool TakeFlag(int &argc, char **argv, const char *flag) {
    bool found = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], flag) == 0)
            found = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return found;
}

std::unique_ptr<zt::random::testing::TestGenerator> MakeZeroMaskGenerator() {
    auto generator = zt::random::testing::MakeDeterministicGenerator(0);
    generator->MakeRandom = ZeroMaskMakeRandom;
    return generator;
}

CipherBench::CipherBench() {
    set_GOST_functions(ctx());
    for (const Vector &v : ReadVectors("gost28147_sboxes.vec")) {
        std::vector<std::string> rows;
        for (int i = 1; i <= 8; ++i) rows.push_back(v.Text("K" + std::to_string(i)));
        const Bytes packed = PackSBox(rows);
        DataBlob *blob = CreateDataBlob(ctx(), nullptr, GOST_SBOX_EXPANDED_BYTES, KV_POOL_DATA, 1, 0);
        ExtendSBox64bTo4KbAnd128b(packed.data(), reinterpret_cast<DWORD *>(blob->data),
                                  blob->data + GOST_SBOX_TABLES_BYTES);
        CheckMem32_DWORD(blob->data, blob->length >> 2, &blob->checksum);
        sboxes_[v.section] = blob;
    }
    kuznyechik_ = CreateKuznyechikTables(ctx(), KuznyechikMatrix().data());
}

CipherBench::~CipherBench() {
    for (auto &[name, blob] : sboxes_) DestroyDataBlob(ctx(), blob);
    DestroyKuznyechikTables(ctx(), kuznyechik_);
}

const void *CipherBench::TablesFor(DWORD algId, const std::string &sbox) const {
    if (algId == CALG_GR3412_2015_K) return kuznyechik_;
    return SBox(sbox);
}

CContext *CipherBench::Context(DWORD algId, const Bytes &key, PRSGenerator *generator, bool zeroKeyMask,
                               const std::string &sbox) {
    const DWORD maskType = algId == CALG_GR3412_2015_K ? KEY_MASK_ADD2 : KEY_MASK_ADD32;
    KeyMaterial *material = CreateUserKeyMaterial(ctx(), generator, key.data(), static_cast<DWORD>(key.size()),
                                                  KEY_OPTION_MASK, maskType, nullptr, 0);
    if (material == nullptr) return nullptr;
    if (zeroKeyMask) {
        std::memcpy(material->keyShare->data, key.data(), key.size());
        std::memset(material->maskShare->data, 0, key.size());
        CheckKeyMaterial(material);
    }
    CContext *context = CContextCreateContext(ctx(), generator, algId, material, 0);
    if (context == nullptr) {
        DestroyKeyMaterial(ctx(), material);
        return nullptr;
    }
    if (algId == CALG_GR3412_2015_M || algId == CALG_GR3412_2015_K) {
        if (!PrepareGR3412AllExtendedKeyMaterial(ctx(), generator, context, TablesFor(algId, sbox), 3)) {
            CContextDestroyContext(ctx(), context);
            return nullptr;
        }
    }
    return context;
}

Bytes CipherBench::Value(const KeyMaterial *key) {
    Bytes out(key->keyShare->length);
    if (DemaskKeyMaterial(nullptr, nullptr, key, out.data()) != 1) out.clear();
    return out;
}

}  // namespace zt::gost::testing
