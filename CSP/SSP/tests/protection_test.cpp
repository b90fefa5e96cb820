// CBC record protection under a key block the provider derived: a record the writer protects reads back, and
// records made independently with OpenSSL under the same keys, one with a wrong padding byte and one with a
// wrong MAC, fail alike.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <zovivira/capi.h>

#include "gost_engine.h"
#include "handles.h"
#include "handshake.h"
#include "key_values.h"
#include "package.h"
#include "ssp_testing.h"
#include "sspkv.h"
#include "vectors.h"

using namespace zt::ssp;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes ValueBehind(HCRYPTKEY key) {
    const auto *record = reinterpret_cast<const zt::capi::CAPI_HANDLE_RECORD *>(key & ~HCRYPTKEY{3});
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, KvGetDefaultCSP());
    return zt::provider::testing::SessionKeyValue(&ctx, record->provider_key);
}

const CipherSuite *Suite(WORD id) { return get_cipher_by_id(get_all_ciphers(), id); }

// A writer (client) and a reader of the client's keys on one TLS 1.2 session of suite 0x002F.
class CbcRecords : public ::testing::Test {
protected:
    virtual WORD SuiteId() const { return 0x002F; }
    void SetUp() override {
        ssp_testing::UseEnginesProvider();
        SCHANNEL_CRED data = {};
        data.dwVersion = 4;
        data.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        ASSERT_EQ(ssp_testing::Table()->AcquireCredentialsHandleA(nullptr, nullptr, SECPKG_CRED_OUTBOUND, nullptr,
                                                                  &data, nullptr, nullptr, &handle_, nullptr),
                  SEC_E_OK);
        auto *credentials = reinterpret_cast<KvSSPCredentials *>(handle_.dwUpper);
        writer_ = KvCreateSecurityContext(credentials, FALSE, nullptr, TRUE);
        reader_ = KvCreateSecurityContext(credentials, FALSE, nullptr, TRUE);
        ASSERT_NE(writer_, nullptr);
        ASSERT_NE(reader_, nullptr);
        KvSSPSession *session = writer_->session;
        session->suite = Suite(SuiteId());
        session->protocol = SP_PROT_TLS1_2_CLIENT;
        // A GOST premaster secret has 32 bytes.
        const DWORD size = IsRsaSuite(SuiteId()) ? 0 : 256u << 16;
        ASSERT_TRUE(SSPKvGenKey(credentials, CALG_TLS1_MASTER, size | CRYPT_EXPORTABLE, &session->premasterSecret))
            << std::hex << GetLastError();
        for (int i = 0; i < 32; ++i) {
            writer_->clientRandom[i] = static_cast<BYTE>(i);
            writer_->serverRandom[i] = static_cast<BYTE>(0x80 + i);
        }
        ASSERT_EQ(SetupMasterKeyAlgorithms(writer_), SEC_E_OK);
        ASSERT_EQ(ssl3_setup_key_block(writer_), SEC_E_OK);
        ASSERT_EQ(ssl3_change_cipher_state(writer_, TRUE), SEC_E_OK);
        // The reader shares the session and reads what the client writes.
        KvDeleteKvSSPSession(reader_->session);
        session->references.fetch_add(1);
        reader_->session = session;
        reader_->serverSide = 1;
        std::memcpy(reader_->clientRandom, writer_->clientRandom, 32);
        std::memcpy(reader_->serverRandom, writer_->serverRandom, 32);
        ASSERT_EQ(ssl3_setup_key_block(reader_), SEC_E_OK);
        ASSERT_EQ(ssl3_change_cipher_state(reader_, FALSE), SEC_E_OK);
    }
    void TearDown() override {
        KvDeleteKvSSPContext(writer_);
        KvDeleteKvSSPContext(reader_);
        ssp_testing::Table()->FreeCredentialsHandle(&handle_);
    }

    // A record of the reader's next sequence number made with OpenSSL: the MAC (changed when asked), the
    // padding (its first byte changed when asked), AES-128-CBC under a fresh IV.
    Bytes Independent(const Bytes &plain, bool badMac, bool badPadding) {
        const Bytes key = ValueBehind(reader_->readKey), macKey = ValueBehind(reader_->readMacKey);
        EXPECT_EQ(key.size(), 16u);
        EXPECT_EQ(macKey.size(), 20u);
        Bytes macInput(reader_->readSequence, reader_->readSequence + 8);
        const Bytes header = {23, 3, 3, static_cast<unsigned char>(plain.size() >> 8),
                              static_cast<unsigned char>(plain.size())};
        macInput.insert(macInput.end(), header.begin(), header.end());
        macInput.insert(macInput.end(), plain.begin(), plain.end());
        unsigned char mac[20];
        unsigned macLength = 0;
        HMAC(EVP_sha1(), macKey.data(), static_cast<int>(macKey.size()), macInput.data(), macInput.size(), mac,
             &macLength);
        if (badMac) mac[3] ^= 1;
        Bytes body = plain;
        body.insert(body.end(), mac, mac + 20);
        const size_t pad = 16 - (body.size() + 1) % 16;
        body.insert(body.end(), pad + 1, static_cast<unsigned char>(pad));
        if (badPadding) body[body.size() - pad - 1] ^= 0x01;
        Bytes iv(16);
        RAND_bytes(iv.data(), 16);
        Bytes cipher(body.size());
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int out = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, cipher.data(), &out, body.data(), static_cast<int>(body.size()));
        EVP_CIPHER_CTX_free(ctx);
        Bytes record = {23, 3, 3, static_cast<unsigned char>((16 + cipher.size()) >> 8),
                        static_cast<unsigned char>(16 + cipher.size())};
        record.insert(record.end(), iv.begin(), iv.end());
        record.insert(record.end(), cipher.begin(), cipher.end());
        return record;
    }
    SECURITY_STATUS Read(Bytes record, bool handshake, Bytes *plain = nullptr) {
        DWORD length = static_cast<DWORD>(record.size() - 5), offset = 0;
        const SECURITY_STATUS status =
            UnprotectRecord(reader_, record.data(), record.data() + 5, &length, &offset, handshake);
        if (status == SEC_E_OK && plain != nullptr)
            plain->assign(record.begin() + 5 + offset, record.begin() + 5 + offset + length);
        return status;
    }

    struct ContextRelease {
        void operator()(KvSSPContext *context) const { KvDeleteKvSSPContext(context); }
    };
    using OwnedContext = std::unique_ptr<KvSSPContext, ContextRelease>;

    // A second writer on the session with the writer's keys and sequence: it writes what the writer writes.
    OwnedContext Twin() {
        auto *credentials = reinterpret_cast<KvSSPCredentials *>(handle_.dwUpper);
        KvSSPContext *twin = KvCreateSecurityContext(credentials, FALSE, nullptr, TRUE);
        if (twin == nullptr) return nullptr;
        KvDeleteKvSSPSession(twin->session);
        writer_->session->references.fetch_add(1);
        twin->session = writer_->session;
        std::memcpy(twin->clientRandom, writer_->clientRandom, 32);
        std::memcpy(twin->serverRandom, writer_->serverRandom, 32);
        OwnedContext owned(twin);
        if (ssl3_setup_key_block(twin) != SEC_E_OK || ssl3_change_cipher_state(twin, TRUE) != SEC_E_OK) return nullptr;
        return owned;
    }

    CredHandle handle_{};
    KvSSPContext *writer_ = nullptr;
    KvSSPContext *reader_ = nullptr;
};

TEST_F(CbcRecords, WrittenRecordsReadBackAndAlteredOnesFailAlike) {
    // The writer's records, one of them of whole blocks and one empty, read back in order.
    for (size_t size : {100u, 32u, 0u}) {
        SCOPED_TRACE(size);
        Bytes plain(size);
        for (size_t i = 0; i < size; ++i) plain[i] = static_cast<unsigned char>(i * 7);
        Bytes record(5 + 16 + size + 20 + 16);
        record[0] = 23;
        record[1] = 3;
        record[2] = 3;
        if (size != 0) std::memcpy(record.data() + 21, plain.data(), size);
        DWORD trailer = 0;
        ASSERT_EQ(ProtectParts(writer_, record.data(), record.data() + 21, static_cast<DWORD>(size),
                               record.data() + 21 + size, &trailer),
                  SEC_E_OK);
        EXPECT_EQ((16 + size + trailer) % 16, 0u);
        record.resize(21 + size + trailer);
        EXPECT_EQ(size_t(record[3] << 8 | record[4]), record.size() - 5);
        Bytes back;
        ASSERT_EQ(Read(record, false, &back), SEC_E_OK);
        EXPECT_EQ(back, plain);
    }
    // OpenSSL's record under the same keys reads; a wrong padding byte and a wrong MAC give one status.
    const Bytes plain(50, 0x5A);
    Bytes back;
    ASSERT_EQ(Read(Independent(plain, false, false), false, &back), SEC_E_OK);
    EXPECT_EQ(back, plain);
    for (bool handshake : {false, true}) {
        const SECURITY_STATUS expected = handshake ? SEC_E_DECRYPT_FAILURE : SEC_E_MESSAGE_ALTERED;
        EXPECT_EQ(Read(Independent(plain, false, true), handshake), expected) << "padding";
        EXPECT_EQ(Read(Independent(plain, true, false), handshake), expected) << "MAC";
    }
    // The failures left the sequence where it was: the next good record still reads.
    ASSERT_EQ(Read(Independent(plain, false, false), false, &back), SEC_E_OK);
}

// The message entries on the same pair: stream sizes, an alert sent with the record-type flag, one and a half
// records, buffer refusals, and the close_notify that ends the reader.
TEST_F(CbcRecords, MessagesThroughTheStreamLayout) {
    CtxtHandle handle;
    IssueContextHandle(writer_, &handle);
    SecPkgContext_StreamSizes sizes{};
    ASSERT_EQ(ssp_testing::Table()->QueryContextAttributesA(&handle, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
    EXPECT_EQ(sizes.cbHeader, 21u);
    EXPECT_EQ(sizes.cbTrailer, 36u);
    EXPECT_EQ(sizes.cbMaximumMessage, 0x4000u);
    EXPECT_EQ(sizes.cBuffers, 4u);
    EXPECT_EQ(sizes.cbBlockSize, 16u);
    UnregisterContextHandle(writer_);

    // Encrypts data of a type into a whole record.
    auto encrypt = [&](Bytes data, unsigned long flags, SECURITY_STATUS *status) {
        Bytes header(21), trailer(36);
        SecBuffer buffers[4] = {{21, SECBUFFER_STREAM_HEADER, header.data()},
                                {static_cast<unsigned long>(data.size()), SECBUFFER_DATA | flags, data.data()},
                                {36, SECBUFFER_STREAM_TRAILER, trailer.data()},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        *status = tls_encrypt_message(writer_, 0, &message);
        Bytes record(header.begin(), header.begin() + static_cast<long>(buffers[0].cbBuffer));
        record.insert(record.end(), data.begin(), data.end());
        record.insert(record.end(), trailer.begin(), trailer.begin() + static_cast<long>(buffers[2].cbBuffer));
        return record;
    };
    SECURITY_STATUS status;
    encrypt(Bytes(16385), 0, &status);
    EXPECT_EQ(status, SEC_E_ILLEGAL_MESSAGE) << "16385 data bytes";
    {
        Bytes header(5), data(10), trailer(36);
        SecBuffer buffers[4] = {{5, SECBUFFER_STREAM_HEADER, header.data()},
                                {10, SECBUFFER_DATA, data.data()},
                                {36, SECBUFFER_STREAM_TRAILER, trailer.data()},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        EXPECT_EQ(tls_encrypt_message(writer_, 0, &message), SEC_E_ILLEGAL_MESSAGE) << "no room for the IV";
    }
    const Bytes first = encrypt(Bytes(100, 1), 0, &status);
    ASSERT_EQ(status, SEC_E_OK);
    const Bytes second = encrypt(Bytes(40, 2), 0, &status);
    ASSERT_EQ(status, SEC_E_OK);
    const Bytes alert = encrypt(Bytes{1, 0}, 0x40000000, &status);
    ASSERT_EQ(status, SEC_E_OK);
    EXPECT_EQ(alert[0], 21) << "an alert record";

    Bytes input = first;
    input.insert(input.end(), second.begin(), second.begin() + 20);
    SecBuffer buffers[4] = {{static_cast<unsigned long>(input.size()), SECBUFFER_DATA, input.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    ASSERT_EQ(tls_decrypt_message(reader_, &message), SEC_E_OK);
    EXPECT_EQ(buffers[1].BufferType, static_cast<unsigned long>(SECBUFFER_DATA));
    EXPECT_EQ(Bytes(static_cast<BYTE *>(buffers[1].pvBuffer), static_cast<BYTE *>(buffers[1].pvBuffer) + 100),
              Bytes(100, 1));
    EXPECT_EQ(buffers[3].BufferType, static_cast<unsigned long>(SECBUFFER_EXTRA));
    EXPECT_EQ(buffers[3].cbBuffer, 20u);

    // The rest of the second record is missing: four bytes give a count of one.
    Bytes four(second.begin(), second.begin() + 4);
    SecBuffer partial[4] = {{4, SECBUFFER_DATA, four.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc partialMessage{SECBUFFER_VERSION, 4, partial};
    EXPECT_EQ(tls_decrypt_message(reader_, &partialMessage), SEC_E_INCOMPLETE_MESSAGE);
    EXPECT_EQ(partial[0].BufferType, static_cast<unsigned long>(SECBUFFER_MISSING));
    EXPECT_EQ(partial[0].cbBuffer, 1u);

    for (const Bytes *record : {&second, &alert}) {
        Bytes copy = *record;
        SecBuffer next[4] = {{static_cast<unsigned long>(copy.size()), SECBUFFER_DATA, copy.data()},
                             {0, SECBUFFER_EMPTY, nullptr},
                             {0, SECBUFFER_EMPTY, nullptr},
                             {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc nextMessage{SECBUFFER_VERSION, 4, next};
        EXPECT_EQ(tls_decrypt_message(reader_, &nextMessage), record == &alert ? SEC_I_CONTEXT_EXPIRED : SEC_E_OK);
    }
    Bytes after = second;
    SecBuffer closed[4] = {{static_cast<unsigned long>(after.size()), SECBUFFER_DATA, after.data()},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc closedMessage{SECBUFFER_VERSION, 4, closed};
    EXPECT_EQ(tls_decrypt_message(reader_, &closedMessage), SEC_E_CONTEXT_EXPIRED);
}

// The token layout: data followed by token is the record; the reader gets the plaintext back in the data
// buffer, and a token too short for the IV and padding is refused.
TEST_F(CbcRecords, TheTokenLayoutCarriesWholeRecords) {
    Bytes data(100, 0x33), token(21 + 36);
    SecBuffer buffers[4] = {{0, SECBUFFER_EMPTY | SECBUFFER_READONLY, nullptr},
                            {100, SECBUFFER_DATA, data.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {static_cast<unsigned long>(token.size()), SECBUFFER_TOKEN, token.data()}};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    ASSERT_EQ(tls_encrypt_message(writer_, 0, &message), SEC_E_OK);
    EXPECT_EQ(buffers[1].cbBuffer, 100u) << "the data buffer keeps its length";
    Bytes record = data;
    record.insert(record.end(), token.begin(), token.begin() + static_cast<long>(buffers[3].cbBuffer));
    EXPECT_EQ(size_t(record[3] << 8 | record[4]), record.size() - 5);
    SecBuffer in[4] = {{0, SECBUFFER_EMPTY, nullptr},
                       {100, SECBUFFER_DATA, data.data()},
                       {0, SECBUFFER_EMPTY, nullptr},
                       {buffers[3].cbBuffer, SECBUFFER_TOKEN, token.data()}};
    SecBufferDesc incoming{SECBUFFER_VERSION, 4, in};
    ASSERT_EQ(tls_decrypt_message(reader_, &incoming), SEC_E_OK);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<long>(in[1].cbBuffer)), Bytes(100, 0x33));
    EXPECT_EQ(in[3].cbBuffer, 20u) << "the MAC";

    Bytes small(20 + 5);
    buffers[1] = {100, SECBUFFER_DATA, data.data()};
    buffers[3] = {static_cast<unsigned long>(small.size()), SECBUFFER_TOKEN, small.data()};
    EXPECT_EQ(tls_encrypt_message(writer_, 0, &message), SEC_E_ILLEGAL_MESSAGE);
}

// The writer's records through the stream layout and its twin's through the token layout, for lengths below,
// at and above the header's: data followed by token is the stream layout's record byte for byte (a CBC record
// at TLS 1.2 draws its IV at random, so there only the reader's check holds), and the reader reads it back.
void ExpectTokenRecordsLikeStreamRecords(KvSSPContext *writer, KvSSPContext *twin, KvSSPContext *reader) {
    ASSERT_NE(twin, nullptr);
    const CipherSuite *suite = writer->writeSuite;
    const bool cbc = suite->blockRecords != 0;
    const DWORD headerLength = 5 + (cbc ? suite->ivSize : 0), trailerRoom = suite->macSize + 2 * suite->blockSize;
    for (const DWORD size : {0u, 1u, headerLength - 1, headerLength, headerLength + 1, 1001u, 16384u}) {
        SCOPED_TRACE(size);
        Bytes plain(size);
        for (DWORD i = 0; i < size; ++i) plain[i] = static_cast<unsigned char>(i * 31 + 7);
        Bytes header(headerLength), data = plain, trailer(trailerRoom);
        SecBuffer stream[4] = {{headerLength, SECBUFFER_STREAM_HEADER, header.data()},
                               {size, SECBUFFER_DATA, data.data()},
                               {trailerRoom, SECBUFFER_STREAM_TRAILER, trailer.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc streamMessage{SECBUFFER_VERSION, 4, stream};
        ASSERT_EQ(tls_encrypt_message(writer, 0, &streamMessage), SEC_E_OK);
        Bytes expected(header.begin(), header.begin() + stream[0].cbBuffer);
        expected.insert(expected.end(), data.begin(), data.end());
        expected.insert(expected.end(), trailer.begin(), trailer.begin() + stream[2].cbBuffer);

        Bytes tokenData = plain, token(headerLength + trailerRoom + 3, 0xEE);
        SecBuffer tokenBuffers[4] = {{0, SECBUFFER_EMPTY | SECBUFFER_READONLY, nullptr},
                                     {size, SECBUFFER_DATA, tokenData.data()},
                                     {0, SECBUFFER_EMPTY, nullptr},
                                     {static_cast<unsigned long>(token.size()), SECBUFFER_TOKEN, token.data()}};
        SecBufferDesc tokenMessage{SECBUFFER_VERSION, 4, tokenBuffers};
        ASSERT_EQ(tls_encrypt_message(twin, 0, &tokenMessage), SEC_E_OK);
        EXPECT_EQ(tokenBuffers[1].cbBuffer, size);
        Bytes record = tokenData;
        record.insert(record.end(), token.begin(), token.begin() + tokenBuffers[3].cbBuffer);
        ASSERT_EQ(record.size(), expected.size());
        if (!cbc) {
            EXPECT_EQ(zt::testing::ToHex(record), zt::testing::ToHex(expected));
        }
        DWORD length = static_cast<DWORD>(record.size() - 5), offset = 0;
        ASSERT_EQ(UnprotectRecord(reader, record.data(), record.data() + 5, &length, &offset, false), SEC_E_OK);
        EXPECT_EQ(Bytes(record.begin() + 5 + offset, record.begin() + 5 + offset + length), plain);
    }
}

TEST_F(CbcRecords, TheTokenLayoutWritesTheStreamLayoutsRecords) {
    ExpectTokenRecordsLikeStreamRecords(writer_, Twin().get(), reader_);
}

// GOST 28147-89 records in the provider's packet call, and in a MAC and a cipher call each at 0x305.
class Gost89Records : public CbcRecords {
protected:
    WORD SuiteId() const override { return 0xFF85; }
};
class OlderProviderRecords : public CbcRecords {
protected:
    WORD SuiteId() const override { return 0x0081; }
    void SetUp() override {
        SetProviderVersionOverride(0x305);
        CbcRecords::SetUp();
        SetProviderVersionOverride(0);
    }
};

TEST_F(Gost89Records, TheTokenLayoutWritesTheStreamLayoutsRecords) {
    ExpectTokenRecordsLikeStreamRecords(writer_, Twin().get(), reader_);
}

TEST_F(OlderProviderRecords, TheTokenLayoutWritesTheStreamLayoutsRecords) {
    ASSERT_EQ(writer_->writeCredentials->providerVersion, 0x305u);
    ExpectTokenRecordsLikeStreamRecords(writer_, Twin().get(), reader_);
}

}  // namespace

// ---- The key tree of the CTR_OMAC suites --------------------------------------------------------------------

// HMAC (RFC 2104) over the engine's GOST R 34.11-2012 256-bit digest.
Bytes PeerHmac256(Bytes key, const Bytes &message) {
    using zt::gost::testing::PeerDigest;
    if (key.size() > 64) {
        PeerDigest digest("md_gost12_256");
        digest.Update(key.data(), key.size());
        key = digest.Value();
    }
    key.resize(64, 0);
    Bytes pad(64);
    for (size_t i = 0; i < 64; ++i) pad[i] = key[i] ^ 0x36;
    PeerDigest inner("md_gost12_256");
    inner.Update(pad.data(), 64);
    inner.Update(message.data(), message.size());
    const Bytes innerValue = inner.Value();
    for (size_t i = 0; i < 64; ++i) pad[i] = key[i] ^ 0x5C;
    PeerDigest outer("md_gost12_256");
    outer.Update(pad.data(), 64);
    outer.Update(innerValue.data(), innerValue.size());
    return outer.Value();
}

// KDF_TREE_GOSTR3411_2012_256 with a one-byte counter (RFC 7836 4.5): blocks HMAC(K, i | label | 00 | seed | L).
Bytes PeerKdfTree(const Bytes &key, const Bytes &label, const Bytes &seed, size_t length) {
    Bytes out;
    const size_t bits = length * 8;
    for (unsigned char i = 1; out.size() < length; ++i) {
        Bytes message = {i};
        message.insert(message.end(), label.begin(), label.end());
        message.push_back(0);
        message.insert(message.end(), seed.begin(), seed.end());
        if (bits > 255) message.push_back(static_cast<unsigned char>(bits >> 8));
        message.push_back(static_cast<unsigned char>(bits));
        const Bytes block = PeerHmac256(key, message);
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

Bytes BigEndian(uint64_t value, size_t length) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[length - 1 - i] = static_cast<unsigned char>(value >> (8 * i));
    return out;
}

// TLSTREE of RFC 9189 with its published masks.
Bytes PeerTlsTree(Bytes key, uint64_t sequence, WORD suite) {
    static const uint64_t kKuznyechik[3] = {0xFFFFFFFF00000000ull, 0xFFFFFFFFFFF80000ull, 0xFFFFFFFFFFFFFFC0ull};
    static const uint64_t kMagma[3] = {0xFFFFFFC000000000ull, 0xFFFFFFFFFE000000ull, 0xFFFFFFFFFFFFF000ull};
    const uint64_t *masks = suite == 0xC100 ? kKuznyechik : kMagma;
    for (int level = 0; level < 3; ++level) {
        const std::string label = "level" + std::to_string(level + 1);
        key = PeerKdfTree(key, Bytes(label.begin(), label.end()), BigEndian(sequence & masks[level], 8), 32);
    }
    return key;
}

TEST(KeyTreePeer, ReproducesTheKdfTreeVectors) {
    ZT_NEED_GOST_ENGINE();
    for (const auto &v : zt::testing::VectorsOf("kdf.vec", "KDF-TREE-GOSTR3411-2012-256")) {
        if (v.Text("R") != "1") continue;
        EXPECT_EQ(PeerKdfTree(v.Hex("Key"), v.Hex("Label"), v.Hex("Seed"), std::stoul(v.Text("Len"))), v.Hex("Out"));
    }
}

// A writer of the client's records on a session of a CTR_OMAC suite and a reader of them.
class KuznyechikTree : public CbcRecords {
protected:
    WORD SuiteId() const override { return 0xC100; }
};
class MagmaTree : public CbcRecords {
protected:
    WORD SuiteId() const override { return 0xC101; }
};

// At each sequence number (reached through the hook, then one record further so that the renewal rule runs) the
// work keys equal TLSTREE of the key block's keys, the record decrypts with the engine's CTR under the base IV
// plus the sequence number, its MAC is the engine's OMAC, and the reader reads it back.
void ExpectTreeRecords(KvSSPContext *writer, KvSSPContext *reader, WORD suite, const std::vector<uint64_t> &numbers) {
    const bool kuznyechik = suite == 0xC100;
    const DWORD macSize = kuznyechik ? 16 : 8, ivSize = kuznyechik ? 8 : 4;
    const Bytes rootKey = ValueBehind(writer->aeadKeys[2]), rootMacKey = ValueBehind(writer->aeadKeys[3]);
    ASSERT_EQ(rootKey.size(), 32u);
    Bytes baseIv(16);
    DWORD ivLength = 16;
    ASSERT_TRUE(SSPKvGetKeyParam(writer->writeCredentials, writer->aeadKeys[2], KP_IV_EX, baseIv.data(), &ivLength, 0));
    ASSERT_EQ(ivLength, ivSize);
    uint64_t base = 0;
    for (DWORD i = 0; i < ivSize; ++i) base = base << 8 | baseIv[i];
    const uint64_t ivMask = kuznyechik ? ~0ull : 0xFFFFFFFFull;
    for (const uint64_t target : numbers) {
        const uint64_t first = target == 0 ? 0 : target - 1;
        SetRecordSequence(writer, TRUE, first);
        SetRecordSequence(reader, FALSE, first);
        for (uint64_t seq = first; seq <= target; ++seq) {
            SCOPED_TRACE(::testing::Message() << "record " << seq);
            Bytes plain(100 + seq % 7);
            for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 13 + seq);
            Bytes record = {23, 3, 3, 0, 0};
            record.insert(record.end(), plain.begin(), plain.end());
            record.resize(record.size() + macSize);
            DWORD trailer = 0;
            ASSERT_EQ(ProtectParts(writer, record.data(), record.data() + 5, static_cast<DWORD>(plain.size()),
                                   record.data() + 5 + plain.size(), &trailer),
                      SEC_E_OK);
            ASSERT_EQ(trailer, macSize);
            const Bytes workKey = ValueBehind(writer->writeKey), workMacKey = ValueBehind(writer->writeMacKey);
            EXPECT_EQ(zt::testing::ToHex(workKey), zt::testing::ToHex(PeerTlsTree(rootKey, seq, suite)));
            EXPECT_EQ(zt::testing::ToHex(workMacKey), zt::testing::ToHex(PeerTlsTree(rootMacKey, seq, suite)));
            Bytes iv = BigEndian((base + seq) & ivMask, ivSize);
            iv.resize(16, 0);
            Bytes body(record.begin() + 5, record.end());
            zt::gost::testing::PeerCipher(kuznyechik ? "kuznyechik-ctr" : "magma-ctr", workKey, iv)
                .Update(body.data(), body.size());
            EXPECT_EQ(Bytes(body.begin(), body.begin() + static_cast<long>(plain.size())), plain);
            zt::gost::testing::PeerDigest mac(kuznyechik ? "kuznyechik-mac" : "magma-mac", workMacKey);
            Bytes macInput = BigEndian(seq, 8);
            macInput.insert(macInput.end(), {23, 3, 3, static_cast<unsigned char>(plain.size() >> 8),
                                             static_cast<unsigned char>(plain.size())});
            macInput.insert(macInput.end(), plain.begin(), plain.end());
            mac.Update(macInput.data(), macInput.size());
            Bytes expected = mac.Value();
            expected.resize(macSize);
            EXPECT_EQ(zt::testing::ToHex(Bytes(body.begin() + static_cast<long>(plain.size()), body.end())),
                      zt::testing::ToHex(expected));
            DWORD length = static_cast<DWORD>(record.size() - 5), offset = 0;
            ASSERT_EQ(UnprotectRecord(reader, record.data(), record.data() + 5, &length, &offset, false), SEC_E_OK);
            EXPECT_EQ(Bytes(record.begin() + 5, record.begin() + 5 + length), plain);
        }
    }
}

const std::vector<uint64_t> kTreeNumbers = {0,          1,          63,        64, 4095, 4096, 1ull << 19, (1ull << 25),
                                            1ull << 32, 1ull << 34, 1ull << 38};

TEST_F(KuznyechikTree, WorkKeysIvsAndRecordsFollowTheTree) {
    ZT_NEED_GOST_ENGINE();
    ExpectTreeRecords(writer_, reader_, 0xC100, kTreeNumbers);
}

TEST_F(KuznyechikTree, TheTokenLayoutWritesTheStreamLayoutsRecords) {
    ExpectTokenRecordsLikeStreamRecords(writer_, Twin().get(), reader_);
}

TEST_F(MagmaTree, TheTokenLayoutWritesTheStreamLayoutsRecords) {
    ExpectTokenRecordsLikeStreamRecords(writer_, Twin().get(), reader_);
}

TEST_F(MagmaTree, WorkKeysIvsAndRecordsFollowTheTree) {
    ZT_NEED_GOST_ENGINE();
    ExpectTreeRecords(writer_, reader_, 0xC101, kTreeNumbers);
}

// Twenty records of mixed lengths in one EncryptMessage, across a work key's change, are the records that one call
// each makes; DecryptMessage with room for sixteen reads them all back. Then one of them altered: the records
// before it come back, it and those after it are handed back as extra bytes as they came, and the next call
// fails on it as a call per record does, withholding its plaintext and leaving the sequence number at it.
void ExpectRecordsSideBySide(KvSSPContext *writer, KvSSPContext *twin, KvSSPContext *reader, uint64_t start) {
    ASSERT_NE(twin, nullptr);
    const std::vector<DWORD> lengths = {16384, 0,  1,     17, 16384, 5000, 16, 15,   300, 16384,
                                        2,     33, 16383, 64, 9,     100,  7,  4096, 1,   16384};
    const DWORD mac = writer->writeSuite->macSize;
    for (KvSSPContext *c : {writer, twin}) SetRecordSequence(c, TRUE, start);
    SetRecordSequence(reader, FALSE, start);
    std::vector<Bytes> plain, records, single;
    std::vector<SecBuffer> sets;
    for (size_t i = 0; i < lengths.size(); ++i) {
        plain.emplace_back(lengths[i]);
        RAND_bytes(plain[i].data(), static_cast<int>(plain[i].size()));
        records.emplace_back(5 + lengths[i] + mac);
        std::copy(plain[i].begin(), plain[i].end(), records[i].begin() + 5);
    }
    single = records;
    for (Bytes &r : records)
        sets.insert(sets.end(), {{5, SECBUFFER_STREAM_HEADER, r.data()},
                                 {static_cast<unsigned long>(r.size() - 5 - mac), SECBUFFER_DATA, r.data() + 5},
                                 {mac, SECBUFFER_STREAM_TRAILER, r.data() + r.size() - mac}});
    sets.push_back({0, SECBUFFER_EMPTY, nullptr});
    // A bad set among them (a data buffer one byte too long) changes nothing.
    sets[3 * 7 + 1].cbBuffer = 16385;
    SecBufferDesc message{SECBUFFER_VERSION, static_cast<unsigned long>(sets.size()), sets.data()};
    ASSERT_EQ(tls_encrypt_message(writer, 0, &message), SEC_E_ILLEGAL_MESSAGE);
    EXPECT_EQ(Bytes(writer->writeSequence, writer->writeSequence + 8), BigEndian(start, 8));
    EXPECT_EQ(Bytes(records[0].begin(), records[0].begin() + 5), Bytes(5, 0));
    sets[3 * 7 + 1].cbBuffer = lengths[7];
    ASSERT_EQ(tls_encrypt_message(writer, 0, &message), SEC_E_OK);
    Bytes wire;
    for (size_t i = 0; i < lengths.size(); ++i) {
        SecBuffer one[4] = {{5, SECBUFFER_STREAM_HEADER, single[i].data()},
                            {lengths[i], SECBUFFER_DATA, single[i].data() + 5},
                            {mac, SECBUFFER_STREAM_TRAILER, single[i].data() + 5 + lengths[i]},
                            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc alone{SECBUFFER_VERSION, 4, one};
        ASSERT_EQ(tls_encrypt_message(twin, 0, &alone), SEC_E_OK);
        EXPECT_EQ(sets[3 * i].cbBuffer + sets[3 * i + 1].cbBuffer + sets[3 * i + 2].cbBuffer, records[i].size());
        EXPECT_EQ(zt::testing::ToHex(records[i]), zt::testing::ToHex(single[i])) << "record " << i;
        wire.insert(wire.end(), records[i].begin(), records[i].end());
    }
    // Reads until the input is used up: the plaintexts in order, each call's record count, the last status.
    auto readAll = [&](Bytes input, std::vector<Bytes> *out, std::vector<size_t> *perCall) {
        for (;;) {
            std::vector<SecBuffer> room(3 * 16 + 1, SecBuffer{0, SECBUFFER_EMPTY, nullptr});
            room[0] = {static_cast<unsigned long>(input.size()), SECBUFFER_DATA, input.data()};
            SecBufferDesc in{SECBUFFER_VERSION, static_cast<unsigned long>(room.size()), room.data()};
            const SECURITY_STATUS status = tls_decrypt_message(reader, &in);
            if (status != SEC_E_OK) return status;
            Bytes extra;
            size_t count = 0;
            for (const SecBuffer &b : room) {
                const auto *p = static_cast<const BYTE *>(b.pvBuffer);
                if (b.BufferType == SECBUFFER_DATA) out->emplace_back(p, p + b.cbBuffer), ++count;
                if (b.BufferType == SECBUFFER_EXTRA) extra.assign(p, p + b.cbBuffer);
            }
            perCall->push_back(count);
            if (extra.empty()) return status;
            input = extra;
        }
    };
    std::vector<Bytes> back;
    std::vector<size_t> perCall;
    ASSERT_EQ(readAll(wire, &back, &perCall), SEC_E_OK);
    EXPECT_EQ(back, plain);
    const size_t window = reader->readSuite->id == 0xC100 ? 64 : 4096;
    EXPECT_EQ(perCall.front(), window - start % window) << "the first call stops at the work key's change";

    SetRecordSequence(reader, FALSE, start);
    const size_t bad = perCall.front() + 2;
    size_t at = 0;
    for (size_t i = 0; i < bad; ++i) at += records[i].size();
    wire[at + records[bad].size() - 1] ^= 1;
    back.clear();
    perCall.clear();
    EXPECT_EQ(readAll(wire, &back, &perCall), SEC_E_MESSAGE_ALTERED);
    EXPECT_EQ(back, std::vector<Bytes>(plain.begin(), plain.begin() + static_cast<long>(bad)));
    EXPECT_EQ(Bytes(reader->readSequence, reader->readSequence + 8), BigEndian(start + bad, 8));
}

TEST_F(KuznyechikTree, SeveralRecordsInOneCallAreTheRecordsOfOneCallEach) {
    ExpectRecordsSideBySide(writer_, Twin().get(), reader_, 60);
}

TEST_F(MagmaTree, SeveralRecordsInOneCallAreTheRecordsOfOneCallEach) {
    ExpectRecordsSideBySide(writer_, Twin().get(), reader_, 4090);
}

// Records 0 to 63 of 0xC100 share a work key and 64 has a new one; Magma's changes at 4096, and its first level
// at 2^38 (not 2^34).
TEST_F(KuznyechikTree, WorkKeysChangeOnTheirMasks) {
    const struct {
        WORD suite;
        int level;
        uint64_t mask;
    } masks[] = {{0xC100, 1, 0xFFFFFFFF00000000ull},
                 {0xC100, 3, 0xFFFFFFFFFFFFFFC0ull},
                 {0xC101, 1, 0xFFFFFFC000000000ull},
                 {0xC101, 2, 0xFFFFFFFFFE000000ull},
                 {0xC101, 3, 0xFFFFFFFFFFFFF000ull}};
    for (const auto &m : masks) EXPECT_EQ(KeyTreeMask(m.suite, m.level), m.mask) << m.suite << " " << m.level;
    HCRYPTKEY seen[65] = {};
    Bytes values[3];
    for (uint64_t seq = 0; seq <= 64; ++seq) {
        Bytes record(5 + 10 + 16);
        record[0] = 23;
        DWORD trailer = 0;
        ASSERT_EQ(ProtectParts(writer_, record.data(), record.data() + 5, 10, record.data() + 15, &trailer), SEC_E_OK);
        seen[seq] = writer_->writeKey;
        if (seq == 0) values[0] = ValueBehind(writer_->writeKey);
        if (seq == 63) values[1] = ValueBehind(writer_->writeKey);
        if (seq == 64) values[2] = ValueBehind(writer_->writeKey);
    }
    EXPECT_EQ(values[0], values[1]);
    EXPECT_NE(values[1], values[2]);
    for (uint64_t seq = 1; seq <= 63; ++seq) EXPECT_EQ(seen[seq], seen[0]) << "no derivation within a work key's span";
}

// A self-signed certificate of the key under the name given, signed with the digest given; empty on failure.
Bytes SelfSignedDer(EVP_PKEY *key, const char *name, const EVP_MD *digest) {
    X509 *certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(name), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_set_pubkey(certificate, key);
    unsigned char *der = nullptr;
    int length = 0;
    if (X509_sign(certificate, key, digest) > 0) length = i2d_X509(certificate, &der);
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    X509_free(certificate);
    return out;
}

// A certificate with a P-256 key (self-signed, made here): no GOST agreement can use it.
Bytes P256Certificate() {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    Bytes out = SelfSignedDer(key, "p256", EVP_sha256());
    EVP_PKEY_free(key);
    return out;
}

TEST_F(KuznyechikTree, AServerKeyOfAnotherKindIsAnAlgorithmMismatch) {
    const Bytes der = P256Certificate();
    ASSERT_FALSE(der.empty());
    KvSSPSession *session = writer_->session;
    session->peerCertificate =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(session->peerCertificate, nullptr);
    EXPECT_EQ(send_client_key_exchange_gr3412(writer_), SEC_E_ALGORITHM_MISMATCH);
}

// A self-signed certificate on a key the GOST engine made (its private half stays with the engine), for the
// ClientKeyExchange tests below.
struct SvServerKey {
    EVP_PKEY *key = nullptr;
    Bytes der;
    SvServerKey(const char *algorithm, const char *paramsetOid, int digestNid) {
        ENGINE *engine = zt::gost::testing::GostEngine();
        EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_id(OBJ_sn2nid(algorithm), engine);
        if (pc == nullptr || EVP_PKEY_keygen_init(pc) != 1 || EVP_PKEY_CTX_ctrl_str(pc, "paramset", paramsetOid) <= 0 ||
            EVP_PKEY_keygen(pc, &key) != 1)
            key = nullptr;
        EVP_PKEY_CTX_free(pc);
        if (key != nullptr) der = SelfSignedDer(key, "sv server", ENGINE_get_digest(engine, digestNid));
    }
    ~SvServerKey() { EVP_PKEY_free(key); }
};

// The engine's key agreement of the server's key with the client's ephemeral key under the whole 32-byte SV
// (the KEG of the GR 34.12 suites): the export MAC key and then the export cipher key.
Bytes SvEngineKeg(EVP_PKEY *server, EVP_PKEY *ephemeral, const Bytes &sv) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(server, zt::gost::testing::GostEngine());
    Bytes out(64);
    size_t length = out.size();
    Bytes ukm(sv.begin(), sv.begin() + 32);
    const bool ok = c != nullptr && EVP_PKEY_derive_init(c) > 0 && EVP_PKEY_derive_set_peer(c, ephemeral) > 0 &&
                    EVP_PKEY_CTX_ctrl(c, -1, -1, EVP_PKEY_CTRL_SET_IV, 32, ukm.data()) > 0 &&
                    EVP_PKEY_derive(c, out.data(), &length) > 0;
    EVP_PKEY_CTX_free(c);
    out.resize(ok ? length : 0);
    return out;
}

// The same KEG computed here: VKO (the engine's Streebog over X | Y, least significant bytes first, of
// cofactor x UKM x d x Q, with OpenSSL's curve arithmetic) under UKM = SV[0..15] read as a big-endian number, 1
// when it is zero; for a 256-bit key followed by KDF_TREE with the label "kdf tree" and the seed SV[16..23].
// (For that zero case the engine takes 2^120, so it is no reference there.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Bytes SvOwnKeg(EVP_PKEY *server, EVP_PKEY *ephemeral, const Bytes &sv) {
    const auto *own = static_cast<const EC_KEY *>(EVP_PKEY_get0(server));
    const auto *peer = static_cast<const EC_KEY *>(EVP_PKEY_get0(ephemeral));
    if (own == nullptr || peer == nullptr) return {};
    const EC_GROUP *group = EC_KEY_get0_group(own);
    const size_t half = EVP_PKEY_get_bits(server) / 8;
    BN_CTX *bn = BN_CTX_new();
    BIGNUM *order = BN_new(), *cofactor = BN_new(), *scalar = BN_new(), *x = BN_new(), *y = BN_new();
    BIGNUM *ukm = BN_bin2bn(sv.data(), 16, nullptr);
    if (BN_is_zero(ukm)) BN_one(ukm);
    EC_POINT *point = EC_POINT_new(group);
    Bytes xy(2 * half);
    const bool ok = EC_GROUP_get_order(group, order, bn) && EC_GROUP_get_cofactor(group, cofactor, bn) &&
                    BN_mod_mul(scalar, EC_KEY_get0_private_key(own), ukm, order, bn) &&
                    BN_mul(scalar, scalar, cofactor, bn) &&
                    EC_POINT_mul(group, point, nullptr, EC_KEY_get0_public_key(peer), scalar, bn) &&
                    EC_POINT_get_affine_coordinates(group, point, x, y, bn) &&
                    BN_bn2lebinpad(x, xy.data(), static_cast<int>(half)) > 0 &&
                    BN_bn2lebinpad(y, xy.data() + half, static_cast<int>(half)) > 0;
    EC_POINT_free(point);
    for (BIGNUM *n : {order, cofactor, scalar, x, y, ukm}) BN_free(n);
    BN_CTX_free(bn);
    if (!ok) return {};
    zt::gost::testing::PeerDigest digest(half == 64 ? "md_gost12_512" : "md_gost12_256");
    digest.Update(xy.data(), xy.size());
    const Bytes agreed = digest.Value();
    if (half == 64) return agreed;
    const std::string label = "kdf tree";
    return PeerKdfTree(agreed, Bytes(label.begin(), label.end()), Bytes(sv.begin() + 16, sv.begin() + 24), 64);
}
#pragma GCC diagnostic pop

// The ClientKeyExchange under a given SV, read back as the server would: the KEK from the KEG of its key and our
// ephemeral key (computed here, and for an SV of that kind by the engine), PSEXP deciphered with the engine's CTR
// under the IV from SV and checked with its OMAC over IV | premaster (KExp15). A 512-bit key takes the agreement
// itself, a 256-bit one the KDF_TREE step; an SV whose first 16 bytes are zero takes UKM 1; 0xC100 takes 8 IV
// bytes, 0xC101 4.
void ExpectExchangeUnderSv(KvSSPContext *writer, WORD suite) {
    SvServerKey keys[] = {{"gost2012_256", "1.2.643.7.1.2.1.1.1", NID_id_GostR3411_2012_256},
                          {"gost2012_512", "1.2.643.7.1.2.1.2.1", NID_id_GostR3411_2012_512}};
    const bool kuznyechik = suite == 0xC100;
    const size_t ivSize = kuznyechik ? 8 : 4, blockSize = kuznyechik ? 16 : 8;
    Bytes random(32);
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(0xA5 ^ (i * 29));
    Bytes zeroUkm = random;
    std::fill(zeroUkm.begin(), zeroUkm.begin() + 16, 0);
    for (SvServerKey &server : keys) {
        ASSERT_NE(server.key, nullptr);
        ASSERT_FALSE(server.der.empty());
        KvSSPSession *session = writer->session;
        if (session->peerCertificate != nullptr) CertFreeCertificateContext(session->peerCertificate);
        session->peerCertificate =
            CertCreateCertificateContext(X509_ASN_ENCODING, server.der.data(), static_cast<DWORD>(server.der.size()));
        ASSERT_NE(session->peerCertificate, nullptr);
        for (const Bytes *svAt : {&random, &zeroUkm}) {
            const Bytes &sv = *svAt;
            SCOPED_TRACE(::testing::Message()
                         << EVP_PKEY_get_bits(server.key) << "-bit key, SV " << zt::testing::ToHex(sv));
            RecordBuffer *out = FindRecordBuffer(writer->outgoing, kContentHandshake);
            ASSERT_NE(out, nullptr);
            out->length = 0;
            ASSERT_EQ(send_client_key_exchange_gr3412_sv(writer, sv.data()), SEC_E_OK) << std::hex << GetLastError();
            ASSERT_GT(out->length, 4u);
            ASSERT_EQ(out->data[0], 16);
            // GostR3410-GostR3412-KeyTransport: PSEXP, the ephemeral key, no UKM.
            const unsigned char *at = out->data + 4;
            ASN1_SEQUENCE_ANY *fields = d2i_ASN1_SEQUENCE_ANY(nullptr, &at, out->length - 4);
            ASSERT_NE(fields, nullptr);
            ASSERT_EQ(sk_ASN1_TYPE_num(fields), 2);
            const ASN1_TYPE *psexpField = sk_ASN1_TYPE_value(fields, 0), *spkiField = sk_ASN1_TYPE_value(fields, 1);
            ASSERT_EQ(psexpField->type, V_ASN1_OCTET_STRING);
            ASSERT_EQ(spkiField->type, V_ASN1_SEQUENCE);
            Bytes psexp(psexpField->value.octet_string->data,
                        psexpField->value.octet_string->data + psexpField->value.octet_string->length);
            const unsigned char *spki = spkiField->value.sequence->data;
            EVP_PKEY *ephemeral = d2i_PUBKEY(nullptr, &spki, spkiField->value.sequence->length);
            sk_ASN1_TYPE_pop_free(fields, ASN1_TYPE_free);
            ASSERT_NE(ephemeral, nullptr);
            EXPECT_EQ(EVP_PKEY_get_bits(ephemeral), EVP_PKEY_get_bits(server.key));
            const Bytes keg = SvOwnKeg(server.key, ephemeral, sv);
            ASSERT_EQ(keg.size(), 64u);
            if (svAt == &random) {
                EXPECT_EQ(zt::testing::ToHex(keg), zt::testing::ToHex(SvEngineKeg(server.key, ephemeral, sv)));
            }
            EVP_PKEY_free(ephemeral);
            const Bytes macKey(keg.begin(), keg.begin() + 32), cipherKey(keg.begin() + 32, keg.end());
            ASSERT_EQ(psexp.size(), 32 + blockSize);
            Bytes iv(sv.begin() + 24, sv.begin() + 24 + static_cast<long>(ivSize));
            Bytes counter = iv;
            counter.resize(blockSize, 0);
            zt::gost::testing::PeerCipher(kuznyechik ? "kuznyechik-ctr" : "magma-ctr", cipherKey, counter)
                .Update(psexp.data(), psexp.size());
            const Bytes premaster(psexp.begin(), psexp.begin() + 32);
            zt::gost::testing::PeerDigest mac(kuznyechik ? "kuznyechik-mac" : "magma-mac", macKey);
            mac.Update(iv.data(), iv.size());
            mac.Update(premaster.data(), premaster.size());
            Bytes expected = mac.Value();
            expected.resize(blockSize);
            EXPECT_EQ(zt::testing::ToHex(Bytes(psexp.begin() + 32, psexp.end())), zt::testing::ToHex(expected));
        }
    }
}

TEST_F(KuznyechikTree, TheExchangeUnderAGivenSvIsReadBackAsTheServerWould) {
    ZT_NEED_GOST_ENGINE();
    ExpectExchangeUnderSv(writer_, 0xC100);
}

TEST_F(MagmaTree, TheExchangeUnderAGivenSvIsReadBackAsTheServerWould) {
    ZT_NEED_GOST_ENGINE();
    ExpectExchangeUnderSv(writer_, 0xC101);
}

// A handshake buffer read in part moves the rest to its front: the bytes the move leaves past the new length
// are wiped there, since every later wipe of the buffer goes by that length.
TEST(RecordBuffers, APartialReadWipesTheTailItLeaves) {
    RecordBuffer buffer;
    buffer.contentType = kContentHandshake;
    const BYTE bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(AppendRecordBuffer(buffer, bytes, sizeof bytes));
    ConsumeRecordBuffer(buffer, 3);
    ASSERT_EQ(buffer.length, 5u);
    EXPECT_EQ(std::vector<BYTE>(buffer.data, buffer.data + sizeof bytes), (std::vector<BYTE>{4, 5, 6, 7, 8, 0, 0, 0}));
    ConsumeRecordBuffer(buffer, buffer.length);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 0u);
}
