// Trust statuses: severity order, names, texts and the revocation result.
#include "trust_status.h"

#include <support/codepage.h>
#include <winapi/crypt.h>

#include "zovivira/ASN1Util.h"

const unsigned TrustStatus::VALUES[VALUE_LENGTH] = {IS_NOT_TIME_VALID,         IS_REVOKED,
                                                    IS_NOT_SIGNATURE_VALID,    IS_NOT_VALID_FOR_USAGE,
                                                    IS_UNTRUSTED_ROOT,         REVOCATION_STATUS_UNKNOWN,
                                                    INVALID_BASIC_CONSTRAINTS, IS_PARTIAL_CHAIN};
const char *TrustStatus::STRINGS[VALUE_LENGTH] = {"IS_NOT_TIME_VALID",         "IS_REVOKED",
                                                  "IS_NOT_SIGNATURE_VALID",    "IS_NOT_VALID_FOR_USAGE",
                                                  "IS_UNTRUSTED_ROOT",         "REVOCATION_STATUS_UNKNOWN",
                                                  "INVALID_BASIC_CONSTRAINTS", "IS_PARTIAL_CHAIN"};

namespace {

// The texts in Windows-1251 bytes, kept as they are shown to users.
std::string To1251(const wchar_t *text) {
    const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

const std::string &Text(int index) {
    static const std::string *texts = [] {
        static const wchar_t *wide[TrustStatus::VALUE_LENGTH + 1] = {
            L"Срок действия этого сертификата или одного из сертификатов цепочки уже истек или еще не наступил.",
            L"Этот сертификат или один из сертификатов цепочки отозван.",
            L"Этот сертификат или один из сертификатов цепочки содержит недействительную цифровую подпись.",
            L"Этот сертификат или один из сертификатов цепочки не содержит требуемого расширения использования "
            L"ключа.",
            L"Нет доверия к корневому сертификату центра сертификации, поскольку он не найден в хранилище "
            L"доверенных корневых сертификатов центров сертификации.",
            L"Не найден CRL для этого сертификата или одного из сертификатов цепочки.",
            L"Один из сертификатов цепочки содержит неверные основные ограничения.",
            L"Этот сертификат не удалось проверить, проследив его до доверенного центра сертификации.",
            L"Сертификат действителен"};
        auto *all = new std::string[TrustStatus::VALUE_LENGTH + 1];
        for (unsigned i = 0; i <= TrustStatus::VALUE_LENGTH; ++i) all[i] = To1251(wide[i]);
        return all;
    }();
    return texts[index];
}

}  // namespace

const char *TrustStatus::WSTRINGS[VALUE_LENGTH] = {Text(0).c_str(), Text(1).c_str(), Text(2).c_str(), Text(3).c_str(),
                                                   Text(4).c_str(), Text(5).c_str(), Text(6).c_str(), Text(7).c_str()};

int TrustStatus::compare(const TrustStatus &other) const {
    if (value_ == 0 && other.value_ == 0) return 0;
    if (value_ == 0) return 1;
    if (other.value_ == 0) return -1;
    static const DWORD order[] = {
        IS_PARTIAL_CHAIN, IS_NOT_SIGNATURE_VALID,    IS_UNTRUSTED_ROOT,      IS_NOT_TIME_VALID,
        IS_REVOKED,       REVOCATION_STATUS_UNKNOWN, IS_NOT_VALID_FOR_USAGE, INVALID_BASIC_CONSTRAINTS};
    for (DWORD bit : order) {
        const bool mine = (value_ & bit) != 0, theirs = (other.value_ & bit) != 0;
        if (mine != theirs) return mine ? -1 : 1;
    }
    return 0;
}

int TrustStatus::compare(const TrustStatus &other, DWORD mask) const {
    const DWORD a = value_ & mask, b = other.value_ & mask;
    return a > b ? -1 : (a < b ? 1 : 0);
}

std::string TrustStatus::toString() const {
    if (value_ == 0) return "CERT_TRUST_NO_ERROR";
    return SmallBitStringToString(VALUES, STRINGS, VALUE_LENGTH, value_);
}

std::wstring TrustStatus::toWString() const {
    if (value_ == 0) return Widen1251(Text(VALUE_LENGTH));
    return Widen1251(SmallBitStringToString(VALUES, WSTRINGS, VALUE_LENGTH, value_));
}

void TrustStatus::fromString(const std::string &text) {
    if (text == "NOT_SUCCESS") {
        value_ = NOT_SUCCESS;
    } else if (text == "ANY_ERROR") {
        value_ = ANY_ERROR;
    } else {
        value_ = SmallBitStringFromString(VALUES, STRINGS, VALUE_LENGTH, text.c_str(), "CT_NO_ERROR");
    }
}

DWORD TrustStatus::toRevocationResult() const {
    if (value_ & IS_REVOKED) return CRYPT_E_REVOKED;
    return value_ != 0 ? CRYPT_E_NO_REVOCATION_CHECK : 0;
}

std::string CRLReasonName(DWORD reason) {
    static const char *names[] = {"unspecified",  "keyCompromise",        "cACompromise",    "affiliationChanged",
                                  "superseded",   "cessationOfOperation", "certificateHold", "",
                                  "removeFromCRL"};
    if (reason < sizeof names / sizeof names[0]) return names[reason];
    return std::to_string(reason);
}

std::wstring Widen1251(const std::string &text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::wstring WidenAscii(const std::string &text) { return std::wstring(text.begin(), text.end()); }

std::string Utf8Text(const std::wstring &text) {
    if (text.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}
