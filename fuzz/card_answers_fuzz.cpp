// libFuzzer target over what a card answers: APDUs sent through the transport the PC/SC reader hands to card
// modules, to a card whose every answer comes from the input, then both TLV searches over the data it
// returned and over the input's tail; or a carrier hash on a hash-showing reader whose answers are the input's; or
// a card module's handlers of answers: a simple card module's road, or the Rutoken processors' selects and
// information queries followed by the Rutoken carrier module's handlers (names, room, login, parameters, files).
// Exchanges may be secure: the secure-messaging "cipher" then keeps the bytes and the "MAC" folds them, so that the
// input can lay out any deciphered answer.
//
// Input: four control octets, then answers, each a two-octet big-endian length and that many octets (cut at
// the end of the input). Control: [0] bit 0 the protocol (T=0, T=1), bit 1 a mapper, bit 2 no answer buffer,
// bit 3 a raw exchange instead of the built one, bit 4 a carrier hash instead (its algorithm [1] % 4, its data
// length [2] * 8), bit 5 secure messaging, bit 6 its padding, bit 7 a card module instead ([1] % 16: 0 to 5 and
// 8 to 14 the simple card module tables, 6 the Rutoken processor and the PIN-pad module, 7 the Rutoken S processor
// and module; with bit 3 a carrier module, [1] % 9: 0 to 4 the functional-carrier modules fkchdimg, gemfkc, nxpfkc,
// rutokenfkc, smartparkfkc (run with the secure channel on when bit 5 is set), 5 to 8 the InfoCrypt modules Token++,
// Token++ lite, Token++ tls and VPN-Key-TLS); [1] the expected length (0: 256);
// [2] % 64 the command's data length; [3] the tag searched (its low five bits also the BER tag number).
#include <stdint.h>
#include <string.h>

#include <vector>

#include <winapi/errors.h>

#include <winapi/alg_id.h>

#include "cards/reader_transport.h"
#include "fkc/fkc_cards.h"
#include "ic_fkc.h"
#include "ic_fkc/ic_fkc_cards.h"
#include "pcsc/pcsc_reader.h"
#include "pcsc/reader_context.h"
#include "rutoken/apdu_processor.h"
#include "rutoken/micron.h"
#include "rutoken/rutoken_media.h"
#include "simple/simple_cards.h"
#include "support/rdr.h"

namespace {

constexpr size_t kControl = 4;

struct Answers {
    const uint8_t *at;
    size_t left;
};

// The next answer of the input, as the card gives it; none left: the card is gone.
DWORD Exchange(void *user, TPCSCContext_ *, const BYTE *, DWORD, BYTE *answer, DWORD *answerLength) {
    auto *answers = static_cast<Answers *>(user);
    if (answers->left < 2) return SCARD_W_REMOVED_CARD;
    size_t length = static_cast<size_t>(answers->at[0] << 8 | answers->at[1]);
    answers->at += 2;
    answers->left -= 2;
    if (length > answers->left) length = answers->left;
    if (length > *answerLength) length = *answerLength;
    memcpy(answer, answers->at, length);
    answers->at += length;
    answers->left -= length;
    *answerLength = static_cast<DWORD>(length);
    return 0;
}

DWORD Present(void *, TPCSCContext_ *) { return 0; }

DWORD KeepDecrypt(void *, const BYTE *source, uint64_t length, BYTE *destination, uint64_t *destinationLength,
                  TRdrProviderContext_) {
    if (destination != nullptr) {
        if (*destinationLength < length) return ERROR_MORE_DATA;
        memmove(destination, source, length);
    }
    *destinationLength = length;
    return 0;
}
DWORD KeepEncrypt(const BYTE *source, uint64_t length, BYTE *destination, uint64_t *destinationLength, DWORD *word,
                  TRdrProviderContext_ context) {
    *word = 0;
    return KeepDecrypt(nullptr, source, length, destination, destinationLength, context);
}
DWORD FoldMac(const BYTE *data, uint64_t length, BYTE *out, uint64_t *outLength, TRdrProviderContext_) {
    memset(out, 0, 4);
    for (uint64_t i = 0; i < length; ++i) out[i % 4] ^= data[i];
    *outLength = 4;
    return 0;
}

DWORD Mapper(uint16_t status, void *argument) {
    *static_cast<uint16_t *>(argument) = status;
    return status == 0x6A82 ? ERROR_FILE_NOT_FOUND : SCARD_W_UNSUPPORTED_CARD;
}

void Search(const TReaderTransport_ &transport, uint8_t tag, const BYTE *data, size_t length) {
    BYTE value[256];
    TTlvSearch_ simple{tag, 0, 0, length, data, sizeof(value), value};
    if (transport.simple_tlv_search(&simple) == READER_TLV_FOUND && simple.value_length > sizeof(value))
        __builtin_trap();
    TTlvSearch_ ber{
        static_cast<uint8_t>(tag >> 5), static_cast<uint8_t>(tag & 0x1F), tag, length, data, sizeof(value), value};
    if (transport.ber_tlv_search(&ber) == READER_TLV_FOUND && ber.value_length > sizeof(value)) __builtin_trap();
}

// The carrier module registered, attached to the transport through a copy of its own and in the applet; false
// when the module does not register.
bool Attach(TSupSysContext_ &instance, const TReaderTransport_ &transport, unsigned appletNumber) {
    TSupSysRegisterBlock_ registration{};
    if (supsys_call(&instance, SUPSYS_FUN_REGISTER, &registration) != 0) return false;
    instance.handler_context = registration.handler_context;
    TReaderTransport_ attached = transport;
    supsys_call(&instance, SUPSYS_FUN_CONNECT_CARRIER_MODULE, &attached);
    TSupSysFlagWord_ applet{appletNumber};
    supsys_call(&instance, SUPSYS_FUN_SELECT_APPLET, &applet);
    return true;
}

// A whole carrier hash through the reader's handlers: start, data, value (twice, once after a refusal) and
// destroy; a value is never longer than the algorithm's.
void CarrierHash(TPCSCContext_ *reader, uint8_t algorithmIndex, size_t dataLength) {
    static const DWORD kAlgorithms[] = {CALG_SHA1, CALG_GR3411, CALG_GR3411_2012_256, CALG_GR3411_2012_512};
    static const uint64_t kLengths[] = {20, 32, 32, 64};
    char name[] = "Fuzz Nimbrel Pellmark 100 00 00";
    reader->reader_name = name;
    TSupSysContext_ instance{};
    instance.table = pcsc_reader_get_table();
    instance.handler_context = reader;
    TRdrHashInitBlock_ init{kAlgorithms[algorithmIndex % 4], nullptr};
    if (supsys_call(&instance, SUPSYS_FUN_HASH_INIT, &init) != 0) return;
    std::vector<BYTE> data(dataLength, 0xA5);
    uint64_t at = 0;
    while (at < data.size()) {
        TRdrHashDataBlock_ block{init.handle, data.size() - at, data.data() + at, 0};
        if (supsys_call(&instance, SUPSYS_FUN_HASH_DATA, &block) != 0) break;
        if (block.taken == 0 || block.taken > data.size() - at) __builtin_trap();
        at += block.taken;
    }
    for (int i = 0; i < 2; ++i) {
        TRdrHashValueBlock_ value{init.handle, {}, 0};
        if (supsys_call(&instance, SUPSYS_FUN_HASH_GETVAL, &value) == 0 && value.length != kLengths[algorithmIndex % 4])
            __builtin_trap();
    }
    supsys_call(&instance, SUPSYS_FUN_HASH_DESTROY, init.handle);
}

// A simple card module's road over the card: applet, folder, file, size, a read and a write of 300 bytes into
// buffers of exactly that size, the unique name, a login and the folder enumeration. The counts only go down.
void SimpleModule(const TReaderTransport_ &transport, uint8_t tableIndex) {
    static const TSupSysFunctionTable_ *(*const kGetters[])() = {
        inpaspot_media_get_table, inpaspot1_media_get_table, inpaspot2_media_get_table, morphokst_media_get_table,
        mskey_media_get_table,    rosan_media_get_table,     ric_media_get_table,       oscar_media_get_table,
        oscar2_media_get_table,   trust_media_get_table,     mpcosemv_media_get_table,  gemalto_media_get_table,
        novacard_media_get_table};
    constexpr uint8_t kTables = sizeof(kGetters) / sizeof(kGetters[0]);
    tableIndex %= kTables;
    TSupSysContext_ instance{};
    instance.table = kGetters[tableIndex]();
    if (!Attach(instance, transport, 0)) return;
    // Each family's folder name: Rosan's numbered folders, the RIC and OSCAR bases, the named and numbered ones.
    static const char *const kFolders[kTables] = {"A",    "A",    "A", "A",    "A",    "D01", "0B10",
                                                  "0B10", "0B10", "C", "KEYS", "KEYS", "1A2B"};
    const char *folder = kFolders[tableIndex];
    TRdrFolderOpenBlock_ open{strlen(folder), folder, {8, RDR_MODE_READ, {}}};
    supsys_call(&instance, SUPSYS_FUN_FOLDER_OPEN, &open);
    TRdrFileOpenBlock_ file{{8, RDR_MODE_READ | RDR_MODE_WRITE, {}}, 0, nullptr, 2};
    supsys_call(&instance, SUPSYS_FUN_FILE_OPEN, &file);
    TSupSysSizeBlock_ size{0};
    supsys_call(&instance, SUPSYS_FUN_FILE_SIZE, &size);
    std::vector<BYTE> bytes(300, 0x33);
    for (DWORD id : {SUPSYS_FUN_FILE_READ, SUPSYS_FUN_FILE_WRITE}) {
        TRdrFileIoBlock_ io{0, bytes.size(), bytes.data()};
        supsys_call(&instance, id, &io);
        if (io.length > bytes.size()) __builtin_trap();
    }
    char name[32];
    TSupSysStringBlock_ unique{sizeof(name) - 1, name};
    supsys_call(&instance, SUPSYS_FUN_UNIQUE_GET, &unique);
    TRdrLoginBlock_ login{0x20, 6, "123456", 0};
    supsys_call(&instance, SUPSYS_FUN_LOGIN, &login);
    TRdrFolderEnum_ enumeration{};
    if (supsys_call(&instance, SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration) == 0) {
        char letter[3];
        for (int i = 0; i < 20; ++i) {
            enumeration.name = letter;
            enumeration.name_capacity = 2;
            if (supsys_call(&instance, SUPSYS_FUN_FOLDER_ENUM_NEXT, &enumeration) != 0) break;
        }
        supsys_call(&instance, SUPSYS_FUN_FOLDER_ENUM_CLOSE, &enumeration);
    }
    supsys_call(&instance, SUPSYS_FUN_UNREGISTER, nullptr);
}

// Every parser of a Rutoken processor over the answers, each into buffers of exactly the size it is given; what
// a call reports never exceeds them.
void RutokenAnswers(const TReaderTransport_ &transport, bool sDialect) {
    TRuTokenContext_ context(sDialect ? kRutokenModelS : kRutokenModelEcp);
    context.sendSimpleApdu = transport.SendSimpleAPDU;
    context.transportContext = transport.reader;
    context.processor = CreateProcessorForModel(&context, sDialect ? kRutokenModelS : kRutokenModelEcp);
    if (context.processor == nullptr) return;
    auto &processor = *static_cast<RutokenApduProcesser *>(context.processor);
    uint32_t size = 0;
    uint8_t security = 0;
    const uint16_t path[] = {0x1000, 0x1004};
    processor.SelectFile(0x1000, &size, &security);
    processor.SelectFileByPath(path, 2, &size);
    std::vector<uint8_t> fcp(256);
    uint32_t length = 40;
    if (processor.SelectEnumFileOrDF(true, 0, fcp.data(), &length) == 0 && length > 40) __builtin_trap();
    processor.SelectAndGetFCP(0x0002, fcp.data());
    int letter = 0;
    bool f1 = false, f2 = false, f3 = false;
    processor.SelectKeyAndGetParams(0x0002, &letter, &f1, &f2, &f3);
    SRutokenInfo info;
    processor.GetInfo(&info);
    bool utf8 = false;
    uint16_t minimum = 0, maximum = 0;
    processor.GetPinInfo(2, &utf8, &minimum, &maximum);
    std::vector<uint8_t> folder(8);
    length = static_cast<uint32_t>(folder.size());
    if (processor.GetCurrentFolder(folder.data(), &length) == 0 && length > folder.size()) __builtin_trap();
    length = 256;
    processor.SelectCryptoObjectOrDir(RU_CRYPTO_PUBLIC_KEY, false, 2, fcp.data(), &length);
    uint8_t id[8];
    processor.GetID(id);
    uint64_t space = 0;
    processor.GetTokenFreeSpace(true, &space);
    processor.InitTokenProperties();
    uint16_t ids[4];
    size_t count = 4;
    EnumFilesInCurrentFolder(&context, ids, &count);
    uint8_t x[32], y[32];
    processor.GetGost3410KeyPairPubKey(2, 32, x, y);
    uint8_t read[116];
    length = sizeof read;
    if (processor.ReadBinary(&length, read, 0) == 0 && length > sizeof read) __builtin_trap();
    delete context.processor;
}

// The Rutoken carrier module of the dialect over the answers: applet selection, the carrier's names, room and
// parameters, a login, and a file of the file-system applet (S) or the PIN-pad's ECP applet.
void RutokenModule(const TReaderTransport_ &transport, bool sDialect) {
    TSupSysContext_ instance{};
    instance.table = sDialect ? rutoken_media_get_table() : rutokenpinpad_media_get_table();
    if (!Attach(instance, transport, sDialect ? 0u : 1u)) return;
    std::vector<char> text(12);
    TSupSysStringBlock_ name{text.size() - 1, text.data()};
    supsys_call(&instance, SUPSYS_FUN_UNIQUE_GET, &name);
    name = {text.size() - 1, text.data()};
    if (supsys_call(&instance, SUPSYS_FUN_USER_DEFINED_NAME_GET, &name) == 0 &&
        strnlen(text.data(), text.size()) == text.size())
        __builtin_trap();
    TSupSysSizeBlock_ size{};
    supsys_call(&instance, SUPSYS_FUN_GET_FREE_SPACE, &size);
    TRdrAuthBlock_ auth{};
    auth.kind = 0x20;
    supsys_call(&instance, SUPSYS_FUN_GET_AUTH_INFO, &auth);
    const char pin[] = "80615297";
    TRdrLoginBlock_ login{0x20, sizeof pin - 1, pin, 0};
    supsys_call(&instance, SUPSYS_FUN_LOGIN, &login);
    for (const uint32_t param : {RDR_PARAM_PASSWORD_FLAGS, RDR_PARAM_AUTH_STATE}) {
        TRdrParamBlock_ block{param, 0x20};
        supsys_call(&instance, SUPSYS_FUN_GET_PARAM, &block);
    }
    char room[9] = {};
    TRdrDefaultPasswordBlock_ password{RDR_PARAM_DEFAULT_PASSWORD_INTO, room, sizeof room, 0x20};
    supsys_call(&instance, SUPSYS_FUN_GET_PARAM, &password);
    static_cast<TRuTokenContext_ *>(instance.handler_context)->selectedFolder = 0x0A00;
    const char *file = sDialect ? nullptr : "certificate_kx.key";
    TRdrFileOpenBlock_ open{{8, 0, {}}, file != nullptr ? strlen(file) : 0, file, 2};
    supsys_call(&instance, SUPSYS_FUN_FILE_OPEN, &open);
    supsys_call(&instance, SUPSYS_FUN_FILE_SIZE, &size);
    std::vector<uint8_t> read(32);
    TRdrFileIoBlock_ io{0, read.size(), read.data()};
    supsys_call(&instance, SUPSYS_FUN_FILE_READ, &io);
    supsys_call(&instance, SUPSYS_FUN_UNREGISTER, nullptr);
}

// The Rutoken ECP and PKCS applets' containers and keys over the answers: the container directory listed and a
// container opened, a public key read, a signature and a key agreement of a pair taken as present, the PKCS
// applet's pairs listed and opened. Every length they report stays within the buffers given.
void RutokenKeys(const TReaderTransport_ &transport) {
    TSupSysContext_ instance{};
    instance.table = rutokenecp_media_get_table();
    if (!Attach(instance, transport, 1u)) return;
    auto &context = *static_cast<TRuTokenContext_ *>(instance.handler_context);
    for (const uint32_t applet : {1u, 2u}) {
        TSupSysFlagWord_ word{applet};
        if (applet == 2 && supsys_call(&instance, SUPSYS_FUN_SELECT_APPLET, &word) != 0) break;
        TRdrFolderEnum_ handle{};
        handle.instance = &instance;
        if (supsys_call(&instance, SUPSYS_FUN_FOLDER_ENUM_OPEN, &handle) == 0) {
            std::vector<char> name(handle.name_capacity + 1);
            handle.name = name.data();
            const uint64_t capacity = handle.name_capacity;
            while (supsys_call(&instance, SUPSYS_FUN_FOLDER_ENUM_NEXT, &handle) == 0) {
                if (handle.name_capacity > capacity) __builtin_trap();
                handle.name_capacity = capacity;
            }
            supsys_call(&instance, SUPSYS_FUN_FOLDER_ENUM_CLOSE, &handle);
        }
        const char container[] = "ab01";
        TRdrFolderOpenBlock_ open{sizeof container - 1, container, {8, 0, {}}};
        supsys_call(&instance, SUPSYS_FUN_FOLDER_OPEN, &open);
    }
    TSupSysFlagWord_ ecp{1};
    if (supsys_call(&instance, SUPSYS_FUN_SELECT_APPLET, &ecp) == 0) {
        context.keyPairs[0] = {1, 0, 2, 2, 0, 0};
        uint8_t point[128] = {};
        TRdrPubKeyBlock_ key{};
        key.key_number = 1;
        key.what = RDR_PUBKEY_KEY | RDR_PUBKEY_PARAMS;
        key.public_key = point;
        key.first = sizeof point;
        supsys_call(&instance, SUPSYS_FUN_PUBKEY_PARAMS, &key);
        uint8_t hash[32] = {1}, r[32], s[32];
        TRdrSignatureBlock_ sign{0, hash, sizeof hash, r, sizeof r, s, sizeof s, nullptr, 1};
        if (supsys_call(&instance, SUPSYS_FUN_SIGNATURE, &sign) == 0 && (sign.a8 > sizeof r || sign.a10 > sizeof s))
            __builtin_trap();
        uint8_t ukm[8] = {1}, agreed[32];
        TRdrAgreementBlock_ dh{0, point, 32, ukm, sizeof ukm, nullptr, 0, agreed, sizeof agreed, 1};
        if (supsys_call(&instance, SUPSYS_FUN_DH, &dh) == 0 && dh.a11 > sizeof agreed) __builtin_trap();
    }
    supsys_call(&instance, SUPSYS_FUN_UNREGISTER, nullptr);
}

// The micron layer over the answers: the scopes' switches and logins, the key listing and free id, a key's
// parameters and public key, generation (the public key split and reversed), signature and deletion. Nothing is
// read past what the answers gave.
void MicronKeys(const TReaderTransport_ &transport) {
    TSupSysContext_ instance{};
    instance.table = rutokenecpm_media_get_table();
    if (!Attach(instance, transport, 1u)) return;
    auto &context = *static_cast<TRuTokenContext_ *>(instance.handler_context);
    if (context.processor == nullptr) {
        supsys_call(&instance, SUPSYS_FUN_UNREGISTER, nullptr);
        return;
    }
    auto &processor = static_cast<RutokenMicronApduProcesser &>(*context.processor);
    uint16_t id = 0;
    processor.funcs().GetFreeId4KeyOnMicron(id);
    int letter = 0;
    bool agreement = false, confirm = false, bit4 = false;
    processor.SelectKeyAndGetParams(0x8002, &letter, &agreement, &confirm, &bit4);
    uint8_t x[32], y[32], hash[32] = {1}, signature[64];
    processor.GetGost3410KeyPairPubKey(2, sizeof x, x, y);
    processor.SignOnToken(2, hash, signature, sizeof hash);
    context.containerName = "ab01";
    context.selectedFolder = 0x0002;
    processor.GenGost3410KeyPairOnToken(1, 'A', true, false, false, nullptr, nullptr, x, y, 0, 0);
    processor.DelPrivKey(2);
    supsys_call(&instance, SUPSYS_FUN_UNREGISTER, nullptr);
}

// A functional-carrier module's handlers of answers, every output buffer exactly as large as the block says; the
// lengths they report never exceed them. With `channel` the module is told the secure channel is open, so the
// commands that need it reach the card.
void FkcModule(const TReaderTransport_ &transport, uint8_t pick, bool channel) {
    const TSupSysFunctionTable_ *(*const tables[])() = {fkchdimg_media_get_table, gemfkc_media_get_table,
                                                        nxpfkc_media_get_table, rutokenfkc_media_get_table,
                                                        smartparkfkc_media_get_table};
    TSupSysContext_ instance{};
    instance.table = tables[pick % 5]();
    if (!Attach(instance, transport, 0)) return;
    for (uint32_t number :
         {RDR_PARAM_FKC_FLAGS, RDR_PARAM_FKC_CRYPT_FLAGS, RDR_PARAM_PASSWORD_FLAGS, RDR_PARAM_UNIVERSAL_FLAGS}) {
        TRdrParamBlock_ param{number, 0};
        supsys_call(&instance, SUPSYS_FUN_GET_PARAM, &param);
    }
    TRdrSespakeCountersBlock_ counters{RDR_PARAM_SESPAKE_COUNTERS, 0x20, 0, 0};
    supsys_call(&instance, SUPSYS_FUN_GET_PARAM, &counters);
    std::vector<char> password(9);
    TRdrDefaultPasswordBlock_ fallback{RDR_PARAM_DEFAULT_PASSWORD_INTO, password.data(), password.size() - 1, 0x20};
    supsys_call(&instance, SUPSYS_FUN_GET_PARAM, &fallback);
    std::vector<BYTE> salt(16);
    TRdrAuthBlock_ auth{};
    auth.kind = 0x20;
    auth.selector = RDR_AUTH_SESPAKE_FULL;
    auth.data = salt.data();
    supsys_call(&instance, SUPSYS_FUN_GET_AUTH_INFO, &auth);
    TSupSysPasswordTypeBlock_ type{0x20};
    supsys_call(&instance, SUPSYS_FUN_PASSWORD_TYPE, &type);
    std::vector<uint32_t> ids(4);
    TRdrAlgIdBlock_ algids{1, 0, ids.size(), ids.data()};
    supsys_call(&instance, SUPSYS_FUN_GET_ALGID_INFO, &algids);
    std::vector<char> name(9);
    TSupSysStringBlock_ unique{name.size() - 1, name.data()};
    supsys_call(&instance, SUPSYS_FUN_UNIQUE_GET, &unique);
    TSupSysStringBlock_ folderName{name.size(), name.data()};
    supsys_call(&instance, SUPSYS_FUN_GET_DEFAULT_FOLDER, &folderName);
    TRdrFolderEnum_ enumeration{};
    if (supsys_call(&instance, SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration) == 0) {
        std::vector<char> next(enumeration.name_capacity + 1);
        for (int i = 0; i < 20; ++i) {
            enumeration.name = next.data();
            enumeration.name_capacity = next.size() - 1;
            if (supsys_call(&instance, SUPSYS_FUN_FOLDER_ENUM_NEXT, &enumeration) != 0) break;
        }
        supsys_call(&instance, SUPSYS_FUN_FOLDER_ENUM_CLOSE, &enumeration);
    }
    TRdrFolderOpenBlock_ open{4, "ABCD", {8, RDR_MODE_READ, {}}};
    supsys_call(&instance, SUPSYS_FUN_FOLDER_OPEN, &open);
    std::vector<BYTE> host(128, 0x11), card(128), mac(32, 0x22), cardMac(32);
    // The host's point and MAC come first, the card's answers second, as the carrier layer passes them.
    TRdrSespakeFirstBlock_ first{0x20, 1, 1, reinterpret_cast<uintptr_t>(host.data()),
                                 reinterpret_cast<uintptr_t>(card.data())};
    supsys_call(&instance, SUPSYS_FUN_AUTH_CHALLENGE, &first);
    TRdrSespakeSecondBlock_ second{0x20, 1, 2, mac.data(), cardMac.data()};
    supsys_call(&instance, SUPSYS_FUN_AUTH_CHALLENGE, &second);
    TSupSysSmStateBlock_ state{channel ? 1u : 0u, 0x20};
    supsys_call(&instance, SUPSYS_FUN_SET_SM_STATE, &state);
    std::vector<BYTE> salted(128, 0x55);
    TRdrAuthBlock_ setAuth{};
    setAuth.kind = 0x20;
    setAuth.selector = RDR_AUTH_SET_SESPAKE_FULL;
    setAuth.identifier = 2;
    setAuth.data = salt.data();
    setAuth.last.pointer = salted.data();
    supsys_call(&instance, SUPSYS_FUN_SET_AUTH_INFO, &setAuth);
    TRdrLoginBlock_ login{0x20, 6, "123456", 0};
    supsys_call(&instance, SUPSYS_FUN_LOGIN, &login);
    TRdrHashValueBlock_ value{};
    supsys_call(&instance, SUPSYS_FUN_HASH_GETVAL, &value);
    if (value.length > RDR_HASH_VALUE_MAX) __builtin_trap();
    TRdrFileOpenBlock_ file{{8, RDR_MODE_READ | RDR_MODE_WRITE, {}}, 3, "key", 0};
    supsys_call(&instance, SUPSYS_FUN_FILE_OPEN, &file);
    TRdrFileOpenBlock_ header{{8, RDR_MODE_READ | RDR_MODE_WRITE, {}}, 10, "header.key", 0};
    supsys_call(&instance, SUPSYS_FUN_FILE_OPEN, &header);
    TSupSysSizeBlock_ size{};
    supsys_call(&instance, SUPSYS_FUN_FILE_SIZE, &size);
    std::vector<BYTE> bytes(300, 0x33);
    for (DWORD id : {SUPSYS_FUN_FILE_READ, SUPSYS_FUN_FILE_WRITE}) {
        TRdrFileIoBlock_ io{0, bytes.size(), bytes.data()};
        supsys_call(&instance, id, &io);
        if (io.length > bytes.size()) __builtin_trap();
    }
    std::vector<BYTE> point(128), hash(64, 0x44), r(64), s(64), t(64), agreed(32), ukm(8, 1);
    TRdrKeyGenBlock_ gen{};
    gen.a2 = 9;
    gen.a12 = point.data();
    gen.a8 = hash.data();
    gen.a9 = static_cast<uint32_t>(hash.size());
    supsys_call(&instance, SUPSYS_FUN_NEW_KEY, &gen);
    for (uint32_t step : {1u, 2u}) {
        TRdrKeySetBlock_ set{};
        set.a2 = hash.data();
        set.a3 = 32;
        set.a4 = point.data();
        set.a5 = 4;
        set.step = step;
        supsys_call(&instance, SUPSYS_FUN_KEY_SET, &set);
    }
    TRdrSignatureBlock_ sign{1, hash.data(), hash.size(), r.data(), 0, s.data(), 0, nullptr, 1};
    supsys_call(&instance, SUPSYS_FUN_SIGNATURE, &sign);
    TRdrAgreementBlock_ dh{0, point.data(), 64, ukm.data(), ukm.size(), nullptr, 0, agreed.data(), 0, 1};
    supsys_call(&instance, SUPSYS_FUN_DH, &dh);
    std::vector<char> oid(20);
    TRdrPubKeyBlock_ key{};
    key.key_number = 1;
    key.what = 0x3F;
    key.public_key = point.data();
    key.first = static_cast<uint32_t>(point.size());
    key.oid = oid.data();
    supsys_call(&instance, SUPSYS_FUN_PUBKEY_PARAMS, &key);
    TRdrWeakSignature1Block_ weak{};
    weak.a6 = hash.data();
    weak.a7 = hash.size();
    weak.a8 = r.data();
    weak.a10 = s.data();
    weak.a12 = t.data();
    supsys_call(&instance, SUPSYS_FUN_WEAK_SIGNATURE_1, &weak);
    TRdrWeakSignature2Block_ weak2{0, hash.data(), 32, r.data(), 0, 0};
    if (supsys_call(&instance, SUPSYS_FUN_WEAK_SIGNATURE_2, &weak2) == 0 && weak2.a7 > r.size()) __builtin_trap();
    supsys_call(&instance, SUPSYS_FUN_RESET_DEFAULT_PIN, nullptr);
    TSupSysFlagWord_ role{0x20};
    supsys_call(&instance, SUPSYS_FUN_CLEAR_TRIES, &role);
    supsys_call(&instance, SUPSYS_FUN_LOGOUT, nullptr);
    // The module's table of open files must not keep this context once it is gone.
    supsys_call(&instance, SUPSYS_FUN_FILE_CLOSE, nullptr);
    supsys_call(&instance, SUPSYS_FUN_UNREGISTER, nullptr);
}

// An InfoCrypt module attached by its card's ATR, through its handlers of answers: selection, password
// information, parameters, SESPAKE's card side, login, files, folders and keys (the Lite module's file system
// instead of keys); the waits of the button and the reset do not sleep.
void InfoCryptModule(const TReaderTransport_ &transport, unsigned which) {
    static const struct {
        const TSupSysFunctionTable_ *(*table)();
        const char *atr;
    } kModules[] = {
        {tokenplusplus_media_get_table,
         "\x3B\xDF\x18\x00\x81\x31\xFE\x67\x00\x5C\x49\x43\x4D\xD4\x91\x47\xD2\x77\x00\x00\x38\x33\x00\x59"},
        {tokenpluspluslite_media_get_table,
         "\x3B\xDF\x18\x00\x81\x31\xFE\x67\x00\x56\x49\x6E\x66\x6F\x43\x72\x73\x30\x20\x00\x00\x90\x00\x54"},
        {tokenplusplustls_media_get_table,
         "\x3B\xDF\x18\x00\x81\x31\xFE\x67\x00\x5C\x49\x43\x4D\xD4\x91\x47\xD2\x79\x00\x00\x38\x33\x00\x57"},
        {vpnkeytls_media_get_table,
         "\x3B\xDF\x18\x00\x81\x31\xFE\x67\x00\x5C\x49\x43\x4D\xD4\x91\x47\xD2\x76\x00\x00\x38\x33\x00\x58"},
    };
    zt::ic_fkc::ic_fkc_sleep = [](uint32_t) {};
    const auto &module = kModules[which % 4];
    TReaderTransport_ card = transport;
    card.atr = reinterpret_cast<const BYTE *>(module.atr);
    card.atr_len = 24;
    TSupSysContext_ instance{};
    instance.table = module.table();
    if (!Attach(instance, card, 0)) return;
    for (uint32_t number : {RDR_PARAM_FKC_FLAGS, RDR_PARAM_FKC_CRYPT_FLAGS, RDR_PARAM_PASSWORD_FLAGS,
                            RDR_PARAM_UNIVERSAL_FLAGS, RDR_PARAM_AUTH_STATE}) {
        TRdrParamBlock_ param{number, 0x21};
        supsys_call(&instance, SUPSYS_FUN_GET_PARAM, &param);
    }
    TRdrSespakeCountersBlock_ counters{RDR_PARAM_SESPAKE_COUNTERS, 0x20, 0, 0};
    supsys_call(&instance, SUPSYS_FUN_GET_PARAM, &counters);
    std::vector<char> password(9);
    TRdrDefaultPasswordBlock_ fallback{RDR_PARAM_DEFAULT_PASSWORD_INTO, password.data(), password.size() - 1, 0x21};
    supsys_call(&instance, SUPSYS_FUN_GET_PARAM, &fallback);
    std::vector<BYTE> salt(16), point(128, 0x11), card2(128), mac(32, 0x22), cardMac(32);
    TRdrAuthBlock_ auth{};
    auth.kind = 0x21;
    auth.selector = RDR_AUTH_SESPAKE_FULL;
    auth.data = salt.data();
    supsys_call(&instance, SUPSYS_FUN_GET_AUTH_INFO, &auth);
    auth.selector = RDR_AUTH_SET_SESPAKE_FULL;
    auth.identifier = 11;
    auth.last.pointer = point.data();
    supsys_call(&instance, SUPSYS_FUN_SET_AUTH_INFO, &auth);
    TRdrSespakeFirstBlock_ first{0x21, 1, 1, reinterpret_cast<uintptr_t>(point.data()),
                                 reinterpret_cast<uintptr_t>(card2.data())};
    supsys_call(&instance, SUPSYS_FUN_AUTH_CHALLENGE, &first);
    TRdrSespakeSecondBlock_ second{0x21, 1, 2, mac.data(), cardMac.data()};
    supsys_call(&instance, SUPSYS_FUN_AUTH_CHALLENGE, &second);
    TRdrLoginBlock_ login{0x21, 6, "123456", 0};
    if (which % 4 == 1) login = {0x21, 8, "12345678", 0};
    supsys_call(&instance, SUPSYS_FUN_LOGIN, &login);
    std::vector<char> name(9);
    TSupSysStringBlock_ unique{name.size() - 1, name.data()};
    supsys_call(&instance, SUPSYS_FUN_UNIQUE_GET, &unique);
    TSupSysStringBlock_ folderName{name.size() - 1, name.data()};
    supsys_call(&instance, SUPSYS_FUN_GET_DEFAULT_FOLDER, &folderName);
    TRdrFolderEnum_ enumeration{};
    if (supsys_call(&instance, SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration) == 0) {
        std::vector<char> next(enumeration.name_capacity + 1);
        for (int i = 0; i < 20; ++i) {
            enumeration.name = next.data();
            enumeration.name_capacity = next.size() - 1;
            if (supsys_call(&instance, SUPSYS_FUN_FOLDER_ENUM_NEXT, &enumeration) != 0) break;
        }
        supsys_call(&instance, SUPSYS_FUN_FOLDER_ENUM_CLOSE, &enumeration);
    }
    TRdrFolderOpenBlock_ open{4, "1A2B", {8, RDR_MODE_CREATE, {}}};
    supsys_call(&instance, SUPSYS_FUN_FOLDER_OPEN, &open);
    TRdrFileOpenBlock_ file{{8, RDR_MODE_READ | RDR_MODE_WRITE | RDR_MODE_CREATE, {}}, 10, "header.key", 0};
    supsys_call(&instance, SUPSYS_FUN_FILE_OPEN, &file);
    std::vector<BYTE> bytes(300, 0x33);
    for (DWORD id : {SUPSYS_FUN_FILE_READ, SUPSYS_FUN_FILE_WRITE}) {
        TRdrFileIoBlock_ io{0, bytes.size(), bytes.data()};
        supsys_call(&instance, id, &io);
        if (io.length > bytes.size()) __builtin_trap();
    }
    TSupSysSizeBlock_ size{300};
    supsys_call(&instance, SUPSYS_FUN_FILE_CHSIZE, &size);
    supsys_call(&instance, SUPSYS_FUN_GET_FREE_SPACE, &size);
    std::vector<BYTE> hash(32, 0x44), r(64), s(64), agreed(32), ukm(8, 1);
    TRdrKeyGenBlock_ gen{};
    gen.a2 = 9;
    gen.a12 = point.data();
    supsys_call(&instance, SUPSYS_FUN_NEW_KEY, &gen);
    TRdrKeySetBlock_ set{};
    set.a2 = hash.data();
    set.a4 = point.data();
    set.a3 = 32;
    set.a5 = 2;
    for (uint32_t step : {1u, 2u}) {
        set.step = step;
        supsys_call(&instance, SUPSYS_FUN_KEY_SET, &set);
    }
    TRdrSignatureBlock_ sign{1, hash.data(), hash.size(), r.data(), 0, s.data(), 0, nullptr, 1};
    supsys_call(&instance, SUPSYS_FUN_SIGNATURE, &sign);
    TSupSysSmStateBlock_ on{1, 0x21};
    supsys_call(&instance, SUPSYS_FUN_SET_SM_STATE, &on);
    TRdrAgreementBlock_ dh{0, point.data(), 32, ukm.data(), ukm.size(), nullptr, 0, agreed.data(), 0, 1};
    supsys_call(&instance, SUPSYS_FUN_DH, &dh);
    TRdrFileUnlinkBlock_ unlink{10, "header.key", 0};
    supsys_call(&instance, SUPSYS_FUN_FILE_UNLINK, &unlink);
    supsys_call(&instance, SUPSYS_FUN_FOLDER_CLEAR, nullptr);
    supsys_call(&instance, SUPSYS_FUN_LOGOUT, nullptr);
    supsys_call(&instance, SUPSYS_FUN_RESET_DEFAULT_PIN, nullptr);
    supsys_call(&instance, SUPSYS_FUN_UNREGISTER, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kControl) return 0;
    const uint8_t flags = data[0], expected = data[1], dataLength = data[2] % 64, tag = data[3];
    Answers answers{data + kControl, size - kControl};
    TPcscCardLink_ link{Exchange, Present, &answers};
    TPCSCContext_ reader{};
    reader.link = &link;
    reader.protocol = (flags & 1) != 0 ? READER_PROTOCOL_T1 : READER_PROTOCOL_T0;
    if ((flags & 0x10) != 0) {
        CarrierHash(&reader, expected, static_cast<size_t>(data[2]) * 8);
        return 0;
    }
    const bool secure = (flags & 0x20) != 0;
    if (secure) {
        reader.encrypt = KeepEncrypt;
        reader.decrypt = KeepDecrypt;
        reader.compute_mac = FoldMac;
        reader.pad = (flags & 0x40) != 0 ? 1 : 0;
    }
    TReaderTransport_ transport;
    pcsc_fill_transport(&reader, nullptr, &transport);
    if ((flags & 0x80) != 0) {
        const uint8_t pick = expected % 16;
        if ((flags & 8) != 0) {
            if (expected % 9 < 5)
                FkcModule(transport, expected % 9, secure);
            else
                InfoCryptModule(transport, expected % 9 - 5);
        } else if (pick == 6 || pick == 7) {
            RutokenAnswers(transport, pick == 7);
            RutokenModule(transport, pick == 7);
            if (pick == 6 && (flags & 4) == 0) RutokenKeys(transport);
            if (pick == 6 && (flags & 4) != 0) MicronKeys(transport);
        } else {
            SimpleModule(transport, pick < 6 ? pick : pick - 2);
        }
        return 0;
    }

    // Every buffer is exactly as long as the caller says, so that a write past one is a fault.
    const BYTE header[] = {0x00, 0xB0, 0x00, 0x00};
    std::vector<BYTE> command(dataLength, 0x5A);
    const uint64_t capacity = expected == 0 ? 256 : expected;
    std::vector<BYTE> answer(capacity);
    uint64_t length = expected;
    uint16_t status = 0;
    if ((flags & 8) != 0) {
        std::vector<BYTE> raw(header, header + sizeof(header));
        raw.insert(raw.end(), command.begin(), command.end());
        length = capacity < 2 ? 2 : capacity;
        answer.resize(length);
        const TReaderSendApdu_ send = secure ? transport.SendSecureAPDU : transport.SendAPDU;
        if (send(&reader, raw.data(), raw.size(), answer.data(), &length) == 0 && length > answer.size())
            __builtin_trap();
    } else {
        const bool buffer = (flags & 4) == 0;
        const DWORD result =
            transport.SendSimpleAPDU(&reader, secure ? 1 : 0, (flags & 2) != 0 ? Mapper : nullptr, header,
                                     command.empty() ? nullptr : command.data(), command.size(),
                                     buffer ? answer.data() : nullptr, buffer ? &length : nullptr, &status);
        // The reported length may exceed the buffer (the whole answer is told); only what fits was copied.
        if (result == 0 && buffer && (flags & 2) == 0 && length > capacity) __builtin_trap();
        if (result != 0 || !buffer) length = 0;
    }
    Search(transport, tag, answer.data(), length < answer.size() ? length : answer.size());
    Search(transport, tag, data + kControl, size - kControl);
    return 0;
}
