// The CA 1.5 client's signed requests and its matching by key: a certificate user's request is signed once more
// with the client certificate's key, the user's requests in the CA's lists are told apart by their public keys,
// and the issued certificate is found by the key of its request.
#include <enroll/kvca15_request.h>

#include <memory>

#include <winapi/errors.h>
#include <zovivira/store_helpers.h>

#include "enroll_capi.h"

namespace {

using zt::enroll::kEncoding;
using zt::enroll::LastError;
using zt::enroll::OwnedMessage;

// The codes by which the message functions say that bytes hold no message.
bool NoMessage(HRESULT code) {
    return code == static_cast<HRESULT>(CRYPT_E_INVALID_MSG_TYPE) || code == static_cast<HRESULT>(CRYPT_E_ASN1_BADTAG);
}

// The DER of a PKI object in any Base64 form (or DER).
HRESULT ReadPKIObject(const std::string &text, std::vector<unsigned char> &bytes) {
    const auto *in = reinterpret_cast<const BYTE *>(text.data());
    DWORD size = 0;
    HRESULT read = ATL2::CertReadPKIObject(in, static_cast<DWORD>(text.size()), nullptr, &size);
    if (read != 0) return read;
    bytes.resize(size);
    read = ATL2::CertReadPKIObject(in, static_cast<DWORD>(text.size()), bytes.data(), &size);
    if (read != 0) return read;
    bytes.resize(size);
    return 0;
}

// The structure decoded into a new buffer the caller releases with delete[].
HRESULT Decoded(LPCSTR type, const BYTE *bytes, DWORD length, DWORD flags, std::unique_ptr<BYTE[]> &out) {
    DWORD size = 0;
    if (!CryptDecodeObject(kEncoding, type, bytes, length, flags, nullptr, &size)) return LastError();
    out.reset(new BYTE[size]);
    if (!CryptDecodeObject(kEncoding, type, bytes, length, flags, out.get(), &size)) return LastError();
    return 0;
}

}  // namespace

HRESULT KvCA15Request::encodeRequestToPKCS7(std::vector<unsigned char> &bytes) {
    if (!clientCertificate_ || !provider_) return static_cast<HRESULT>(CRYPT_E_NO_KEY_PROPERTY);
    // The digest goes with the certificate's key: GOST R 34.11-94 beside a GOST R 34.10-2012 key is a pairing
    // that peers refuse.
    return zt::enroll::WrapInSignedData(clientCertificate_, provider_, static_cast<DWORD>(keySpec_), bytes);
}

HRESULT KvCA15Request::decodeRequestFromPKCS7(std::vector<unsigned char> &bytes) {
    OwnedMessage message(CryptMsgOpenToDecode(kEncoding, 0, 0, provider_, nullptr, nullptr));
    if (!message) return LastError();
    if (!CryptMsgUpdate(message.get(), bytes.data(), static_cast<DWORD>(bytes.size()), TRUE)) return LastError();
    DWORD size = 0;
    if (!CryptMsgGetParam(message.get(), CMSG_CONTENT_PARAM, 0, nullptr, &size)) return LastError();
    std::vector<unsigned char> content(size);
    if (!CryptMsgGetParam(message.get(), CMSG_CONTENT_PARAM, 0, content.data(), &size)) return LastError();
    content.resize(size);
    bytes.swap(content);
    return 0;
}

HRESULT KvCA15Request::MakePKCS7x2(BSTR request, BSTR *signedRequest) {
    if (authType_ != X509AuthCertificate || !clientCertificate_) return E_UNEXPECTED;
    std::vector<unsigned char> bytes;
    HRESULT result = ConvertBSTRToBin(request, bytes);
    if (result == 0) result = encodeRequestToPKCS7(bytes);
    if (result == 0) result = ConvertBinToBSTR(bytes, signedRequest);
    return result;
}

HRESULT KvCA15Request::GetPubKeyFromPKCS7(const std::string &text, CERT_REQUEST_INFO **info, int mode) {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    std::vector<unsigned char> bytes;
    HRESULT result = ReadPKIObject(text, bytes);
    if (result != 0) return result;
    if (mode == 5) {
        std::vector<unsigned char> content = bytes;
        result = decodeRequestFromPKCS7(content);
        if (result == 0) {
            bytes.swap(content);
        } else if (!NoMessage(result)) {
            return result;
        }
    } else if (text.compare(0, sizeof szBeginCertRequest - 1, szBeginCertRequest) == 0) {
        if ((result = decodeRequestFromPKCS7(bytes)) != 0 || (result = decodeRequestFromPKCS7(bytes)) != 0)
            return result;
    } else {
        if ((result = decodeRequestFromPKCS7(bytes)) != 0) return result;
        result = decodeRequestFromPKCS7(bytes);
        if (NoMessage(result) && mode != -2) {
            // The CA keeps some requests as UTF-16 text inside the message.
            std::string narrow;
            for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
                if (bytes[i + 1] != 0) return static_cast<HRESULT>(NTE_BAD_DATA);
                if (bytes[i] == 0) break;
                narrow.push_back(static_cast<char>(bytes[i]));
            }
            if ((result = ReadPKIObject(narrow, bytes)) != 0) return result;
        }
    }
    std::unique_ptr<BYTE[]> signedContent;
    result = Decoded(X509_CERT, bytes.data(), static_cast<DWORD>(bytes.size()), 0, signedContent);
    if (result != 0) return result;
    const auto *content = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO *>(signedContent.get());
    std::unique_ptr<BYTE[]> requestInfo;
    result = Decoded(X509_CERT_REQUEST_TO_BE_SIGNED, content->ToBeSigned.pbData, content->ToBeSigned.cbData,
                     CRYPT_DECODE_TO_BE_SIGNED_FLAG, requestInfo);
    if (result != 0) return result;
    *info = reinterpret_cast<CERT_REQUEST_INFO *>(requestInfo.release());
    return 0;
}

HRESULT kvca15::GetSerial(const std::string &certificateText, const CERT_REQUEST_INFO *request, std::string &serial) {
    if (certificateText.empty()) return static_cast<HRESULT>(NTE_BAD_DATA);
    if (!request) return E_INVALIDARG;
    std::vector<unsigned char> bytes;
    const HRESULT read = ReadPKIObject(certificateText, bytes);
    if (read != 0 || bytes.empty()) return static_cast<HRESULT>(NTE_BAD_DATA);

    zt::capi::OwnedStore store;
    {
        OwnedMessage message(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
        if (!message || !CryptMsgUpdate(message.get(), bytes.data(), static_cast<DWORD>(bytes.size()), TRUE))
            return LastError();
        store.reset(CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, message.get()));
        if (!store) return LastError();
    }
    // GOST keys by family, parameter set and point: a CA that re-encodes the key's parameters still matches.
    zt::capi::OwnedCertificate certificate(
        CertFindCertificateInStore(store.get(), kEncoding, CERT_FIND_GOST_KEY_IDENTITY_FLAG, CERT_FIND_PUBLIC_KEY,
                                   &request->SubjectPublicKeyInfo, nullptr));
    if (!certificate) return LastError();
    const CRYPT_INTEGER_BLOB &number = certificate.get()->pCertInfo->SerialNumber;
    std::string digits(2 * static_cast<size_t>(number.cbData) + 1, '\0');
    DWORD size = static_cast<DWORD>(digits.size());
    if (!HashToHex(number.pbData, number.cbData, digits.data(), &size, 0, TRUE)) return static_cast<HRESULT>(NTE_FAIL);
    digits.resize(size - 1);
    serial = std::move(digits);
    return 0;
}
