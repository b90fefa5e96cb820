// The SDK's error cases, their codes, descriptions and equality.
#include <models/Access.h>
#include <quillon/VessaError.h>

#include <gtest/gtest.h>

#include "some_user.h"

#include <string>

namespace quillon {
namespace {

using test_support::someUser;

VessaApproveRequest someRequest(std::string hmac = "aG1hYw==") {
    VessaApproveRequest::ApprovedOperation operation;
    operation.id = "tx-1";
    operation.confirmedDocuments.emplace();
    operation.declinedDocuments.emplace();
    operation.timeStamp = 1700000000;
    return detail::ApproveRequestAccess::make(operation, std::move(hmac), someUser());
}

TEST(VessaError, EveryCaseWithoutValuesHasItsCodeAndDescription) {
    struct Row {
        VessaError (*make)();
        int code;
        const char *description;
    };
    const Row rows[] = {
        {&VessaError::internalError, 3, "Внутренняя ошибка"},
        {&VessaError::missingRequiredData, 4, "Отсутствуют требуемые данные"},
        {&VessaError::unsupportedCertificate, 5, "Данный сертификат не подходит"},
        {&VessaError::devicePropertiesNotSet, 6, "Не заданы параметры устройства"},
        {&VessaError::selfRegistrationIsForbidden, 7, "Саморегистрация запрещена"},
        {&VessaError::missingPhoneNumberOrEmail, 8, "Не указан номер телефона или адрес электронной почты"},
        {&VessaError::phoneNumberIsMissing, 9, "Номер телефона не указан"},
        {&VessaError::emailAddressIsMissing, 10, "Электронная почта не указана"},
        {&VessaError::qrTypeInvalid, 11, "Тип QR-кода не подходит"},
        {&VessaError::activationRequired, 12, "Требуется активация"},
        {&VessaError::deviceNotFound, 13, "Устройство не найдено"},
        {&VessaError::verificationQRValueRequired, 14, "Требуется значение QR-кода с верификацией"},
        {&VessaError::userExists, 15, "Пользователь существует"},
        {&VessaError::userDoesNotExist, 16, "Пользователь не существует"},
        {&VessaError::storingError, 17, "Ошибка сохранения"},
        {&VessaError::userIsCreated, 18, "Статус пользователя: Created"},
        {&VessaError::userIsInstalled, 19, "Статус пользователя: Installed"},
        {&VessaError::userIsNotVerified, 20, "Пользователь не подтверждён"},
        {&VessaError::userIsActive, 21, "Статус пользователя: Active"},
        {&VessaError::userIsExpired, 22, "Срок действия ключей истёк"},
        {&VessaError::userIsInactive, 23, "Статус пользователя: Inactive"},
        {&VessaError::approveRequired, 24, "Требуется подтверждение пользователя"},
        {&VessaError::userIsRejected, 25, "Пользователь отозван"},
        {&VessaError::keyStatusInvalid, 26, "Статус ключа не верный"},
        {&VessaError::keyFlagsCorrupted, 27, "Флаги ключа повреждены"},
        {&VessaError::wrongPassword, 28, "Неверный пароль"},
        {&VessaError::userIsNotActivated, 29, "Пользователь не активирован"},
        {&VessaError::userHasAlreadyActivated, 30, "Пользователь уже активирован"},
        {&VessaError::handleInvalid, 31, "Требуется ввод пароля"},
        {&VessaError::encryptionError, 32, "Ошибка шифрования"},
        {&VessaError::decryptionError, 33, "Ошибка дешифрования"},
        {&VessaError::keyActivationTypesAreMissing, 34, "Тип активации ключа не указан"},
        {&VessaError::connectionError, 35, "Ошибка соединения"},
        {&VessaError::canceled, 36, "Взаимодействие с UI прервано"},
    };
    for (const Row &row : rows) {
        const VessaError error = row.make();
        SCOPED_TRACE(row.code);
        EXPECT_EQ(error.code(), row.code);
        EXPECT_EQ(static_cast<int>(error.kind()), row.code);
        EXPECT_EQ(error.errorDescription(), row.description);
        EXPECT_STREQ(error.what(), row.description);
        EXPECT_EQ(error.network(), nullptr);
        EXPECT_EQ(error.approveFailure(), nullptr);
        EXPECT_FALSE(error.failureReason() || error.recoverySuggestion() || error.helpAnchor());
    }
    EXPECT_EQ(std::size(rows) + 3, 37u);
    EXPECT_EQ(VessaError::domain, "Quillon.VessaError");
}

TEST(VessaError, NetworkErrorDescribesItsCodeAndOptionalMessage) {
    const std::pair<VessaError, const char *> rows[] = {
        {VessaError::networkError(404, std::nullopt), "404"},
        {VessaError::networkError(404, "Not Found"), "404: Not Found"},
        {VessaError::networkError(-1, std::nullopt), "-1"},
        {VessaError::networkError(7, ""), "7: "},
    };
    for (const auto &[error, description] : rows) {
        EXPECT_EQ(error.code(), 0);
        EXPECT_EQ(error.errorDescription(), description);
    }
    const VessaError error = VessaError::networkError(12002, "The request has timed out.");
    ASSERT_NE(error.network(), nullptr);
    EXPECT_EQ(error.network()->code, 12002);
    EXPECT_EQ(error.network()->message, "The request has timed out.");
}

TEST(VessaError, ApproveFailuresAppendTheirReasonAndCarryTheRequest) {
    const VessaError confirmation = VessaError::confirmationError(someRequest(), "x");
    EXPECT_EQ(confirmation.code(), 1);
    EXPECT_EQ(confirmation.errorDescription(), "Не удалось подтвердить операцию. x");
    EXPECT_EQ(VessaError::confirmationError(someRequest(), "").errorDescription(), "Не удалось подтвердить операцию. ");
    const VessaError signing = VessaError::signingError(someRequest(), "сбой");
    EXPECT_EQ(signing.code(), 2);
    EXPECT_EQ(signing.errorDescription(), "Не удалось подписать документы. сбой");
    ASSERT_NE(signing.approveFailure(), nullptr);
    EXPECT_EQ(signing.approveFailure()->approveRequest, someRequest());
    EXPECT_EQ(signing.approveFailure()->reason, "сбой");
}

TEST(VessaError, EqualityComparesCaseAndValues) {
    EXPECT_NE(VessaError::networkError(1, std::nullopt), VessaError::networkError(1, ""));
    EXPECT_EQ(VessaError::networkError(1, std::nullopt), VessaError::networkError(1, std::nullopt));
    EXPECT_NE(VessaError::networkError(1, "a"), VessaError::networkError(2, "a"));
    EXPECT_EQ(VessaError::userIsActive(), VessaError::userIsActive());
    EXPECT_NE(VessaError::userIsActive(), VessaError::userIsInactive());
    EXPECT_EQ(VessaError::confirmationError(someRequest(), "r"), VessaError::confirmationError(someRequest(), "r"));
    EXPECT_NE(VessaError::confirmationError(someRequest(), "r"), VessaError::signingError(someRequest(), "r"));
    EXPECT_NE(VessaError::confirmationError(someRequest(), "r"),
              VessaError::confirmationError(someRequest("other"), "r"));
}

TEST(VessaError, WinErrorsTableHasItsCodesAndMessages) {
    const std::int64_t codes[] = {
        12001, 12002, 12003, 12004, 12005, 12006, 12007, 12008, 12009, 12010, 12011, 12012, 12013, 12014, 12015,
        12016, 12017, 12018, 12019, 12020, 12021, 12022, 12023, 12024, 12025, 12026, 12027, 12028, 12029, 12030,
        12031, 12032, 12033, 12036, 12037, 12038, 12039, 12040, 12041, 12042, 12043, 12044, 12045, 12046, 12047,
        12048, 12049, 12050, 12052, 12054, 12055, 12056, 12057, 12150, 12151, 12152, 12153, 12154, 12155, 12156,
        12157, 12158, 12159, 12160, 12163, 12164, 12165, 12166, 12168, 12169, 12170, 12171, 12172, 12175};
    const auto &table = VessaError::winErrors();
    ASSERT_EQ(table.size(), 74u);
    std::size_t i = 0;
    for (const auto &[code, message] : table) {
        EXPECT_EQ(code, codes[i++]);
        EXPECT_FALSE(message.empty());
    }
    const std::pair<std::int64_t, const char *> telling[] = {
        {12001, "No more handles could be generated at this time."},
        {12002, "The request has timed out."},
        {12004, "An internal error has occurred."},
        {12005, "The URL is invalid."},
        {12007, "The server name could not be resolved."},
        {12017,
         "The operation was canceled, usually because the handle on which the request was operating was "
         "closed before the operation completed."},
        {12029, "The attempt to connect to the server failed."},
        {12030, "The connection with the server has been terminated."},
        {12031, "The connection with the server has been reset."},
        {12037, "SSL certificate date that was received from the server is bad. The certificate is expired."},
        {12044, "The server is requesting client authentication."},
        {12045, "The function is unfamiliar with the Certificate Authority that generated the server's certificate."},
        {12057, "Revocation of the SSL certificate failed."},
        {12152, "The server response could not be parsed."},
        {12157, "The application experienced an internal error loading the SSL libraries."},
        {12163, "The Internet connection has been lost."},
        {12169, "The SSL certificate is invalid."},
        {12170, "The SSL certificate was revoked."},
        {12175,
         "WinINet failed to perform content decoding on the response. For more information, see the Content "
         "Encoding topic."},
    };
    for (const auto &[code, message] : telling) EXPECT_EQ(table.at(code), message) << code;
    // 164 characters (the dash counts as one).
    const std::string &cn = table.at(12038);
    EXPECT_EQ(std::count_if(cn.begin(), cn.end(), [](char c) { return (c & 0xC0) != 0x80; }), 164);
    EXPECT_EQ(cn.rfind("SSL certificate common name (host name field) is incorrect", 0), 0u);
}

TEST(VessaError, ErrorFromWinCodeLooksUpTheTable) {
    EXPECT_EQ(VessaError::errorFromWinCode(12002), VessaError::networkError(12002, "The request has timed out."));
    EXPECT_EQ(VessaError::errorFromWinCode(12175)->code(), 0);
    for (const std::uint32_t absent : {0u, 12034u, 12176u, 0xFFFFFFFFu, 12000u})
        EXPECT_FALSE(VessaError::errorFromWinCode(absent).has_value()) << absent;
}

TEST(VessaError, ValidateStateThrowsTheErrorOfTheState) {
    using S = VessaDevice::State;
    const std::pair<S, VessaError> rows[] = {
        {S::created, VessaError::userIsCreated()},           {S::installed, VessaError::userIsInstalled()},
        {S::notVerified, VessaError::userIsNotVerified()},   {S::active, VessaError::userIsActive()},
        {S::expired, VessaError::userIsExpired()},           {S::inactive, VessaError::userIsInactive()},
        {S::approveRequired, VessaError::approveRequired()}, {S::rejected, VessaError::userIsRejected()},
    };
    for (const auto &[state, expected] : rows) {
        try {
            validateState(state, {});
            ADD_FAILURE() << "no error for " << rawValue(state);
        } catch (const VessaError &error) {
            EXPECT_EQ(error, expected);
        }
    }
    EXPECT_NO_THROW(validateState(S::expired, {S::active, S::expired}));
    EXPECT_THROW(validateState(S::inactive, {S::active, S::expired}), VessaError);
}

}  // namespace
}  // namespace quillon
