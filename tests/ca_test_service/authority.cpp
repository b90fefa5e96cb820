// Keys, certificates, PKCS#7 and CRLs of the test CA through libcrypto; the GOST engine comes from the
// configuration the service is started with.
#include "authority.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <vector>

namespace ca_service {
namespace {

// GOST R 34.10-2012 256-bit keys on the parameter set 1.2.643.2.2.35.1, which the TLS
// suites of every peer take.
constexpr char kParamSet[] = "1.2.643.2.2.35.1";
constexpr long kDay = 24 * 60 * 60;

EVP_PKEY *NewKey() {
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, nullptr);
    EVP_PKEY *key = nullptr;
    if (context == nullptr || EVP_PKEY_keygen_init(context) != 1 ||
        EVP_PKEY_CTX_ctrl_str(context, "paramset", kParamSet) <= 0 || EVP_PKEY_keygen(context, &key) != 1) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(context);
    return key;
}

const EVP_MD *Digest() { return EVP_get_digestbynid(NID_id_GostR3411_2012_256); }

template <class T, int (*Encode)(const T *, unsigned char **)>
std::string Der(const T *object) {
    unsigned char *bytes = nullptr;
    const int length = Encode(object, &bytes);
    std::string der = length > 0 ? std::string(reinterpret_cast<char *>(bytes), static_cast<size_t>(length)) : "";
    OPENSSL_free(bytes);
    return der;
}

// Random 16 bytes, the top bit cleared or, when asked, set (the DER integer then needs a leading zero). A cleared
// first byte is never zero, so the serial keeps its 16 bytes and its first digit says which it is.
void SetSerial(X509 *certificate, bool highSerial, std::string *hex) {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    bytes[0] = highSerial ? static_cast<unsigned char>(bytes[0] | 0x80)
                          : static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
    BIGNUM *number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    if (hex) {
        char *text = BN_bn2hex(number);
        *hex = text;
        OPENSSL_free(text);
    }
    BN_free(number);
}

void AddExtension(X509 *certificate, X509 *issuer, int nid, const char *value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension) X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

X509_NAME *Name(const char *common) {
    X509_NAME *name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("CA test service"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common), -1, -1, 0);
    return name;
}

// A certificate of the subject's key under the issuer (itself when null), valid from an hour ago for a year.
X509 *NewCertificate(X509_NAME *subject, EVP_PKEY *key, X509 *issuer, bool highSerial, std::string *serial) {
    X509 *certificate = X509_new();
    X509_set_version(certificate, 2);
    SetSerial(certificate, highSerial, serial);
    X509_set_subject_name(certificate, subject);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : subject);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 365 * kDay);
    X509_set_pubkey(certificate, key);
    AddExtension(certificate, issuer, NID_subject_key_identifier, "hash");
    if (issuer) AddExtension(certificate, issuer, NID_authority_key_identifier, "keyid");
    return certificate;
}

bool Sign(X509 *certificate, EVP_PKEY *key) { return X509_sign(certificate, key, Digest()) > 0; }

X509 *MakeCa(const char *common, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey) {
    X509_NAME *name = Name(common);
    X509 *certificate = NewCertificate(name, key, issuer, false, nullptr);
    X509_NAME_free(name);
    AddExtension(certificate, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate, issuer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    if (!Sign(certificate, issuerKey ? issuerKey : key)) {
        X509_free(certificate);
        return nullptr;
    }
    return certificate;
}

std::string Pkcs7(const std::vector<X509 *> &certificates) {
    PKCS7 *p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_signed);
    PKCS7_content_new(p7, NID_pkcs7_data);
    for (X509 *certificate : certificates) PKCS7_add_certificate(p7, certificate);
    std::string der = Der<PKCS7, i2d_PKCS7>(p7);
    PKCS7_free(p7);
    return der;
}

// The issuer's CRL, numbered; a delta names the base it follows. Each lists one revoked serial of its own.
std::string Crl(X509 *issuer, EVP_PKEY *key, long number, long baseNumber) {
    X509_CRL *crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer));
    ASN1_TIME *time = X509_gmtime_adj(nullptr, -3600);
    X509_CRL_set1_lastUpdate(crl, time);
    X509_gmtime_adj(time, 7 * kDay);
    X509_CRL_set1_nextUpdate(crl, time);
    X509_REVOKED *revoked = X509_REVOKED_new();
    ASN1_INTEGER *serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, 0x1000 + number);
    X509_REVOKED_set_serialNumber(revoked, serial);
    X509_gmtime_adj(time, -1800);
    X509_REVOKED_set_revocationDate(revoked, time);
    X509_CRL_add0_revoked(crl, revoked);
    ASN1_INTEGER_set(serial, number);
    X509_CRL_add1_ext_i2d(crl, NID_crl_number, serial, 0, 0);
    if (baseNumber > 0) {
        ASN1_INTEGER_set(serial, baseNumber);
        X509_CRL_add1_ext_i2d(crl, NID_delta_crl, serial, 1, 0);
    }
    ASN1_INTEGER_free(serial);
    ASN1_TIME_free(time);
    X509_CRL_sort(crl);
    std::string der = X509_CRL_sign(crl, key, Digest()) > 0 ? Der<X509_CRL, i2d_X509_CRL>(crl) : "";
    X509_CRL_free(crl);
    return der;
}

std::string Pem(X509 *certificate) {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

}  // namespace

bool Authority::Start(std::string *error) {
    rootKey_.reset(NewKey());
    issuerKey_.reset(NewKey());
    if (!rootKey_ || !issuerKey_) {
        *error = "no GOST R 34.10-2012 key: is the GOST engine configured?";
        return false;
    }
    rootCert_.reset(MakeCa("CA test service root", rootKey_.get(), nullptr, nullptr));
    issuerCert_.reset(rootCert_ ? MakeCa("CA test service CA", issuerKey_.get(), rootCert_.get(), rootKey_.get())
                                : nullptr);
    if (!issuerCert_) {
        *error = "the CA certificates cannot be signed";
        return false;
    }
    rootDer_ = Der<X509, i2d_X509>(rootCert_.get());
    issuerDer_ = Der<X509, i2d_X509>(issuerCert_.get());
    caChain_ = Pkcs7({issuerCert_.get(), rootCert_.get()});
    baseCrl_ = Crl(issuerCert_.get(), issuerKey_.get(), 1, 0);
    deltaCrl_ = Crl(issuerCert_.get(), issuerKey_.get(), 2, 1);
    return true;
}

namespace {

using Request = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

// The request, when it decodes and its signature verifies under its own key.
Request Verified(const std::string &der, std::string *refusal) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(der.data());
    Request parsed(d2i_X509_REQ(nullptr, &bytes, static_cast<long>(der.size())), X509_REQ_free);
    EVP_PKEY *key = parsed ? X509_REQ_get0_pubkey(parsed.get()) : nullptr;
    if (!parsed || key == nullptr) {
        *refusal = "request not decoded";
        parsed.reset();
    } else if (X509_REQ_verify(parsed.get(), key) != 1) {
        *refusal = "request signature";
        parsed.reset();
    }
    ERR_clear_error();
    return parsed;
}

// The algorithm with its parameters and the key bits of `from` into `to`, as the request has them.
bool CopyKeyInfo(X509_PUBKEY *from, X509_PUBKEY *to) {
    ASN1_OBJECT *algorithm = nullptr;
    const unsigned char *bits = nullptr;
    int length = 0;
    X509_ALGOR *parameters = nullptr;
    if (from == nullptr || to == nullptr || X509_PUBKEY_get0_param(&algorithm, &bits, &length, &parameters, from) != 1)
        return false;
    int type = V_ASN1_UNDEF;
    const void *value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, parameters);
    void *copied = nullptr;
    if (type == V_ASN1_SEQUENCE) {
        copied = ASN1_STRING_dup(static_cast<const ASN1_STRING *>(value));
    } else if (type == V_ASN1_OBJECT) {
        copied = OBJ_dup(static_cast<const ASN1_OBJECT *>(value));
    }
    unsigned char *key = static_cast<unsigned char *>(OPENSSL_memdup(bits, static_cast<size_t>(length)));
    if (X509_PUBKEY_set0_param(to, OBJ_dup(algorithm), type, copied, key, length) != 1) {
        OPENSSL_free(key);
        return false;
    }
    return true;
}

}  // namespace

bool Authority::Verify(const std::string &request, std::string *refusal) const {
    return Verified(request, refusal) != nullptr;
}

bool Authority::NamesTemplate(const std::string &request) const {
    std::string refusal;
    const Request parsed = Verified(request, &refusal);
    if (!parsed) return false;
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> name(OBJ_txt2obj("1.3.6.1.4.1.311.20.2", 1),
                                                                   ASN1_OBJECT_free);
    STACK_OF(X509_EXTENSION) *extensions = X509_REQ_get_extensions(parsed.get());
    bool found = false;
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i)
        found |= OBJ_cmp(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(extensions, i)), name.get()) == 0;
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    return found;
}

std::optional<Issued> Authority::Issue(const std::string &request, const IssueOptions &options, std::string *refusal) {
    const Request parsed = Verified(request, refusal);
    if (!parsed) return std::nullopt;
    EVP_PKEY *key = X509_REQ_get0_pubkey(parsed.get());
    Issued issued;
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        NewCertificate(X509_REQ_get_subject_name(parsed.get()), key, issuerCert_.get(), options.highSerial,
                       &issued.serial),
        X509_free);
    if (options.copyKey &&
        !CopyKeyInfo(X509_REQ_get_X509_PUBKEY(parsed.get()), X509_get_X509_PUBKEY(certificate.get()))) {
        *refusal = "key information not copied";
        return std::nullopt;
    }
    STACK_OF(X509_EXTENSION) *extensions = X509_REQ_get_extensions(parsed.get());
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
        X509_EXTENSION *extension = sk_X509_EXTENSION_value(extensions, i);
        // The CA's own key identifiers stand; every other requested extension is copied.
        const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(extension));
        if (nid != NID_subject_key_identifier && nid != NID_authority_key_identifier)
            X509_add_ext(certificate.get(), extension, -1);
    }
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    if (!Sign(certificate.get(), issuerKey_.get())) {
        *refusal = "certificate not signed";
        ERR_clear_error();
        return std::nullopt;
    }
    issued.certificate = Der<X509, i2d_X509>(certificate.get());
    issued.chain = Pkcs7({certificate.get(), issuerCert_.get(), rootCert_.get()});
    return issued;
}

void Authority::ServerIdentity(const std::string &name, std::string *chainPem, std::string *keyPem) {
    Key key(NewKey(), EVP_PKEY_free);
    X509_NAME *subject = Name(name.c_str());
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        NewCertificate(subject, key.get(), issuerCert_.get(), false, nullptr), X509_free);
    X509_NAME_free(subject);
    const bool address = name.find_first_not_of("0123456789.") == std::string::npos;
    AddExtension(certificate.get(), issuerCert_.get(), NID_subject_alt_name,
                 ((address ? "IP:" : "DNS:") + name).c_str());
    AddExtension(certificate.get(), issuerCert_.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(certificate.get(), issuerCert_.get(), NID_ext_key_usage, "serverAuth");
    Sign(certificate.get(), issuerKey_.get());
    *chainPem = Pem(certificate.get()) + CaPem();
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    keyPem->assign(data, static_cast<size_t>(length));
    BIO_free(bio);
}

std::string Authority::CaPem() const { return Pem(issuerCert_.get()) + Pem(rootCert_.get()); }

std::string Base64(const std::string &bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                        reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

std::string Unbase64(const std::string &text) {
    std::string compact;
    for (char c : text)
        if (c != '\r' && c != '\n') compact.push_back(c);
    if (compact.size() % 4 != 0) return {};
    std::string bytes(compact.size() / 4 * 3, '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()),
                        reinterpret_cast<const unsigned char *>(compact.data()), static_cast<int>(compact.size()));
    if (length < 0) return {};
    size_t padding = 0;
    for (size_t i = compact.size(); i > 0 && compact[i - 1] == '='; --i) ++padding;
    bytes.resize(static_cast<size_t>(length) - padding);
    return bytes;
}

std::string Armour(const std::string &der, const char *label) {
    const std::string text = Base64(der);
    std::string out = std::string("-----BEGIN ") + label + "-----\r\n";
    for (size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\r\n";
    return out + "-----END " + label + "-----\r\n";
}

}  // namespace ca_service
