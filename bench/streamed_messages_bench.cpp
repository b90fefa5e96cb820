// Streamed data, signed (GOST R 34.10-2012 256-bit, Streebog-256) and enveloped (Kuznyechik CTR-ACPKM, key
// transport to our key and to libcrypto's) messages of 100 MiB and 1 GiB in 64 KiB updates through the message
// functions: encoded into an output function that drops the pieces or writes them to a file, and decoded from
// such a file (the decrypt control given as soon as the header is there, the signature checked at the end);
// beside the provider's raw CryptHashData/CryptEncrypt/CryptDecrypt of the same bytes (in the same iteration;
// raw_over_ours is the ratio of the thread CPU times, 1 being raw speed) and libcrypto's streaming
// CMS_sign/CMS_encrypt (CMS_STREAM, i2d_CMS_bio_stream into a null BIO) and CMS_verify/CMS_decrypt of the same
// files (d2i_CMS_bio) with the GOST engine. The content is one 64 KiB block sent again and again, so no
// benchmark holds it whole; rss_before_MiB is the resident size when a benchmark starts and peak_MiB the
// process's peak after it (the peak only grows: ours run first, and each runs alone with --benchmark_filter).
// One iteration each.
#include <algorithm>
#include <ctime>
#include <cstring>
#include <memory>

#include "message_bench_keys.h"

namespace {

using namespace zt::bench::messages;

constexpr size_t kUpdate = size_t{64} << 10;
constexpr char kCipher[] = "1.2.643.7.1.1.5.2.1";
constexpr char kPeerCipher[] = "kuznyechik-ctr-acpkm";
enum Kind { kData, kSigned, kEnveloped };
const char *const kKindNames[] = {"data", "signed", "enveloped"};

// The thread's CPU seconds (system time included): the machine is shared, and a ratio of CPU times holds where
// one of wall-clock times drifts with the load.
double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
double Since(double start) { return CpuSeconds() - start; }

const std::vector<unsigned char> &Block() { return Content(kUpdate); }

// The folder of this run's message files, removed at exit.
const std::string &Folder() {
    static const std::string folder = [] {
        char made[] = "/tmp/zt-stream-bench-XXXXXX";
        if (mkdtemp(made) == nullptr) std::abort();
        static std::string kept = made;
        std::atexit([] { std::system(("rm -rf " + kept).c_str()); });
        return kept;
    }();
    return folder;
}

BOOL Discard(const void *, BYTE *, DWORD, BOOL) { return TRUE; }

BOOL ToFile(const void *argument, BYTE *data, DWORD n, BOOL) {
    return n == 0 || std::fwrite(data, 1, n, static_cast<std::FILE *>(const_cast<void *>(argument))) == n;
}

// libcrypto's certificate as a context of ours.
PCCERT_CONTEXT PeerCertificate() {
    static const PCCERT_CONTEXT context = ContextOf(ThePeerKey().certificate);
    return context;
}

// Our certificate as libcrypto's.
X509 *OurCertificateForPeer() {
    static X509 *const certificate = [] {
        const unsigned char *at = TheOurKey().certificate->pbCertEncoded;
        X509 *made = d2i_X509(nullptr, &at, TheOurKey().certificate->cbCertEncoded);
        if (made == nullptr) std::abort();
        return made;
    }();
    return certificate;
}

// Streams `size` bytes of the block through an encoder of the kind into the output function.
void Encode(Kind kind, size_t size, PFN_CMSG_STREAM_OUTPUT output, void *argument) {
    const OurKey &ours = TheOurKey();
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, output, argument};
    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = ours.certificate->pCertInfo;
    signer.hCryptProv = ours.provider;
    signer.dwKeySpec = AT_KEYEXCHANGE;
    signer.HashAlgorithm.pszObjId = const_cast<char *>("1.2.643.7.1.1.2.2");
    CMSG_SIGNED_ENCODE_INFO signedInfo{};
    signedInfo.cbSize = sizeof signedInfo;
    signedInfo.cSigners = 1;
    signedInfo.rgSigners = &signer;
    PCERT_INFO recipients[] = {ours.certificate->pCertInfo, PeerCertificate()->pCertInfo};
    CMSG_ENVELOPED_ENCODE_INFO enveloped{};
    enveloped.cbSize = sizeof enveloped;
    enveloped.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(kCipher);
    enveloped.cRecipients = 2;
    enveloped.rgpRecipients = recipients;
    const DWORD types[] = {CMSG_DATA, CMSG_SIGNED, CMSG_ENVELOPED};
    const void *infos[] = {nullptr, &signedInfo, &enveloped};
    HCRYPTMSG message = CryptMsgOpenToEncode(kEncoding, 0, types[kind], infos[kind], nullptr, &stream);
    if (message == nullptr) std::abort();
    for (size_t at = 0; at < size; at += kUpdate)
        if (!CryptMsgUpdate(message, Block().data(), kUpdate, at + kUpdate >= size)) std::abort();
    CryptMsgClose(message);
}

// A message of the kind and size made by our encoder into a file once.
const std::string &MessageFile(Kind kind, size_t size) {
    static std::map<std::pair<int, size_t>, std::string> files;
    std::string &path = files[{kind, size}];
    if (path.empty()) {
        path = Folder() + "/" + kKindNames[kind] + "-" + std::to_string(size) + ".p7";
        std::FILE *file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) std::abort();
        Encode(kind, size, ToFile, file);
        if (std::fclose(file) != 0) std::abort();
    }
    return path;
}

// The provider's own work on the same bytes: hashing for signed messages, the content cipher under a fresh
// content key for enveloped ones (CryptEncrypt or CryptDecrypt over a copy of each update); data has none.
double RawWork(Kind kind, size_t size, bool decrypt) {
    if (kind == kData) return 0;
    const OurKey &ours = TheOurKey();
    const double start = CpuSeconds();
    if (kind == kSigned) {
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(ours.provider, CALG_GR3411_2012_256, 0, 0, &hash)) std::abort();
        for (size_t at = 0; at < size; at += kUpdate) CryptHashData(hash, Block().data(), kUpdate, 0);
        BYTE value[32];
        DWORD length = sizeof value;
        CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0);
        CryptDestroyHash(hash);
    } else {
        const ContentKey key(kCipher);
        std::vector<unsigned char> bytes(kUpdate);
        for (size_t at = 0; at < size; at += kUpdate) {
            std::memcpy(bytes.data(), Block().data(), kUpdate);
            DWORD length = kUpdate;
            const BOOL final = at + kUpdate >= size;
            if (!(decrypt ? CryptDecrypt(key.get(), 0, final, 0, bytes.data(), &length)
                          : CryptEncrypt(key.get(), 0, final, 0, bytes.data(), &length, length)))
                std::abort();
        }
    }
    return Since(start);
}

void Finish(benchmark::State &state, size_t size, double rssBefore, double raw, double ours) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["rss_before_MiB"] = rssBefore;
    if (raw > 0) state.counters["raw_over_ours"] = raw / ours;
    PeakCounter(state);
}

// Arguments: kind, size, into a file (1) or dropped (0).
void BM_StreamedEncoding(benchmark::State &state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    const bool intoFile = state.range(2) != 0;
    TheOurKey();
    if (kind == kEnveloped) PeerCertificate();
    const double rssBefore = ResidentMiB();
    double raw = 0, ours = 0;
    for (auto _ : state) {
        state.PauseTiming();
        raw += RawWork(kind, size, false);
        const std::string path = Folder() + "/encoded.p7";
        std::FILE *file = intoFile ? std::fopen(path.c_str(), "wb") : nullptr;
        state.ResumeTiming();
        const double start = CpuSeconds();
        Encode(kind, size, intoFile ? ToFile : Discard, file);
        if (file != nullptr && std::fclose(file) != 0) std::abort();
        ours += Since(start);
        std::remove(path.c_str());
    }
    Finish(state, size, rssBefore, raw, ours);
}

// Finds our recipient in the header and gives its decrypt control; false while the header has not come.
bool DecryptOnceTheHeaderIsThere(HCRYPTMSG message) {
    DWORD count = 0, size = sizeof count;
    if (!CryptMsgGetParam(message, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &size)) return false;
    const CERT_INFO *ours = TheOurKey().certificate->pCertInfo;
    for (DWORD i = 0; i < count; ++i) {
        size = 0;
        CryptMsgGetParam(message, CMSG_RECIPIENT_INFO_PARAM, i, nullptr, &size);
        std::vector<BYTE> blob(size);
        if (!CryptMsgGetParam(message, CMSG_RECIPIENT_INFO_PARAM, i, blob.data(), &size)) std::abort();
        const auto *recipient = reinterpret_cast<const CERT_INFO *>(blob.data());
        if (recipient->Issuer.cbData != ours->Issuer.cbData ||
            std::memcmp(recipient->Issuer.pbData, ours->Issuer.pbData, ours->Issuer.cbData) != 0)
            continue;
        CMSG_CTRL_DECRYPT_PARA para{sizeof para, TheOurKey().provider, AT_KEYEXCHANGE, i};
        if (!CryptMsgControl(message, 0, CMSG_CTRL_DECRYPT, &para)) std::abort();
        return true;
    }
    std::abort();
}

// Arguments: kind, size.
void BM_StreamedDecoding(benchmark::State &state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    const std::string &path = MessageFile(kind, size);
    const double rssBefore = ResidentMiB();
    std::vector<unsigned char> buffer(kUpdate);
    double raw = 0, ours = 0;
    for (auto _ : state) {
        state.PauseTiming();
        raw += RawWork(kind, size, true);
        state.ResumeTiming();
        const double start = CpuSeconds();
        std::FILE *file = std::fopen(path.c_str(), "rb");
        CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, Discard, nullptr};
        HCRYPTMSG message = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &stream);
        bool keyed = kind != kEnveloped;
        for (;;) {
            const size_t n = std::fread(buffer.data(), 1, kUpdate, file);
            const bool final = n < kUpdate && std::feof(file);
            if (!CryptMsgUpdate(message, buffer.data(), static_cast<DWORD>(n), final)) std::abort();
            if (!keyed) keyed = DecryptOnceTheHeaderIsThere(message);
            if (final) break;
        }
        std::fclose(file);
        if (kind == kSigned &&
            !CryptMsgControl(message, 0, CMSG_CTRL_VERIFY_SIGNATURE, TheOurKey().certificate->pCertInfo))
            std::abort();
        CryptMsgClose(message);
        ours += Since(start);
    }
    Finish(state, size, rssBefore, raw, ours);
}

// A BIO that reads as `size` bytes of the block, so that libcrypto's streams need no whole content either.
struct BlockSource {
    size_t left;
    size_t at = 0;
};

int ReadBlocks(BIO *bio, char *out, int n) {
    auto *source = static_cast<BlockSource *>(BIO_get_data(bio));
    size_t given = 0;
    while (given < static_cast<size_t>(n) && source->left > 0) {
        const size_t piece = std::min({static_cast<size_t>(n) - given, source->left, kUpdate - source->at});
        std::memcpy(out + given, Block().data() + source->at, piece);
        given += piece;
        source->left -= piece;
        source->at = (source->at + piece) % kUpdate;
    }
    return static_cast<int>(given);
}

long BlockControl(BIO *bio, int command, long, void *) {
    auto *source = static_cast<BlockSource *>(BIO_get_data(bio));
    if (command == BIO_CTRL_EOF) return source->left == 0;
    if (command == BIO_CTRL_PENDING) return static_cast<long>(std::min<size_t>(source->left, 1 << 30));
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO *BlockBio(BlockSource &source) {
    static BIO_METHOD *const method = [] {
        BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "block source");
        BIO_meth_set_read(made, ReadBlocks);
        BIO_meth_set_ctrl(made, BlockControl);
        return made;
    }();
    BIO *bio = BIO_new(method);
    BIO_set_data(bio, &source);
    BIO_set_init(bio, 1);
    return bio;
}

// Arguments: kind (signed or enveloped), size.
void BM_LibcryptoStreamedEncoding(benchmark::State &state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    const PeerKey &peer = ThePeerKey();
    const EVP_CIPHER *cipher = PeerCipher(kPeerCipher);
    if (peer.key == nullptr || cipher == nullptr) {
        state.SkipWithError("OpenSSL's GOST engine is not available");
        return;
    }
    const double rssBefore = ResidentMiB();
    const unsigned flags = CMS_BINARY | CMS_STREAM;
    for (auto _ : state) {
        BlockSource source{size};
        BIO *in = BlockBio(source);
        CMS_ContentInfo *cms = kind == kSigned ? CMS_sign(peer.certificate, peer.key, nullptr, in, flags)
                                               : PeerEnvelope(peer.certificate, in, cipher, flags);
        BIO *out = BIO_new(BIO_s_null());
        if (cms == nullptr || i2d_CMS_bio_stream(out, cms, in, static_cast<int>(flags)) != 1 || source.left != 0) {
            ERR_print_errors_fp(stderr);
            std::abort();
        }
        BIO_free(out);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
    }
    Finish(state, size, rssBefore, 0, 0);
}

// Arguments: kind (signed or enveloped), size. libcrypto reads the whole message from the file BIO first.
void BM_LibcryptoDecoding(benchmark::State &state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    const PeerKey &peer = ThePeerKey();
    if (peer.key == nullptr || PeerCipher(kPeerCipher) == nullptr) {
        state.SkipWithError("OpenSSL's GOST engine is not available");
        return;
    }
    const std::string &path = MessageFile(kind, size);
    X509 *signer = OurCertificateForPeer();
    const double rssBefore = ResidentMiB();
    for (auto _ : state) {
        BIO *file = BIO_new_file(path.c_str(), "rb");
        CMS_ContentInfo *cms = d2i_CMS_bio(file, nullptr);
        BIO *out = BIO_new(BIO_s_null());
        STACK_OF(X509) *certificates = sk_X509_new_null();
        sk_X509_push(certificates, signer);
        const int done = cms == nullptr    ? 0
                         : kind == kSigned ? CMS_verify(cms, certificates, nullptr, nullptr, out,
                                                        CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY)
                                           : CMS_decrypt(cms, peer.key, peer.certificate, nullptr, out, CMS_BINARY);
        if (done != 1) {
            ERR_print_errors_fp(stderr);
            std::abort();
        }
        sk_X509_free(certificates);
        BIO_free(out);
        CMS_ContentInfo_free(cms);
        BIO_free(file);
    }
    Finish(state, size, rssBefore, 0, 0);
}

constexpr int64_t kSizes[] = {int64_t{100} << 20, int64_t{1} << 30};

}  // namespace

BENCHMARK(BM_StreamedEncoding)
    ->ArgsProduct({{kData, kSigned, kEnveloped}, {kSizes[0], kSizes[1]}, {0, 1}})
    ->ArgNames({"kind", "bytes", "file"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedDecoding)
    ->ArgsProduct({{kData, kSigned, kEnveloped}, {kSizes[0], kSizes[1]}})
    ->ArgNames({"kind", "bytes"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibcryptoStreamedEncoding)
    ->ArgsProduct({{kSigned, kEnveloped}, {kSizes[0], kSizes[1]}})
    ->ArgNames({"kind", "bytes"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibcryptoDecoding)
    ->ArgsProduct({{kSigned, kEnveloped}, {kSizes[0], kSizes[1]}})
    ->ArgNames({"kind", "bytes"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
