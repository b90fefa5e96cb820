// The container header file of the functional modules: the only file these cards open, addressed by its number;
// the keys themselves never leave the card. The TLS modules put the session token before the data of every
// command that changes the card, so their chunks are smaller.
#include <string.h>

#include <algorithm>

#include "ic_fkc.h"

namespace zt::ic_fkc {
namespace {

constexpr uint16_t kHeaderFile = 0x0900;
constexpr uint64_t kReadChunk = 225, kTppWriteChunk = 225, kTlsWriteChunk = 216;
constexpr uint16_t kUnknownLength = 0xFFFF;

// `open_file`: selects the file by number with the open mode's bits, keeping its length.
DWORD open_file(TIcFkcContext_ &c, uint16_t number, uint8_t mode) {
    BYTE p2 = 0;
    if ((mode & RDR_MODE_CREATE) != 0) p2 |= 0x01;
    if ((mode & RDR_MODE_WRITE) != 0) p2 |= 0x02;
    if ((mode & RDR_MODE_READ) != 0) p2 |= 0x04;
    Apdu apdu(0x00, 0xA4, 0x02, p2);
    const BYTE id[] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8)};
    apdu.Add(id, sizeof id);
    Answer answer;
    if (const DWORD status = Send(c, apdu, &answer); status != 0) return status;
    if (answer.length < 2) return SCARD_E_UNKNOWN_CARD;
    const uint16_t length = static_cast<uint16_t>(answer.bytes()[0] | answer.bytes()[1] << 8);
    c.file_length = length == kUnknownLength ? -1 : length;
    return 0;
}

DWORD create_file(TIcFkcContext_ &c, uint16_t number) {
    Apdu apdu(0x00, 0xE0, 0x00, 0x00);
    if (IsTls(c)) apdu.AddToken(c);
    const BYTE data[] = {0x00, 0x02, static_cast<BYTE>(number), static_cast<BYTE>(number >> 8)};
    apdu.Add(data, sizeof data);
    return Send(c, apdu);
}

DWORD Open(void *context, void *block, uint32_t types) {
    if (const DWORD status = CheckCard(context, block, types); status != 0) return status;
    const auto &open = *static_cast<const TRdrFileOpenBlock_ *>(block);
    if (open.mode.bits < 8 || open.name_length == 0 || open.name == nullptr) return ERROR_INVALID_PARAMETER;
    if (get_id_by_name(open.name, open.name_length) != kHeaderFile) return ERROR_FILE_NOT_FOUND;
    TIcFkcContext_ &c = *Of(context);
    if ((open.mode.mode & RDR_MODE_CREATE) != 0)
        if (const DWORD status = create_file(c, kHeaderFile); status != 0) return status;
    return open_file(c, kHeaderFile, open.mode.mode);
}

DWORD Write(void *context, void *block, uint32_t types) {
    if (const DWORD status = CheckCard(context, block, types); status != 0) return status;
    auto &io = *static_cast<TRdrFileIoBlock_ *>(block);
    if (io.buffer == nullptr || static_cast<int64_t>(io.offset) < 0 || static_cast<int64_t>(io.length) < 0 ||
        io.offset > kMaxOffset)
        return ERROR_INVALID_PARAMETER;
    TIcFkcContext_ &c = *Of(context);
    const bool tls = IsTls(c);
    const uint64_t n = std::min(io.length, tls ? kTlsWriteChunk : kTppWriteChunk);
    Apdu apdu(0x00, 0xD0, static_cast<BYTE>(io.offset >> 8), static_cast<BYTE>(io.offset));
    if (tls) {
        apdu.AddToken(c);
        apdu.Add(static_cast<BYTE>(n));
    }
    apdu.Add(io.buffer, n);
    Answer answer;
    if (const DWORD status = Send(c, apdu, &answer); status != 0) return status;
    if (answer.length < 2) return NTE_FAIL;
    const uint64_t written = answer.bytes()[0] | static_cast<uint64_t>(answer.bytes()[1]) << 8;
    io.length -= std::min(written, n);
    return 0;
}

DWORD Chsize(void *context, void *block, uint32_t types) {
    if (const DWORD status = CheckCard(context, block, types); status != 0) return status;
    TIcFkcContext_ &c = *Of(context);
    const uint64_t size = static_cast<const TSupSysSizeBlock_ *>(block)->size;
    Apdu apdu(0x00, 0x0A, 0x00, 0x00);
    if (IsTls(c)) apdu.AddToken(c);
    const BYTE data[] = {static_cast<BYTE>(size), static_cast<BYTE>(size >> 8)};
    apdu.Add(data, sizeof data);
    return Send(c, apdu);
}

DWORD Unlink(void *context, void *block, uint32_t types) {
    if (const DWORD status = CheckCard(context, block, types); status != 0) return status;
    const auto &unlink = *static_cast<const TRdrFileUnlinkBlock_ *>(block);
    const uint16_t number = get_id_by_name(unlink.name, unlink.name_length);
    if (number == kUnknownFile) return ERROR_FILE_NOT_FOUND;
    TIcFkcContext_ &c = *Of(context);
    const DWORD opened = open_file(c, number, RDR_MODE_READ | RDR_MODE_WRITE);
    if (opened == ERROR_FILE_NOT_FOUND) return 0;
    if (opened != 0) return opened;
    Apdu apdu(0x00, 0xE4, 0x01, 0x00);
    if (IsTls(c)) apdu.AddToken(c);
    return Send(c, apdu);
}

}  // namespace

DWORD tpp_open(void *context, void *block) { return Open(context, block, Types(CT_TPP)); }
DWORD tpp_tls_open(void *context, void *block) { return Open(context, block, kTls); }
DWORD tpp_write(void *context, void *block) { return Write(context, block, Types(CT_TPP)); }
DWORD tpp_tls_write(void *context, void *block) { return Write(context, block, kTls); }
DWORD tpp_chsize(void *context, void *block) { return Chsize(context, block, Types(CT_TPP)); }
DWORD tpp_tls_chsize(void *context, void *block) { return Chsize(context, block, kTls); }
DWORD tpp_unlink(void *context, void *block) { return Unlink(context, block, Types(CT_TPP)); }
DWORD tpp_tls_unlink(void *context, void *block) { return Unlink(context, block, kTls); }

DWORD ic_close(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    Of(context)->id_ef = 0;
    return 0;
}

DWORD ic_length(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    static_cast<TSupSysSizeBlock_ *>(block)->size = static_cast<uint64_t>(Of(context)->file_length);
    return 0;
}

DWORD ic_read(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, kFunctional); status != 0) return status;
    auto &io = *static_cast<TRdrFileIoBlock_ *>(block);
    // A read of nothing would let the transport take 256 bytes into the caller's buffer.
    if (io.offset > kMaxOffset || io.buffer == nullptr || io.length == 0) return ERROR_INVALID_PARAMETER;
    const uint64_t n = std::min(io.length, kReadChunk);
    const BYTE command[] = {0x00, 0xB0, static_cast<BYTE>(io.offset >> 8), static_cast<BYTE>(io.offset)};
    uint64_t received = n;
    if (const DWORD status =
            call_apdu(*Of(context), command, sizeof command, static_cast<BYTE *>(io.buffer), &received);
        status != 0)
        return status;
    io.length -= std::min(received, n);
    return 0;
}

}  // namespace zt::ic_fkc
