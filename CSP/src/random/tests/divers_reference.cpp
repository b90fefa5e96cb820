// The GOST 28147-89 key diversification recomputed outside the provider.
#include "divers_reference.h"

#include <cstring>

#include "cipher_support.h"
#include "gost_engine.h"

namespace zt::random::testing {

namespace {

DWORD Le32(const BYTE *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }

struct Rounds {
    explicit Rounds(const std::vector<std::string> &rows) : rows_(rows) {}
    DWORD operator()(DWORD x) const {
        DWORD y = 0;
        for (int k = 0; k < 8; ++k) {
            const char c = rows_[k][(x >> (4 * k)) & 15];
            y |= static_cast<DWORD>(std::stoi(std::string(1, c), nullptr, 16)) << (4 * k);
        }
        return (y << 11) | (y >> 21);
    }
    const std::vector<std::string> &rows_;
};

// One block of the 32-round encryption: key words 0..7 three times, then 7..0.
void EncryptBlock(const DWORD k[8], const Rounds &s, BYTE block[8]) {
    DWORD n1 = Le32(block), n2 = Le32(block + 4);
    for (int r = 0; r < 32; ++r) {
        const DWORD t = n2 ^ s(n1 + k[r < 24 ? r % 8 : 31 - r]);
        n2 = n1;
        n1 = t;
    }
    for (int b = 0; b < 4; ++b) {
        block[b] = static_cast<BYTE>(n2 >> (8 * b));
        block[4 + b] = static_cast<BYTE>(n1 >> (8 * b));
    }
}

}  // namespace

std::vector<std::string> SBoxRows(const std::string &section) {
    std::vector<std::string> rows;
    for (const auto &v : zt::gost::testing::VectorsOf("gost28147_sboxes.vec", section))
        for (int k = 1; k <= 8; ++k) rows.push_back(v.Text("K" + std::to_string(k)));
    return rows;
}

void ReferenceCfb(const Bytes &key, const Bytes &iv, const std::vector<std::string> &rows, Bytes &data) {
    DWORD k[8];
    for (int j = 0; j < 8; ++j) k[j] = Le32(key.data() + 4 * j);
    const Rounds s(rows);
    BYTE reg[8];
    std::memcpy(reg, iv.data(), 8);
    for (size_t i = 0; i < data.size(); i += 8) {
        EncryptBlock(k, s, reg);
        for (size_t j = 0; j < 8 && i + j < data.size(); ++j) reg[j] = data[i + j] ^= reg[j];
    }
}

Bytes ReferenceShortDiversify(const Bytes &key, const Bytes &ukm, const std::vector<std::string> &rows) {
    const Rounds s(rows);
    DWORD k[8];
    for (int j = 0; j < 8; ++j) k[j] = Le32(key.data() + 4 * j);
    for (int i = 0; i < 8; ++i) {
        DWORD n1 = static_cast<DWORD>(ukm[i]) << 24, n2 = ~(static_cast<DWORD>(ukm[i]) << 24);
        DWORD start[8];
        std::memcpy(start, k, sizeof start);
        for (int block = 0; block < 4; ++block) {
            DWORD a = n1, b = n2;
            for (int r = 0; r < 8; ++r) {
                if (r % 2 == 0)
                    b ^= s(a + start[r]);
                else
                    a ^= s(b + start[r]);
            }
            n1 = k[2 * block] = start[2 * block] ^ b;
            n2 = k[2 * block + 1] = start[2 * block + 1] ^ a;
        }
    }
    Bytes diversified(32);
    for (int j = 0; j < 8; ++j)
        for (int b = 0; b < 4; ++b) diversified[4 * j + b] = static_cast<BYTE>(k[j] >> (8 * b));
    return diversified;
}

Bytes Reference4357(Bytes key, const Bytes &ukm, const std::vector<std::string> &rows) {
    for (int i = 0; i < 8; ++i) {
        DWORD s1 = 0, s2 = 0;
        for (int j = 0; j < 8; ++j) (((ukm[i] >> j) & 1) != 0 ? s1 : s2) += Le32(key.data() + 4 * j);
        Bytes iv(8);
        for (int b = 0; b < 4; ++b) {
            iv[b] = static_cast<BYTE>(s1 >> (8 * b));
            iv[4 + b] = static_cast<BYTE>(s2 >> (8 * b));
        }
        const Bytes under = key;
        ReferenceCfb(under, iv, rows, key);
    }
    return key;
}

Bytes Reference6626(const Bytes &key, const Bytes &d, const std::vector<std::string> &rows, bool enginesCfb) {
    const size_t n = d.size();
    Bytes ukm(8), buffer(32);
    ukm[0] = d[0];
    ukm[1] = n == 1 ? d[0] : d[1];
    for (size_t i = 2; i < 8; ++i) ukm[i] = d[i % n];
    for (size_t i = 0; i < 32; ++i) buffer[i] = d[(i + 8) % n];
    const Bytes diversified = ReferenceShortDiversify(key, ukm, rows);
    if (enginesCfb) {
        zt::gost::testing::PeerCipher cfb("gost89", diversified, ukm);
        cfb.Update(buffer.data(), buffer.size());
    } else {
        ReferenceCfb(diversified, ukm, rows, buffer);
    }
    return buffer;
}

}  // namespace zt::random::testing
