// The block through which the PC/SC reader hands a card to a card module: the callbacks that talk to the card,
// the card's protocol and ATR, and what the module answers about itself. Field order and widths are the
// contract between the reader and every card module.
//
// Every callback returns a 32-bit result (0 for success) and takes the reader context from `reader` first.
#pragma once

#include <stdint.h>

#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct TPCSCContext_;
struct TTlvSearch_;

/* The card's protocol as `protocol` carries it. */
#define READER_PROTOCOL_T0 1u
#define READER_PROTOCOL_T1 2u

/* The TLV searches: the element was found and copied, or not. */
#define READER_TLV_FOUND 0u
#define READER_TLV_NOT_FOUND 2u

/* Sends the command bytes as they are and copies the card's whole answer, status word included;
   *answer_length: capacity in (2 to 65,536), the answer's length out (also when 234 says it did not fit). */
typedef DWORD (*TReaderSendApdu_)(struct TPCSCContext_ *reader, const BYTE *command, uint64_t command_length,
                                  BYTE *answer, uint64_t *answer_length);
/* The card module's view of a status word (SW1 in the high byte): 0 or the module's own code. */
typedef DWORD (*TReaderStatusMapper_)(uint16_t status_word, void *argument);
/* Builds the APDU from a 4-byte header, data and the expected length (*answer_length, 0 for 256), follows
   61xx and 6Cxx and maps the status word. With a mapper, *answer_length reports every data byte the card sent,
   while at most the expected length is copied: a length other than the one asked for is a wrong answer. */
typedef DWORD (*TReaderSendSimpleApdu_)(struct TPCSCContext_ *reader, int32_t secure, TReaderStatusMapper_ mapper,
                                        const BYTE *header, const BYTE *data, uint64_t data_length, BYTE *answer,
                                        uint64_t *answer_length, void *mapper_argument);
typedef DWORD (*TReaderCardStatus_)(struct TPCSCContext_ *reader);
typedef DWORD (*TReaderTlvSearch_)(struct TTlvSearch_ *search);

typedef struct TTlvSearch_ {
    uint8_t tag; /* simple-TLV: the tag; BER-TLV: class and form (the first tag byte >> 5) */
    uint8_t ber_tag_number; /* BER-TLV: the tag number */
    uint8_t inner_tag; /* BER-TLV: the simple-TLV tag searched inside the template */
    uint64_t data_length;
    const BYTE *data;
    uint64_t value_length; /* capacity in, the value's length out */
    BYTE *value;
} TTlvSearch_;

/* The block of SUPSYS_FUN_CONNECT_CARRIER_MODULE, valid for the attach call only: a card module copies what it
   keeps. The callbacks stay usable until the carrier is disconnected. */
typedef struct TReaderTransport_ {
    TReaderSendApdu_ SendAPDU;
    TReaderSendApdu_ SendSecureAPDU;
    uint32_t protocol;
    uint64_t atr_len;
    const BYTE *atr;
    struct TPCSCContext_ *reader;
    TReaderTlvSearch_ ber_tlv_search;
    TReaderTlvSearch_ simple_tlv_search;
    const char *connect; /* the card module instance's connect string, or null */
    uint32_t reset_on_release; /* module: reset the card when the last shared handle goes (preset 0) */
    uint32_t reset_after_transaction; /* module: reset the card whenever a transaction ends (preset 0) */
    uint32_t carrier_count; /* module: the applets it offers on the card (preset 1) */
    TReaderSendSimpleApdu_ SendSimpleAPDU;
    TReaderCardStatus_ GetCardStatus;
} TReaderTransport_;

#ifdef __cplusplus
}
#endif
