// CBC record protection under a key block the provider derived: a record the writer protects reads back, and
// records made independently with OpenSSL under the same keys, one with a wrong padding byte and one with a
// wrong MAC, fail alike.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <zovivira/capi.h>

#include "handles.h"
#include "handshake.h"
#include "key_values.h"
#include "package.h"
#include "ssp_testing.h"
#include "sspkv.h"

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
        session->suite = Suite(0x002F);
        session->protocol = SP_PROT_TLS1_2_CLIENT;
        ASSERT_TRUE(SSPKvGenKey(credentials, CALG_TLS1_MASTER, CRYPT_EXPORTABLE, &session->premasterSecret))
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

}  // namespace
