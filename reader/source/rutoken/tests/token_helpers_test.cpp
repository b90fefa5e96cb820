// The TLV and FCP helpers on well-formed and malformed card answers, the status-word tables and the per-model
// handlers. Every answer lies in a buffer of exactly its length, so a read past it is caught by the sanitizers.
#include <gtest/gtest.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include <string>
#include <vector>

#include "hex.h"
#include "rutoken/apdu_processor.h"
#include "rutoken/micron.h"
#include "rutoken/token_context.h"
#include "rutoken/token_handlers.h"

namespace zt::rutoken::testing {
namespace {

using zt::testing::FromHex;

TEST(TokenTlv, FindTlVElementStopsAtTheEndAndAtAnElementRunningPastIt) {
    struct Row {
        const char *what;
        const char *data;
        size_t from;  // where the walk starts
        uint8_t tag;
        long found;  // offset of the element in the data, -1 for none
    };
    const Row rows[] = {
        {"the template's value holds the descriptor", "6203820138", 2, 0x82, 2},
        {"an empty range", "", 0, 0x82, -1},
        {"the tag behind another element", "8001058302AABB", 0, 0x83, 3},
        {"the length byte is missing",
         "820138"
         "83",
         0, 0x83, -1},
        {"the value runs past the data", "8001058305AABB", 0, 0x83, -1},
        {"an element running past the data hides one behind it", "80FF058302AABB", 0, 0x83, -1},
        {"a tag that is not there", "820138", 0, 0x85, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<uint8_t> data = FromHex(row.data);
        const uint8_t *start = data.empty() ? nullptr : data.data() + row.from;
        const uint8_t *element = FindTlVElement(row.tag, start, data.size() - row.from);
        if (row.found < 0) {
            EXPECT_EQ(element, nullptr);
        } else {
            EXPECT_EQ(element, data.data() + row.found);
        }
    }
}

TEST(TokenTlv, TheFcpHelpersRefuseTemplatesTheyCannotTrust) {
    struct Row {
        const char *what;
        const char *fcp;
        int idFound;
        uint16_t id;
        int descriptorFound;
        bool folder;
    };
    const Row rows[] = {
        {"a folder", "620782013883021004", 1, 0x1004, 1, true},
        {"a file", "6208820201008302000A", 1, 0x000A, 1, false},
        {"no FCP template", "630882013883021004", 0, 0, 0, false},
        {"the template runs past the answer", "621082013883021004", 0, 0, 0, false},
        {"a file id of one byte", "62068201388301AA", 0, 0, 1, true},
        {"an empty descriptor", "6206820083021004", 1, 0x1004, 0, false},
        {"the file id runs past the template", "620682013883021004", 0, 0, 1, true},
        {"nothing but the tag", "62", 0, 0, 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<uint8_t> fcp = FromHex(row.fcp);
        uint16_t id = 0;
        bool folder = false;
        EXPECT_EQ(GetFileIDFromFCPStruct(fcp.data(), fcp.size(), &id), row.idFound);
        EXPECT_EQ(id, row.id);
        EXPECT_EQ(IsFileDF(fcp.data(), fcp.size(), &folder), row.descriptorFound);
        EXPECT_EQ(folder, row.folder);
    }
}

TEST(TokenTlv, ByteOrderAndParameterSetHelpers) {
    uint8_t source[] = {1, 2, 3, 4}, destination[4] = {};
    be2le(destination, source, sizeof source);
    EXPECT_EQ(zt::testing::ToHex(destination, 4), "04030201");
    ReverseBuffer(source, 3);
    EXPECT_EQ(zt::testing::ToHex(source, 4), "03020104");
    uint16_t path[] = {0x1000, 0x1004};
    ConvertPath2BigEndian(path, 2);
    EXPECT_EQ(path[0], 0x0010);
    EXPECT_EQ(path[1], 0x0410);
    const std::pair<int, uint8_t> templates[] = {{'T', 0x10}, {'A', 0x20}, {'F', 0x20}, {'B', 0x30},
                                                 {'G', 0x30}, {'C', 0x40}, {'E', 0xF0}, {'X', 0}};
    for (const auto &[letter, expected] : templates) EXPECT_EQ(ConvParamSet2RSFTempl(letter), expected) << letter;
    EXPECT_EQ(ConvParamSet2PriKeySize('A'), 32);
    EXPECT_EQ(ConvParamSet2PriKeySize('G'), 64);
    EXPECT_EQ(ConvParamSet2PriKeySize('E'), 0);
}

TEST(TokenStatus, TheTwoTablesDifferOnlyWhereTheyShould) {
    struct Row {
        uint16_t statusWord;
        DWORD processor, transport;
        uint32_t attempts;  // what the mapper leaves in its cell (preset 99)
    };
    const Row rows[] = {
        {0x9000, 0, 0, 99},
        {0x6F86, 0, 0, 99},
        {0x63C3, NTE_PROVIDER_DLL_FAIL, SCARD_W_WRONG_CHV, 3},
        {0x63CF, NTE_PROVIDER_DLL_FAIL, SCARD_W_WRONG_CHV, 15},
        {0x63C0, NTE_PROVIDER_DLL_FAIL, SCARD_W_CHV_BLOCKED, 99},
        {0x6300, SCARD_W_WRONG_CHV, SCARD_W_WRONG_CHV, 99},
        {0x6982, RDR_REQ_AUTH_USER, RDR_REQ_AUTH_USER, 99},
        {0x6983, SCARD_W_CHV_BLOCKED, SCARD_W_CHV_BLOCKED, 99},
        {0x6996, NTE_FAIL, NTE_FAIL, 99},
        {0x6F10, NTE_FAIL, NTE_FAIL, 99},
        {0x6A82, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, 99},
        {0x6A84, NTE_TOKEN_KEYSET_STORAGE_FULL, NTE_TOKEN_KEYSET_STORAGE_FULL, 99},
        {0x6A89, ERROR_FILE_EXISTS, ERROR_FILE_EXISTS, 99},
        {0x6FB1, ERROR_BAD_FORMAT, ERROR_BAD_FORMAT, 99},
        {0x6FB3, SCARD_W_CANCELLED_BY_USER, SCARD_W_CANCELLED_BY_USER, 99},
        {0x6FB6, RUTOKEN_E_6FB6, NTE_PROVIDER_DLL_FAIL, 99},
        {0x6D00, NTE_PROVIDER_DLL_FAIL, NTE_PROVIDER_DLL_FAIL, 99},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(zt::testing::ToHex(
            std::vector<uint8_t>{static_cast<uint8_t>(row.statusWord >> 8), static_cast<uint8_t>(row.statusWord)}));
        EXPECT_EQ(ApduProcesserBase::GetRutokenError(static_cast<uint8_t>(row.statusWord >> 8),
                                                     static_cast<uint8_t>(row.statusWord)),
                  row.processor);
        uint32_t attempts = 99;
        EXPECT_EQ(get_rutoken_error(row.statusWord, &attempts), row.transport);
        EXPECT_EQ(attempts, row.attempts);
        EXPECT_EQ(get_rutoken_error(row.statusWord, nullptr), row.transport);
    }
}

TEST(TokenHandlers, TheModelTableGivesPathsPrefixesAndAtrs) {
    struct Row {
        int32_t model;
        const char *path;
        const char *prefixes[3];  // nullptr: the model answers ERROR_NOT_SUPPORTED
        const char *atr;
        bool registryFolders;
    };
    const Row rows[] = {
        {0,
         "\\config\\KeyCarriers\\Rutoken\\Default",
         {"rutoken_", nullptr, nullptr},
         "3B8B015275746F6B656E20454350A0",
         true},
        {1,
         "\\config\\KeyCarriers\\RutokenECP\\Default",
         {"rutoken_ecp_", "rutoken_crypt_", "rutoken_pkcs_"},
         "3B8B015275746F6B656E20445320C1",
         true},
        {2,
         "\\config\\KeyCarriers\\RutokenLite\\Default",
         {"rutoken_lt_", nullptr, nullptr},
         "3B8B015275746F6B656E6C697465C2",
         true},
        {4,
         "\\config\\KeyCarriers\\RutokenECPSC\\Default",
         {"rutoken_ecp_sc_", "rutoken_crypt_sc_", "rutoken_pkcs_sc_"},
         "3B9C96005275746F6B656E4543507363",
         true},
        {5,
         "\\config\\KeyCarriers\\RutokenLiteSC2\\Default",
         {"rutoken_lite_sc2_", nullptr, nullptr},
         "3B9E96005275746F6B656E4C697465534332",
         true},
        {6,
         "\\config\\KeyCarriers\\RutokenPinPad\\Default",
         {nullptr, "pinpad_", "pinpad_pkcs_"},
         "3B8B01527450494E5061642020329C",
         false},
        {7,
         "\\config\\KeyCarriers\\RutokenFkcOld\\Default",
         {"rutoken_ecp_", nullptr, nullptr},
         "3B8B015275746F6B656E20454350A0",
         true},
        {8,
         "\\config\\KeyCarriers\\RutokenECPM\\Default",
         {"rutoken_ecp_m_", "rutoken_crypt_m_", nullptr},
         "3B18967275746F6B656E6D",
         true},
        {9,
         "\\config\\KeyCarriers\\RutokenECPMSC\\Default",
         {"rutoken_ecp_m_sc_", "rutoken_crypt_m_sc_", nullptr},
         "3B1A967275746F6B656E6D7363",
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.model);
        const TTokenConstHandler handler = createTokenConstHandler(row.model);
        ASSERT_EQ(handler.status(), 0u);
        std::string text;
        EXPECT_EQ(handler.GetCarrierConfigPath(text), 0u);
        EXPECT_EQ(text, row.path);
        for (uint32_t applet = 0; applet < 4; ++applet) {
            std::string prefix;
            const char *expected = applet < 3 ? row.prefixes[applet] : nullptr;
            EXPECT_EQ(handler.GetUniquePrefix(applet, prefix), expected ? 0u : ERROR_NOT_SUPPORTED) << applet;
            if (expected) {
                EXPECT_EQ(prefix, expected);
            }
        }
        uint8_t atr[32], mask[32], atrLength = 0, maskLength = 0;
        EXPECT_EQ(handler.GetAtrAndMask(atr, &atrLength, nullptr, &maskLength), ERROR_INVALID_PARAMETER);
        ASSERT_EQ(handler.GetAtrAndMask(atr, &atrLength, mask, &maskLength), 0u);
        EXPECT_EQ(zt::testing::ToHex(atr, atrLength), zt::testing::ToHex(FromHex(row.atr)));
        EXPECT_EQ(zt::testing::ToHex(mask, maskLength), std::string(2u * atrLength, 'f'));
        EXPECT_EQ(handler.RegistryFoldersSupported(), row.registryFolders);
    }
    EXPECT_EQ(createTokenConstHandler(3).status(), ERROR_INVALID_PARAMETER);
}

TEST(TokenHandlers, AContextReportsItsModelsStatus) {
    const std::pair<int32_t, DWORD> models[] = {{0, 0u},
                                                {1, 0u},
                                                {6, 0u},
                                                {3, ERROR_INVALID_PARAMETER},
                                                {10, ERROR_INVALID_PARAMETER},
                                                {-1, ERROR_INVALID_PARAMETER},
                                                {8, 0u},
                                                {9, 0u}};
    for (const auto &[model, status] : models) {
        TRuTokenContext_ context(model);
        EXPECT_EQ(context.Status(), status) << model;
        EXPECT_EQ(context.selectedFolder, kRutokenMasterFile);
        EXPECT_EQ(context.applet, 4u);
        EXPECT_EQ(context.model, -1);
        EXPECT_TRUE(context.adminMayChangeUserPin);
    }
    EXPECT_EQ(CreateProcessorForModel(nullptr, 3), nullptr);
    for (int32_t model : {kRutokenModelEcpM, kRutokenModelEcpMSc}) {
        ApduProcesserBase *processor = CreateProcessorForModel(nullptr, model);
        EXPECT_NE(dynamic_cast<RutokenMicronApduProcesser *>(processor), nullptr) << model;
        delete processor;
    }
}

TEST(TokenHandlers, FunctionalCarrierFlagsKeepTheCallersBits) {
    struct Row {
        int32_t model;
        bool gost512;
        uint16_t in, out;
        DWORD result;
    };
    const Row rows[] = {
        {1, true, 0xFFFF, 0xFEAA, 0},
        {1, false, 0x0000, 0x0222, 0},
        {4, true, 0x0000, 0x0622, 0},
        {7, false, 0xF888, 0xFAAA, 0},
        {6, true, 0x0000, 0x0732, 0},
        {6, false, 0xFFFF, 0xFBBA, 0},
        {0, true, 0x1234, 0x1234, ERROR_NOT_SUPPORTED},
        {2, true, 0x1234, 0x1234, ERROR_NOT_SUPPORTED},
        {8, true, 0xFFFF, 0xF88A, 0},
        {9, false, 0x0000, 0x0002, 0},
    };
    for (const Row &row : rows) {
        TRuTokenContext_ context(row.model);
        uint16_t flags = row.in;
        EXPECT_EQ(context.dynamicHandler.GetFkcFlags(row.gost512, flags), row.result) << row.model;
        EXPECT_EQ(flags, row.out) << row.model;
    }
    TRuTokenContext_ unknown(3);
    uint16_t flags = 0;
    EXPECT_EQ(unknown.dynamicHandler.GetFkcFlags(true, flags), ERROR_INVALID_PARAMETER);
}

TEST(TokenHandlers, ThePinPadVisualisationFlagsComeFromTheConfiguration) {
    constexpr char kKey[] = "\\config\\KeyCarriers\\RutokenPinPad\\Default";
    support_registry_delete_param(kKey, "VisualPassword");
    ASSERT_EQ(support_registry_put_long((std::string(kKey) + "\\NoVisualSign").c_str(), 1), 0u);
    EXPECT_EQ(createTokenConstHandler(6).VisualisationFlags(), kRutokenNoVisualSign);
    EXPECT_EQ(createTokenConstHandler(1).VisualisationFlags(), 0);
    ASSERT_EQ(support_registry_put_long((std::string(kKey) + "\\VisualPassword").c_str(), 5), 0u);
    ASSERT_EQ(support_registry_put_long((std::string(kKey) + "\\NoVisualSign").c_str(), 0), 0u);
    EXPECT_EQ(createTokenConstHandler(6).VisualisationFlags(), kRutokenVisualPassword);
    support_registry_delete_param(kKey, "VisualPassword");
    support_registry_delete_param(kKey, "NoVisualSign");
    EXPECT_EQ(createTokenConstHandler(6).VisualisationFlags(), 0);
}

TEST(TokenHandlers, TheDefaultUserPinIsASetting) {
    support_registry_delete_param("\\config\\Parameters", "RutokenDefaultUserPin");
    EXPECT_EQ(ApduProcesserBase::DefaultUserPin(), "80615297");
    ASSERT_EQ(support_registry_put_string(kRutokenDefaultPinSetting, "11223344"), 0u);
    EXPECT_EQ(ApduProcesserBase::DefaultUserPin(), "11223344");
    support_registry_delete_param("\\config\\Parameters", "RutokenDefaultUserPin");
}

}  // namespace
}  // namespace zt::rutoken::testing
