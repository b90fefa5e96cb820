// Token++ lite: key containers as ISO 7816-4 files. A container is a folder under the master file named by a
// hexadecimal number, its key files are elementary files made from templates with access conditions of their own,
// and the card is guarded by an 8-character PIN whose factory value sits in file 3000. The module keeps the card's
// current file in step with the folder and file it has open, and puts it back after probing the PIN file.
#include <string.h>

#include <algorithm>
#include <iterator>

#include "ic_fkc.h"

namespace zt::ic_fkc {
namespace {

constexpr uint16_t kMasterFile = 0x3F00, kFactoryPinFile = 0x3000;
constexpr BYTE kFromCurrent = 0x09, kFromMaster = 0x08;
constexpr BYTE kWithRecord = 0x00, kNoRecord = 0x0C;
constexpr uint8_t kTransparentEf = 0x01, kDedicatedFile = 0x38, kAccessMode = 0x87;
constexpr uint8_t kPrivate = 0x91, kFree = 0x00;
constexpr uint64_t kReadChunk = 255, kWriteChunk = 250;
constexpr size_t kFactoryPinRoom = 128;
constexpr uint32_t kFactoryPinFlags = 0x6422, kOwnPinFlags = 0x6022;
constexpr BYTE kFreeSpaceTag = 0x82;

bool IsDf(const TIcFcp_ &fcp) { return (fcp.descriptor & kDedicatedFile) == kDedicatedFile; }

constexpr StatusRow kIsoStatus[] = {
    {0x9000, 0},
    {0x63C0, SCARD_W_CHV_BLOCKED},
    {0x6983, SCARD_W_CHV_BLOCKED},
    {0x6400, SCARD_E_NOT_READY},
    {0x6600, SCARD_E_READ_ONLY_CARD},
    {0x6882, RDR_REQ_DROP_SM},
    {0x6900, NTE_PERM},
    {0x6981, ERROR_INVALID_PARAMETER},
    {0x6A80, ERROR_INVALID_PARAMETER},
    {0x6A86, ERROR_INVALID_PARAMETER},
    {0x6A87, ERROR_INVALID_PARAMETER},
    {0x6982, RDR_REQ_AUTH_USER},
    {0x6A82, ERROR_FILE_NOT_FOUND},
    {0x6A84, NTE_TOKEN_KEYSET_STORAGE_FULL},
    {0x6A89, NTE_EXISTS},
    {0x6D00, ERROR_NOT_SUPPORTED},
};

// The Lite module's exchange: always in the clear, its own mapper.
DWORD Transmit(TIcFkcContext_ &c, const BYTE header[4], const BYTE *data, uint64_t length, BYTE *answer,
               uint64_t *answerLength) {
    if (c.transmit == nullptr) return SCARD_W_REMOVED_CARD;
    return c.transmit(c.reader, 0, get_tpp_lite_iso_error, header, length > 0 ? data : nullptr, length, answer,
                      answer != nullptr ? answerLength : nullptr, &c.tries_left);
}

// A select whose answer, when a record is wanted, must parse.
DWORD Select(TIcFkcContext_ &c, const BYTE header[4], const BYTE *data, uint64_t length, TIcFcp_ *fcp) {
    if (fcp == nullptr) return Transmit(c, header, data, length, nullptr, nullptr);
    Answer answer;
    answer.length = answer.store.size();
    if (const DWORD status = Transmit(c, header, data, length, answer.bytes(), &answer.length); status != 0)
        return status;
    // An answer that is no file-control record is no file this module can use.
    return parse_fcp(answer.bytes(), std::min<uint64_t>(answer.length, answer.store.size()), fcp) ? 0 : NTE_FAIL;
}

DWORD tpp_lite_cd_by_path(TIcFkcContext_ &c, BYTE from, const uint16_t *ids, size_t count, TIcFcp_ *fcp) {
    BYTE path[4];
    for (size_t i = 0; i < count; ++i) {
        path[2 * i] = static_cast<BYTE>(ids[i] >> 8);
        path[2 * i + 1] = static_cast<BYTE>(ids[i]);
    }
    const BYTE header[] = {0x00, 0xA4, from, fcp != nullptr ? kWithRecord : kNoRecord};
    return Select(c, header, path, 2 * count, fcp);
}

DWORD tpp_lite_cd_root(TIcFkcContext_ &c, TIcFcp_ *fcp) {
    const BYTE header[] = {0x00, 0xA4, 0x00, fcp != nullptr ? kWithRecord : kNoRecord};
    const BYTE path[] = {kMasterFile >> 8, kMasterFile & 0xFF};
    return Select(c, header, path, sizeof path, fcp);
}

DWORD tpp_lite_create_file(TIcFkcContext_ &c, const TIcFcp_ &fcp) {
    BYTE packed[kPackedFcp];
    pack_fcp(fcp, packed, sizeof packed);
    const BYTE header[] = {0x00, 0xE0, 0x00, 0x00};
    return Transmit(c, header, packed, sizeof packed, nullptr, nullptr);
}

// Deletes `id` in the current folder, or the current file itself when `id` is 0.
DWORD tpp_lite_delete_file(TIcFkcContext_ &c, uint16_t id) {
    const BYTE header[] = {0x00, 0xE4, 0x00, 0x00};
    const BYTE data[] = {static_cast<BYTE>(id >> 8), static_cast<BYTE>(id)};
    return Transmit(c, header, data, id != 0 ? sizeof data : 0, nullptr, nullptr);
}

DWORD tpp_lite_get_card_data(TIcFkcContext_ &c, Answer &answer) {
    const BYTE header[] = {0x00, 0xCA, 0x02, 0x66};
    answer.length = answer.store.size();
    const DWORD status = Transmit(c, header, nullptr, 0, answer.bytes(), &answer.length);
    if (status == 0 && answer.length > answer.store.size()) return ERROR_INVALID_PARAMETER;
    return status;
}

// The value of the first simple-TLV object `tag` in [data, data + length), or null; an object that runs past the
// end ends the walk.
const BYTE *FindObject(BYTE tag, const BYTE *data, uint64_t length, uint64_t *valueLength) {
    for (uint64_t at = 0; at + 2 <= length;) {
        const uint64_t size = data[at + 1];
        if (size > length - at - 2) return nullptr;
        if (data[at] == tag) {
            *valueLength = size;
            return data + at + 2;
        }
        at += 2 + size;
    }
    return nullptr;
}

// The objects inside the card data's 66 and 73 headers.
const BYTE *CardDataObjects(const Answer &answer, uint64_t *length) {
    const BYTE *a = answer.store.data();
    if (answer.length < 4 || a[0] != 0x66 || a[2] != 0x73) return nullptr;
    const uint64_t outer = std::min<uint64_t>(a[1], answer.length - 2);
    if (outer < 2) return nullptr;
    *length = std::min<uint64_t>(a[3], outer - 2);
    return a + 4;
}

// `name` of up to `room` - 1 characters from objects 45 and 81.
bool UniqueName(const Answer &answer, char *name, size_t room) {
    uint64_t length = 0, outer = 0, inner = 0;
    const BYTE *objects = CardDataObjects(answer, &length);
    const BYTE *card = objects != nullptr ? FindObject(0x45, objects, length, &outer) : nullptr;
    if (card == nullptr || outer < 2) return false;
    const BYTE *unique = FindObject(0x81, card + 2, outer - 2, &inner);
    if (unique == nullptr || inner == 0 || inner >= room) return false;
    memcpy(name, unique, inner);
    name[inner] = '\0';
    return true;
}

bool PinState(const Answer &answer, uint16_t *status) {
    uint64_t length = 0, size = 0;
    const BYTE *objects = CardDataObjects(answer, &length);
    const BYTE *state = objects != nullptr ? FindObject(0x67, objects, length, &size) : nullptr;
    if (state == nullptr || size < 6 || state[0] != 0x73 || state[2] != 0x85 || state[3] != 0x02) return false;
    *status = static_cast<uint16_t>(state[4] << 8 | state[5]);
    return true;
}

// Puts the card's current file back where the module left it.
DWORD RestoreSelection(TIcFkcContext_ &c) {
    if (const DWORD status = tpp_lite_cd_root(c, nullptr); status != 0) return status;
    uint16_t path[2];
    size_t count = 0;
    if (c.id_df != 0) path[count++] = c.id_df;
    if (c.id_ef != 0) path[count++] = c.id_ef;
    return count > 0 ? tpp_lite_cd_by_path(c, kFromMaster, path, count, nullptr) : 0;
}

DWORD tpp_lite_is_default_password(TIcFkcContext_ &c, bool *factory) {
    const DWORD probe = tpp_lite_cd_by_path(c, kFromMaster, &kFactoryPinFile, 1, nullptr);
    *factory = probe != ERROR_FILE_NOT_FOUND;
    const DWORD restored = RestoreSelection(c);
    return probe != 0 && probe != ERROR_FILE_NOT_FOUND ? probe : restored;
}

DWORD tpp_lite_read_default_password(TIcFkcContext_ &c, BYTE *buffer, uint64_t capacity, uint64_t *length) {
    TIcFcp_ fcp{};
    if (const DWORD status = tpp_lite_cd_by_path(c, kFromMaster, &kFactoryPinFile, 1, &fcp); status != 0) return status;
    DWORD read = 0;
    if (fcp.size > capacity) {
        read = ERROR_MORE_DATA;
    } else {
        const BYTE header[] = {0x00, 0xB0, 0x00, 0x00};
        // An empty file asks the transport for 256 bytes, more than the caller's buffer may hold: the answer lands
        // in a full-size buffer and is copied out only once it is known to fit the file.
        Answer answer;
        answer.length = static_cast<BYTE>(fcp.size);
        read = Transmit(c, header, nullptr, 0, answer.bytes(), &answer.length);
        if (read == 0 && answer.length > fcp.size) read = ERROR_INVALID_PARAMETER;
        if (read == 0) {
            memcpy(buffer, answer.bytes(), answer.length);
            *length = answer.length;
        }
    }
    const DWORD restored = RestoreSelection(c);
    return read != 0 ? read : restored;
}

// `name_to_id`: a hexadecimal number of one to four digits that is the whole name.
bool name_to_id(const char *name, uint64_t length, uint16_t *id) {
    if (length == 0 || length > 4) return false;
    uint16_t value = 0;
    for (uint64_t i = 0; i < length; ++i) {
        const char ch = name[i];
        const int digit = ch >= '0' && ch <= '9'   ? ch - '0'
                          : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                          : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                                                   : -1;
        if (digit < 0) return false;
        value = static_cast<uint16_t>(value << 4 | digit);
    }
    *id = value;
    return true;
}

// `get_fcp_by_name`: the record a key-container file is made with; false for a name without one.
bool get_fcp_by_name(const char *name, uint64_t length, TIcFcp_ *fcp) {
    const uint16_t id = get_id_by_name(name, length);
    if (id == kUnknownFile) return false;
    // The header, name and default files are read before login; the key and mask files are not.
    const bool open = id >= 0x0800;
    *fcp = {0, kTransparentEf, id, 0x00, kAccessMode, {open ? kFree : kPrivate, kPrivate, kPrivate}};
    return true;
}

DWORD Lite(void *context, const void *block) { return CheckCard(context, block, Types(CT_TPP_LITE)); }

}  // namespace

DWORD get_tpp_lite_iso_error(uint16_t status, void *tries) {
    return MapStatus(kIsoStatus, std::size(kIsoStatus), status, tries);
}

bool pack_fcp(const TIcFcp_ &fcp, BYTE *out, uint64_t room) {
    if (out == nullptr || room < kPackedFcp) return false;
    const BYTE packed[kPackedFcp] = {0x62,
                                     0x14,
                                     0x80,
                                     0x02,
                                     static_cast<BYTE>(fcp.size >> 8),
                                     static_cast<BYTE>(fcp.size),
                                     0x82,
                                     0x01,
                                     fcp.descriptor,
                                     0x83,
                                     0x02,
                                     static_cast<BYTE>(fcp.id >> 8),
                                     static_cast<BYTE>(fcp.id),
                                     0x8A,
                                     0x01,
                                     fcp.life_cycle,
                                     0x8C,
                                     0x04,
                                     fcp.access_mode,
                                     fcp.conditions[0],
                                     fcp.conditions[1],
                                     fcp.conditions[2]};
    memcpy(out, packed, kPackedFcp);
    return true;
}

bool parse_fcp(const BYTE *answer, uint64_t length, TIcFcp_ *fcp) {
    if (answer == nullptr || fcp == nullptr || length < 2 || (answer[0] != 0x62 && answer[0] != 0x6F)) return false;
    const uint64_t l = answer[1];
    if (l == 0xFF || l >= length) return false;
    *fcp = {0xFFFF, 0xFF, 0xFFFF, 0xFF, 0x80, {0xFF, 0xFF, 0xFF}};
    // Objects are walked while they start before the template's length, counted from the answer's start.
    for (uint64_t at = 2; at < l;) {
        const BYTE tag = answer[at];
        const uint64_t size = answer[at + 1];
        if (size == 0xFF || size > length - at - 2) return false;
        const BYTE *v = answer + at + 2;
        switch (tag) {
        case 0x80:
        case 0x83:
            if (size != 2) return false;
            (tag == 0x80 ? fcp->size : fcp->id) = static_cast<uint16_t>(v[0] << 8 | v[1]);
            break;
        case 0x82:
        case 0x8A:
            if (size != 1) return false;
            (tag == 0x82 ? fcp->descriptor : fcp->life_cycle) = v[0];
            break;
        case 0x8C: {
            if (size < 1) return false;
            const BYTE mode = v[0];
            const uint64_t wanted = 1 + ((mode & 1) != 0) + ((mode & 2) != 0) + ((mode & 4) != 0);
            if (size != wanted) return false;
            fcp->access_mode = mode;
            uint64_t next = 1;
            for (int bit = 0; bit < 3; ++bit) fcp->conditions[bit] = (mode >> bit & 1) != 0 ? v[next++] : 0xFF;
            break;
        }
        default:
            break;
        }
        at += 2 + size;
    }
    return true;
}

DWORD tpp_lite_open(void *context, void *block) {
    if (const DWORD status = Lite(context, block); status != 0) return status;
    const auto &open = *static_cast<const TRdrFileOpenBlock_ *>(block);
    if (open.mode.bits < 8 || open.name_length == 0 || open.name == nullptr) return ERROR_INVALID_PARAMETER;
    TIcFcp_ made{};
    if (!get_fcp_by_name(open.name, open.name_length, &made)) return ERROR_FILE_NOT_FOUND;
    TIcFkcContext_ &c = *Of(context);
    if ((open.mode.mode & RDR_MODE_CREATE) != 0)
        if (const DWORD status = tpp_lite_create_file(c, made); status != 0) return status;
    TIcFcp_ fcp{};
    if (const DWORD status = tpp_lite_cd_by_path(c, kFromCurrent, &made.id, 1, &fcp); status != 0) return status;
    if (IsDf(fcp) || fcp.id != made.id) return NTE_FAIL;
    c.id_ef = made.id;
    c.file_length = fcp.size;
    return 0;
}

DWORD tpp_lite_read(void *context, void *block) {
    if (const DWORD status = Lite(context, block); status != 0) return status;
    auto &io = *static_cast<TRdrFileIoBlock_ *>(block);
    TIcFkcContext_ &c = *Of(context);
    if (c.id_ef == 0 || io.offset > kMaxOffset || io.buffer == nullptr || io.length == 0)
        return ERROR_INVALID_PARAMETER;
    const uint64_t n = std::min(io.length, kReadChunk);
    const BYTE header[] = {0x00, 0xB0, static_cast<BYTE>(io.offset >> 8), static_cast<BYTE>(io.offset)};
    uint64_t received = n;
    if (const DWORD status = Transmit(c, header, nullptr, 0, static_cast<BYTE *>(io.buffer), &received); status != 0)
        return status;
    if (received > n) return ERROR_INVALID_PARAMETER;
    io.length -= received;
    return 0;
}

DWORD tpp_lite_write(void *context, void *block) {
    if (const DWORD status = Lite(context, block); status != 0) return status;
    auto &io = *static_cast<TRdrFileIoBlock_ *>(block);
    TIcFkcContext_ &c = *Of(context);
    if (c.id_ef == 0 || io.buffer == nullptr || static_cast<int64_t>(io.offset) < 0 ||
        static_cast<int64_t>(io.length) < 0 || io.offset > kMaxOffset)
        return ERROR_INVALID_PARAMETER;
    const uint64_t n = std::min(io.length, kWriteChunk);
    const BYTE header[] = {0x00, 0xD0, static_cast<BYTE>(io.offset >> 8), static_cast<BYTE>(io.offset)};
    if (const DWORD status = Transmit(c, header, static_cast<const BYTE *>(io.buffer), n, nullptr, nullptr);
        status != 0)
        return status;
    io.length -= n;
    return 0;
}

DWORD tpp_lite_chsize(void *context, void *block) {
    if (const DWORD status = Lite(context, block); status != 0) return status;
    TIcFkcContext_ &c = *Of(context);
    if (c.id_ef == 0) return ERROR_INVALID_PARAMETER;
    const uint16_t id = c.id_ef;
    // The card cannot resize a file: it is made again, empty, with the same record at the new size.
    TIcFcp_ fcp{};
    DWORD status = tpp_lite_cd_by_path(c, kFromCurrent, &id, 1, &fcp);
    if (status == 0 && fcp.id != id) status = NTE_FAIL;
    if (status == 0) status = tpp_lite_delete_file(c, 0);
    if (status == 0) {
        fcp.size = static_cast<uint16_t>(static_cast<const TSupSysSizeBlock_ *>(block)->size);
        status = tpp_lite_create_file(c, fcp);
    }
    if (status == 0) status = tpp_lite_cd_by_path(c, kFromCurrent, &id, 1, &fcp);
    if (status == 0 && fcp.id != id) status = NTE_FAIL;
    if (status != 0) {
        c.id_ef = 0;
        return status;
    }
    c.file_length = fcp.size;
    return 0;
}

DWORD tpp_lite_unlink(void *context, void *block) {
    if (const DWORD status = Lite(context, block); status != 0) return status;
    const auto &unlink = *static_cast<const TRdrFileUnlinkBlock_ *>(block);
    const uint16_t id = get_id_by_name(unlink.name, unlink.name_length);
    if (id == kUnknownFile) return ERROR_FILE_NOT_FOUND;
    TIcFkcContext_ &c = *Of(context);
    c.id_ef = 0;
    const DWORD status = tpp_lite_delete_file(c, id);
    return status == ERROR_FILE_NOT_FOUND ? 0 : status;
}

DWORD ic_get_free_space(void *context, void *block) {
    if (const DWORD status = Lite(context, block); status != 0) return status;
    TIcFkcContext_ &c = *Of(context);
    const BYTE header[] = {0x00, 0xCA, 0xFF, 0x21};
    Answer answer;
    answer.length = answer.store.size();
    if (const DWORD status = Transmit(c, header, nullptr, 0, answer.bytes(), &answer.length); status != 0)
        return status;
    if (answer.length % 256 == 0) return ERROR_INVALID_PARAMETER;
    uint64_t size = 0;
    const BYTE *space = FindObject(kFreeSpaceTag, answer.bytes(), answer.length, &size);
    if (space == nullptr || size != 4) return ERROR_INVALID_PARAMETER;
    static_cast<TSupSysSizeBlock_ *>(block)->size = static_cast<uint64_t>(space[0]) << 24 |
                                                    static_cast<uint64_t>(space[1]) << 16 |
                                                    static_cast<uint64_t>(space[2]) << 8 | space[3];
    return 0;
}

DWORD tpp_lite_folder_open(void *context, void *block) {
    if (const DWORD status = Lite(context, block); status != 0) return status;
    const auto &open = *static_cast<const TRdrFolderOpenBlock_ *>(block);
    TIcFkcContext_ &c = *Of(context);
    c.id_ef = 0;
    if (open.name == nullptr || open.name_length == 0) {
        c.id_df = 0;
        return tpp_lite_cd_root(c, nullptr);
    }
    uint16_t id = 0;
    if (!name_to_id(open.name, open.name_length, &id)) return SCARD_W_UNSUPPORTED_CARD;
    if ((open.mode.mode & RDR_MODE_CREATE) != 0) {
        if (const DWORD status = tpp_lite_cd_root(c, nullptr); status != 0) return status;
        const TIcFcp_ folder{0, kDedicatedFile, id, 0x00, kAccessMode, {kPrivate, kPrivate, kPrivate}};
        if (const DWORD status = tpp_lite_create_file(c, folder); status != 0) return status;
    }
    TIcFcp_ fcp{};
    if (const DWORD status = tpp_lite_cd_by_path(c, kFromMaster, &id, 1, &fcp); status != 0) return status;
    if (!IsDf(fcp)) return NTE_FAIL;
    c.id_df = id;
    return 0;
}

DWORD tpp_lite_folder_clear(void *context, void *) {
    if (const DWORD status = Lite(context, context); status != 0) return status;
    TIcFkcContext_ &c = *Of(context);
    if (c.id_df == 0) return ERROR_INVALID_PARAMETER;
    const uint16_t id = c.id_df;
    c.id_df = 0;
    return tpp_lite_delete_file(c, id);
}

DWORD tpp_lite_get_unique(void *context, void *block) {
    if (const DWORD status = Lite(context, block); status != 0) return status;
    auto &text = *static_cast<TSupSysStringBlock_ *>(block);
    Answer answer;
    if (const DWORD status = tpp_lite_get_card_data(*Of(context), answer); status != 0) return status;
    char name[kApduRoom];
    if (!UniqueName(answer, name, sizeof name)) return ERROR_INVALID_PARAMETER;
    const uint64_t length = strlen(name), capacity = text.length;
    text.length = length;
    if (text.buffer == nullptr) return 0;
    if (length > capacity) return ERROR_MORE_DATA;
    memcpy(text.buffer, name, length + 1);
    return 0;
}

DWORD tpp_lite_get_param(void *context, void *block) {
    if (const DWORD status = Lite(context, block); status != 0) return status;
    TIcFkcContext_ &c = *Of(context);
    auto &param = *static_cast<TRdrParamBlock_ *>(block);
    switch (param.param) {
    case RDR_PARAM_PASSWORD_FLAGS: {
        bool factory = false;
        if (const DWORD status = tpp_lite_is_default_password(c, &factory); status != 0) return status;
        param.value = factory ? kFactoryPinFlags : kOwnPinFlags;
        return 0;
    }
    case RDR_PARAM_UNIVERSAL_FLAGS:
        param.value = (param.value & ~0xFFu) | (param.value & 0xE0) | 0x05;
        return 0;
    case RDR_PARAM_AUTH_STATE: {
        Answer answer;
        if (const DWORD status = tpp_lite_get_card_data(c, answer); status != 0) return status;
        uint16_t state = 0;
        if (!PinState(answer, &state)) return ERROR_INVALID_PARAMETER;
        switch (state) {
        case 0x9000:
            return 0;
        case 0x6982:
            return RDR_REQ_AUTH_USER;
        case 0x6983:
            return SCARD_W_CHV_BLOCKED;
        case 0x6600:
            return SCARD_E_READ_ONLY_CARD;
        default:
            return NTE_FAIL;
        }
    }
    case RDR_PARAM_DEFAULT_PASSWORD_INTO: {
        auto &password = *static_cast<TRdrDefaultPasswordBlock_ *>(block);
        if (!IsUserRole(password.kind) || password.buffer == nullptr) return ERROR_INVALID_PARAMETER;
        SecretArray<BYTE, kFactoryPinRoom> pin;
        uint64_t length = 0;
        if (const DWORD status = tpp_lite_read_default_password(c, pin.data(), pin.size(), &length); status != 0)
            return status;
        if (length >= password.capacity) return ERROR_MORE_DATA;
        memcpy(password.buffer, pin.data(), length);
        password.buffer[length] = '\0';
        return 0;
    }
    default:
        return NTE_NOT_SUPPORTED;
    }
}

DWORD tpp_lite_login(void *context, void *block) {
    if (const DWORD status = Lite(context, block); status != 0) return status;
    auto &login = *static_cast<TRdrLoginBlock_ *>(block);
    if (login.password == nullptr || login.length != kLitePinLength) return SCARD_E_INVALID_CHV;
    TIcFkcContext_ &c = *Of(context);
    const BYTE header[] = {0x00, 0x20, 0x00, 0x01};
    const DWORD status =
        Transmit(c, header, reinterpret_cast<const BYTE *>(login.password), kLitePinLength, nullptr, nullptr);
    if (status == SCARD_W_WRONG_CHV) login.word = c.tries_left;
    return status;
}

DWORD tpp_lite_change_login(void *context, void *block) {
    if (const DWORD status = Lite(context, block); status != 0) return status;
    const auto &change = *static_cast<const TRdrChangeBlock_ *>(block);
    // The carrier layer puts the PIN to set first and the current one second; the card takes the current first.
    if (change.old_password == nullptr || change.old_length != kLitePinLength || change.new_password == nullptr ||
        change.new_length != kLitePinLength)
        return SCARD_E_INVALID_CHV;
    SecretArray<BYTE, 2 * kLitePinLength> data;
    memcpy(data.data(), change.new_password, kLitePinLength);
    memcpy(data.data() + kLitePinLength, change.old_password, kLitePinLength);
    const BYTE header[] = {0x00, 0x24, 0x00, 0x01};
    return Transmit(*Of(context), header, data.data(), data.size(), nullptr, nullptr);
}

DWORD tpp_lite_logout(void *, void *) { return SCARD_E_UNSUPPORTED_FEATURE; }

DWORD tpp_lite_restore_default_root(void *context, void *) {
    if (const DWORD status = Lite(context, context); status != 0) return status;
    TIcFkcContext_ &c = *Of(context);
    // `tpp_lite_reset`: the card's factory state comes back with its master file deleted.
    const BYTE header[] = {0x00, 0xE4, 0x00, 0x00};
    const BYTE path[] = {kMasterFile >> 8, kMasterFile & 0xFF};
    const DWORD status = Transmit(c, header, path, sizeof path, nullptr, nullptr);
    if (status != 0) return status == SCARD_W_CANCELLED_BY_USER ? status : 0;
    return WaitForCard(c);
}

}  // namespace zt::ic_fkc
