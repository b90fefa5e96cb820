// BER/DER runtime under the generated ASN.1 codecs: the codec context with its arena heap and error
// record, the encode buffer (written from its end towards its start, growing on demand), the decode
// cursor, element encoders (xe_*) and decoders (xd_*), lists, copies and value helpers.
//
// Every encoder returns the number of octets it wrote or a negative status; every decoder returns 0
// or a negative status. Decoders face outside input: they never read outside the message, bound the
// nesting depth, and check every allocation.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int32_t ASN1INT;
typedef uint32_t ASN1UINT;
typedef uint16_t ASN1USINT;
typedef uint8_t ASN1OCTET;
typedef uint8_t ASN1BOOL;
typedef int32_t ASN1ENUM;
typedef uint32_t ASN1TagType;
typedef uint16_t ASN116BITCHAR;
typedef uint32_t ASN132BITCHAR;
typedef const char *ASN1ConstCharPtr;

/* Tagging flag of every encoder and decoder. */
enum { ASN1IMPL = 0, ASN1EXPL = 1 };
/* Tagging given to xd_octstrJoin (through the decoder of an OCTET STRING type) when an implicit tag
   that the caller read was constructed: the contents are BER segments to be joined. */
#define ASN1IMPL_SEGMENTED 2u

/* Length value that stands for an indefinite length. */
#define ASN_K_INDEFLEN (-9999)
/* Capacity of an object identifier held in place. */
#define ASN_K_MAXSUBIDS 128
/* Default bound on the nesting of constructed values a decoder accepts. */
#define ASN_K_MAXDEPTH 64
/* Default bound on the octets a context heap takes from the system. Decoded values can be hundreds of
   times larger than their encoding (an OID of three octets is held in 516), so without a bound a small
   crafted message could take all memory; no certificate, CRL, CMS message or PKCS#12 file decodes to
   this much. rtMemHeapSetLimit changes it per heap. */
#define ASN_K_HEAPLIMIT ((size_t)1 << 30)

/* Tag values: bits 31-30 the class, bit 29 the constructed form, bits 28-0 the tag number. */
#define ASN1TAG_UNIVERSAL 0x00000000u
#define ASN1TAG_APPLICATION 0x40000000u
#define ASN1TAG_CONTEXT 0x80000000u
#define ASN1TAG_PRIVATE 0xC0000000u
#define ASN1TAG_CONSTRUCTED 0x20000000u
#define ASN1TAG_NUMBER_MASK 0x1FFFFFFFu
#define ASN1TAG_SEQUENCE 0x20000010u
#define ASN1TAG_SET 0x20000011u

/* Universal tag numbers. */
enum {
    ASN1UNIV_BOOLEAN = 1,
    ASN1UNIV_INTEGER = 2,
    ASN1UNIV_BITSTR = 3,
    ASN1UNIV_OCTSTR = 4,
    ASN1UNIV_NULL = 5,
    ASN1UNIV_OBJID = 6,
    ASN1UNIV_ENUM = 10,
    ASN1UNIV_UTF8STR = 12,
    ASN1UNIV_SEQUENCE = 16,
    ASN1UNIV_SET = 17,
    ASN1UNIV_NUMERICSTR = 18,
    ASN1UNIV_PRINTABLESTR = 19,
    ASN1UNIV_TELETEXSTR = 20,
    ASN1UNIV_VIDEOTEXSTR = 21,
    ASN1UNIV_IA5STR = 22,
    ASN1UNIV_UTCTIME = 23,
    ASN1UNIV_GENTIME = 24,
    ASN1UNIV_GRAPHICSTR = 25,
    ASN1UNIV_VISIBLESTR = 26,
    ASN1UNIV_GENERALSTR = 27,
    ASN1UNIV_UNIVERSALSTR = 28,
    ASN1UNIV_BMPSTR = 30
};

/* Statuses. */
enum {
    ASN1_OK = 0,
    ASN1_ERR_BUFFER_FULL = -1, /* a caller-supplied encode buffer cannot take more */
    ASN1_ERR_END_OF_DATA = -2, /* the message ends inside an element */
    ASN1_ERR_TAG_MISMATCH = -3, /* the identifier at the cursor is not the expected one */
    ASN1_ERR_BAD_OBJID = -4, /* an object identifier that cannot be held (arcs, form) */
    ASN1_ERR_BAD_LENGTH = -5, /* indefinite length on a primitive, a length that cannot be */
    ASN1_ERR_BAD_ENUM = -6, /* an ENUMERATED value outside the definition */
    ASN1_ERR_SET_DUPLICATE = -7, /* a SET component given twice */
    ASN1_ERR_MISSING = -8, /* a required component is missing */
    ASN1_ERR_NOT_IN_SET = -9, /* an element that is no component of the SET */
    ASN1_ERR_TOO_MANY = -10, /* more elements than the structure or list takes */
    ASN1_ERR_BAD_CHOICE = -11, /* no CHOICE alternative for the selector or the tag */
    ASN1_ERR_NO_MEMORY = -12, /* the context heap cannot supply memory */
    ASN1_ERR_STRING_OVERFLOW = -17, /* a string longer than the array that holds it in place */
    ASN1_ERR_BAD_ELEMENT =
        -18, /* an element that runs past the input, end-of-contents where an element belongs, a bit string with more than 7 unused bits */
    ASN1_ERR_BAD_VALUE = -19, /* a value that has no encoding (malformed big-integer text) */
    ASN1_ERR_BAD_TAG = -21, /* a tag number that does not fit */
    ASN1_ERR_CONSTRAINT = -23, /* a value outside its size or value constraint */
    ASN1_ERR_BAD_UTF8 = -26, /* text that is not well-formed UTF-8 */
    ASN1_ERR_INT_TOO_BIG = -33, /* an INTEGER longer than the member that holds it */
    ASN1_ERR_TOO_DEEP = -40 /* constructed values nested deeper than the context allows */
};

typedef struct ASN1OBJID {
    ASN1UINT numids;
    ASN1UINT subid[ASN_K_MAXSUBIDS];
} ASN1OBJID;

typedef struct ASN1DynOctStr {
    ASN1UINT numocts;
    const ASN1OCTET *data;
} ASN1DynOctStr;

typedef struct ASN1DynBitStr {
    ASN1UINT numbits;
    const ASN1OCTET *data;
} ASN1DynBitStr;

/* The complete encoding (tag, length and contents) of one value. */
typedef struct ASN1OpenType {
    ASN1UINT numocts;
    const ASN1OCTET *data;
} ASN1OpenType;

typedef struct Asn116BitCharString {
    ASN1UINT nchars;
    ASN116BITCHAR *data;
} Asn116BitCharString;

typedef struct Asn132BitCharString {
    ASN1UINT nchars;
    ASN132BITCHAR *data;
} Asn132BitCharString;

typedef struct _Asn1RTDListNode {
    void *data;
    struct _Asn1RTDListNode *next;
    struct _Asn1RTDListNode *prev;
} _Asn1RTDListNode;

typedef struct _Asn1RTDList {
    ASN1UINT count;
    _Asn1RTDListNode *head;
    _Asn1RTDListNode *tail;
} _Asn1RTDList;
typedef _Asn1RTDList Asn1RTDList;
typedef _Asn1RTDListNode Asn1RTDListNode;

struct ASN1CTXT;

typedef struct Asn1RTSListNode {
    void *data;
    struct Asn1RTSListNode *next;
} Asn1RTSListNode;

typedef struct Asn1RTSList {
    ASN1UINT count;
    Asn1RTSListNode *head;
    Asn1RTSListNode *tail;
    struct ASN1CTXT *ctxt;
} Asn1RTSList;

/* Where an element lies in the encode buffer, counted from the buffer's end so that growth keeps it valid. */
typedef struct Asn1BufLocDescr {
    size_t numocts;
    size_t endOffset;
} Asn1BufLocDescr;

/* Error record: the first status stored since the last reset and its parameters. */
#define ASN_K_MAXERRPARMS 8
#define ASN_K_ERRPARMLEN 64
typedef struct ASN1ErrParm {
    ASN1BOOL isInt;
    int64_t intValue;
    char text[ASN_K_ERRPARMLEN];
} ASN1ErrParm;

typedef struct ASN1ErrInfo {
    int status;
    ASN1UINT parmcnt;
    ASN1ErrParm parms[ASN_K_MAXERRPARMS];
} ASN1ErrInfo;

/* Encode buffer or decode cursor. Encoding: octets [byteIndex, size) are written. Decoding: the next
   octet is data[byteIndex]; the message ends at size. */
typedef struct ASN1Buffer {
    ASN1OCTET *data;
    size_t byteIndex;
    size_t size;
    ASN1BOOL dynamic;
} ASN1Buffer;

struct ASN1MemHeap;

typedef struct ASN1CTXT {
    struct ASN1MemHeap *heap;
    ASN1Buffer buffer;
    ASN1ErrInfo errInfo;
    ASN1UINT depth;
    ASN1UINT maxDepth;
} ASN1CTXT;

/* Where a structure's contents begin and how long they are (ASN_K_INDEFLEN for indefinite). */
typedef struct ASN1CCB {
    size_t start;
    int len;
} ASN1CCB;

/* ---- context ---- */
/* Readies a context; with another context given, shares that context's heap instead of making one. */
int rtInitContext(ASN1CTXT *ctxt, ASN1CTXT *heapOwner = nullptr);
void rtFreeContext(ASN1CTXT *ctxt);
/* Makes ctxt use the heap of other (the previous heap is released). */
void rtCtxtSetMemHeap(ASN1CTXT *ctxt, ASN1CTXT *other);
/* Copies the buffer state only, to save and restore it around nested encoding. */
void rtCopyContext(ASN1CTXT *dst, const ASN1CTXT *src);

/* ---- errors ---- */
int rtErrSetData(ASN1ErrInfo *err, int status);
int rtErrReset(ASN1ErrInfo *err);
int rtErrAddStrParm(ASN1ErrInfo *err, const char *text);
int rtErrAddIntParm(ASN1ErrInfo *err, int64_t value);
/* Records status in the context's error record and returns it. */
inline int rtErrFail(ASN1CTXT *ctxt, int status) { return rtErrSetData(&ctxt->errInfo, status); }
/* Attaches the path and the offending value, then records ASN1_ERR_CONSTRAINT. */
int rtErrConstraint(ASN1CTXT *ctxt, const char *path, int64_t value);

/* ---- heap ---- */
void *rtMemHeapAlloc(ASN1CTXT *ctxt, size_t size);
void *rtMemHeapAllocZ(ASN1CTXT *ctxt, size_t size);
/* Returns a block to the heap; pointers that are not blocks of the heap are left alone. */
void rtMemHeapFreePtr(ASN1CTXT *ctxt, void *ptr);
int rtMemHeapCheckPtr(ASN1CTXT *ctxt, const void *ptr);
/* Bounds the octets the heap may take from the system (0: no bound beyond the system's); a new heap
   has ASN_K_HEAPLIMIT. An allocation beyond the bound fails as the system's would. */
void rtMemHeapSetLimit(ASN1CTXT *ctxt, size_t maxBytes);
/* From now on the heap gives no block back before it goes: values that share blocks stay valid. */
void rtMemHeapDeferFrees(ASN1CTXT *ctxt);
/* Takes one more reference to the context's heap (null without one); rtMemHeapRelease gives it back. */
struct ASN1MemHeap *rtMemHeapRetain(ASN1CTXT *ctxt);
void rtMemHeapRelease(struct ASN1MemHeap *heap);
/* Test hook: called with each chunk of a heap that is released, after its used octets were wiped and
   before it goes back to the system (null: none). Process-wide; not for production code. */
typedef void (*rtMemHeapReleaseHook)(const void *data, size_t size, void *arg);
void rtMemHeapSetReleaseHook(rtMemHeapReleaseHook hook, void *arg);

/* ---- depth of nesting, for decoders of constructed values ---- */
/* It also gives the caller its end of the message back when the decoder returns: a structure's decoder
   narrows the end to its own contents (xd_beginContents), so that nothing inside can claim more octets
   than the structure holds. */
struct ASN1DepthGuard {
    ASN1CTXT *ctxt;
    bool ok;
    const ASN1OCTET *data;
    size_t size;
    explicit ASN1DepthGuard(ASN1CTXT *c)
        : ctxt(c), ok(++c->depth <= c->maxDepth), data(c->buffer.data), size(c->buffer.size) {}
    ~ASN1DepthGuard() {
        --ctxt->depth;
        // a buffer the decoder switched to and left set is not the caller's to widen
        if (ctxt->buffer.data == data) ctxt->buffer.size = size;
    }
    ASN1DepthGuard(const ASN1DepthGuard &) = delete;
    ASN1DepthGuard &operator=(const ASN1DepthGuard &) = delete;
};

/* ---- lists ---- */
void rtDListInit(Asn1RTDList *list);
/* Appends data with a node of its own; null when the heap is exhausted. */
Asn1RTDListNode *rtDListAppend(ASN1CTXT *ctxt, Asn1RTDList *list, void *data);
/* Appends a node whose element lies directly behind it in the same block (see rtDListNewNode). */
void rtDListAppendNode(Asn1RTDList *list, Asn1RTDListNode *node);
/* One zeroed block holding a node and an element of elemSize octets; null when the heap is exhausted. */
Asn1RTDListNode *rtDListNewNode(ASN1CTXT *ctxt, size_t elemSize);
void rtDListFreeAll(ASN1CTXT *ctxt, Asn1RTDList *list);
void rtSListInitEx(ASN1CTXT *ctxt, Asn1RTSList *list);
Asn1RTSListNode *rtSListAppend(Asn1RTSList *list, void *data);

/* ---- values ---- */
void rtSetOID(ASN1OBJID *dst, const ASN1OBJID *src);
/* Dotted text ("1.2.840.10045") to an OID; 0 or ASN1_ERR_BAD_OBJID. */
int rtStrToOid(const char *text, ASN1OBJID *oid);
/* The dotted text of an OID into buffer (bufsiz bytes with the NUL); null when it does not fit. */
const char *rtOidToStr(ASN1UINT numids, const ASN1UINT *subids, char *buffer, size_t bufsiz);
int rtOidEqual(const ASN1OBJID *a, const ASN1OBJID *b);
/* Bit 0 is the most significant bit of the first octet. Each returns the bit's previous value
   (rtTestBit: its value), or -1 when index is not below numbits. */
int rtSetBit(ASN1OCTET *bits, ASN1UINT numbits, ASN1UINT index);
int rtClearBit(ASN1OCTET *bits, ASN1UINT numbits, ASN1UINT index);
int rtTestBit(const ASN1OCTET *bits, ASN1UINT numbits, ASN1UINT index);
/* Characters of NUL-terminated UTF-8 text, or ASN1_ERR_BAD_UTF8; never reads past the NUL. */
int rtUTF8Len(const char *text);
/* Wide text is NUL-terminated wchar_t text of Unicode scalar values (wchar_t holds 4 octets here). */
/* UTF-8 octets of one character: 1 to 4, or 0 for a value that is no Unicode scalar. */
int rtUTF8CharSize(wchar_t wc);
/* The UTF-8 form of wide text into buf (bufSize octets, room for the NUL included): the octets written
   without the NUL, ASN1_ERR_BAD_UTF8 for a character without one, ASN1_ERR_BUFFER_FULL when it does not fit. */
int rtWCSToUTF8(ASN1CTXT *ctxt, const wchar_t *text, ASN1OCTET *buf, size_t bufSize);
/* NUL-terminated UTF-8 text into buf (bufSize characters with the NUL; a null buf only counts): the
   characters without the NUL, ASN1_ERR_BAD_UTF8 for ill-formed text, ASN1_ERR_BUFFER_FULL when it does
   not fit. */
int rtUTF8ToWCS(ASN1CTXT *ctxt, const ASN1OCTET *utf8, wchar_t *buf, size_t bufSize);
/* A UniversalString of wide text, its characters on the context heap: out, or null when exhausted. */
Asn132BitCharString *rtWCSToUCSString(ASN1CTXT *ctxt, const wchar_t *text, Asn132BitCharString *out);
/* A UniversalString of NUL-terminated byte text, each octet (0..255, never sign-extended) one character, its
   characters on the context heap: out, or null when exhausted. */
Asn132BitCharString *rtCToUCSString(ASN1CTXT *ctxt, const char *text, Asn132BitCharString *out);
/* The characters of a UniversalString as wide text in buf (bufSize characters with the NUL): buf, or null
   when they do not fit. */
wchar_t *rtUCSToWCSString(const Asn132BitCharString *str, wchar_t *buf, size_t bufSize);
/* Big-integer text for two's-complement content octets, on the heap (null when exhausted). */
const char *rtBigIntToText(ASN1CTXT *ctxt, const ASN1OCTET *octets, size_t numocts);
/* Compares two big-integer texts by value: -1, 0 or 1. Each is the decoder's "0x" two's-complement
   hexadecimal or decimal digits with an optional minus sign ("1", as defaults are given); a text of
   neither form equals only the same text. */
int rtBigIntStrCompare(const char *a, const char *b);

/* A calendar time taken apart: fraction holds fracDigits digits, diffMinutes the zone east of UTC. */
typedef struct ASN1DateTime {
    int year, month, day, hour, minute, second;
    int fraction, fracDigits;
    ASN1BOOL utc;
    int diffMinutes;
} ASN1DateTime;
/* The GeneralizedTime text "YYYYMMDDHHMMSSZ" of the date and time (UTC; fraction and zone not used) on
   the heap; ASN1_ERR_BAD_VALUE for a field out of range (a day beyond its month's length among them). */
int rtMakeGeneralizedTime(ASN1CTXT *ctxt, const ASN1DateTime *time, const char **text);
/* Takes a GeneralizedTime text apart ("YYYYMMDDHH[MM[SS[.f]]]" then Z, +/-hhmm or nothing); 0, or
   ASN1_ERR_BAD_VALUE for a text that does not parse, a month outside 1 to 12 or a day beyond the month's
   length. ctxt may be null; with one, the failure is recorded there. */
int rtParseGeneralizedTime(ASN1CTXT *ctxt, const char *text, ASN1DateTime *out);

/* ---- copies onto the heap: 0 or ASN1_ERR_NO_MEMORY (also recorded in the context) ---- */
int rtCopyOID(ASN1CTXT *ctxt, const ASN1OBJID *src, ASN1OBJID *dst);
int rtCopyOctStr(ASN1CTXT *ctxt, ASN1UINT srcNumocts, const ASN1OCTET *src, ASN1UINT *dstNumocts, ASN1OCTET *dst);
int rtCopyDynOctStr(ASN1CTXT *ctxt, const ASN1DynOctStr *src, ASN1DynOctStr *dst);
int rtCopyBitStr(ASN1CTXT *ctxt, ASN1UINT srcNumbits, const ASN1OCTET *src, ASN1UINT *dstNumbits, ASN1OCTET *dst);
int rtCopyDynBitStr(ASN1CTXT *ctxt, const ASN1DynBitStr *src, ASN1DynBitStr *dst);
int rtCopyCharStr(ASN1CTXT *ctxt, const char *src, const char **dst);
int rtCopy16BitCharStr(ASN1CTXT *ctxt, const Asn116BitCharString *src, Asn116BitCharString *dst);
int rtCopy32BitCharStr(ASN1CTXT *ctxt, const Asn132BitCharString *src, Asn132BitCharString *dst);
int rtCopyOpenType(ASN1CTXT *ctxt, const ASN1OpenType *src, ASN1OpenType *dst);
int rtCopyOpenTypeExt(ASN1CTXT *ctxt, const Asn1RTDList *src, Asn1RTDList *dst);

/* ---- encoders (write in front of what the buffer holds) ---- */
/* With a null buffer: a fresh buffer from the heap that grows as needed, of size octets at first (0: a
   size for whole messages; the encodings of open types inside one start small, since a message may
   hold thousands). */
int xe_setp(ASN1CTXT *ctxt, ASN1OCTET *buf, size_t size);
ASN1OCTET *xe_getp(ASN1CTXT *ctxt);
int xe_memcpy(ASN1CTXT *ctxt, const ASN1OCTET *data, size_t numocts);
/* Writes tag and length in front of the last length octets; a negative length is returned unchanged. */
int xe_tag_len(ASN1CTXT *ctxt, ASN1TagType tag, int length);
int xe_integer(ASN1CTXT *ctxt, const ASN1INT *value, ASN1TagType tagging);
int xe_unsigned(ASN1CTXT *ctxt, const ASN1UINT *value, ASN1TagType tagging);
int xe_uint16(ASN1CTXT *ctxt, const ASN1USINT *value, ASN1TagType tagging);
int xe_bigint(ASN1CTXT *ctxt, const char *text, ASN1TagType tagging);
int xe_boolean(ASN1CTXT *ctxt, const ASN1BOOL *value, ASN1TagType tagging);
int xe_enum(ASN1CTXT *ctxt, const ASN1ENUM *value, ASN1TagType tagging);
int xe_null(ASN1CTXT *ctxt, ASN1TagType tagging);
int xe_objid(ASN1CTXT *ctxt, const ASN1OBJID *oid, ASN1TagType tagging);
int xe_octstr(ASN1CTXT *ctxt, const ASN1OCTET *data, ASN1UINT numocts, ASN1TagType tagging);
int xe_bitstr(ASN1CTXT *ctxt, const ASN1OCTET *data, ASN1UINT numbits, ASN1TagType tagging);
int xe_charstr(ASN1CTXT *ctxt, const char *text, ASN1TagType tagging, ASN1TagType univTag);
int xe_16BitCharStr(ASN1CTXT *ctxt, const Asn116BitCharString *str, ASN1TagType tagging, ASN1TagType univTag);
int xe_32BitCharStr(ASN1CTXT *ctxt, const Asn132BitCharString *str, ASN1TagType tagging, ASN1TagType univTag);
int xe_OpenType(ASN1CTXT *ctxt, const ASN1OCTET *data, ASN1UINT numocts);
int xe_OpenTypeExt(ASN1CTXT *ctxt, const Asn1RTDList *ext);
/* Records where the element of the given length just written lies. */
void xe_getBufLocDescr(ASN1CTXT *ctxt, size_t length, Asn1BufLocDescr *descr);
/* Records the element just written in list (allocating the descriptor); length or a negative status. */
int xe_recordElement(ASN1CTXT *ctxt, Asn1RTSList *list, int length);
/* Puts the recorded (contiguous) elements into ascending octet order; their total length. */
int xe_derCanonicalSort(ASN1CTXT *ctxt, Asn1RTSList *list);

/* ---- decoders ---- */
int xd_setp(ASN1CTXT *ctxt, const ASN1OCTET *msg, size_t size);
/* Flag 2: consume the tag and length; otherwise the cursor is left where it was. */
enum { XM_ADVANCE = 2 };
int xd_tag_len(ASN1CTXT *ctxt, ASN1TagType *tag, int *length, int flags);
/* Identifier octet AND 0xDF must equal tag AND 0xDF; consumes it and the length. */
int xd_match1(ASN1CTXT *ctxt, ASN1OCTET tag, int *length);
int xd_Tag1AndLen(ASN1CTXT *ctxt, int *length);
/* Whether the tag at the cursor is tag, the constructed bit ignored (no status recorded). */
bool xd_peekTagIs(ASN1CTXT *ctxt, ASN1TagType tag);
/* Consumes the tag at the cursor (constructed bit ignored) and its length; ASN1_ERR_TAG_MISMATCH,
   with the cursor left in place, when another tag stands there. */
int xd_matchTag(ASN1CTXT *ctxt, ASN1TagType tag, int *length);
/* Steps over the end-of-contents pair that closes an indefinite length. */
int xd_eoc(ASN1CTXT *ctxt);
/* Starts a structure's contents: with tagging 1 matches the universal number and reads the length. A
   definite length ends the message at the end of the contents until the caller's depth guard ends. */
int xd_beginContents(ASN1CTXT *ctxt, ASN1CCB *ccb, ASN1OCTET univ, ASN1TagType tagging, int length);
/* 1 while the contents go on, 0 at their end, a negative status when an element overran them. */
int xd_more(ASN1CTXT *ctxt, const ASN1CCB *ccb);
/* Ends a structure's contents: steps over the end-of-contents pair of an indefinite length. */
int xd_endContents(ASN1CTXT *ctxt, const ASN1CCB *ccb);
int xd_integer(ASN1CTXT *ctxt, ASN1INT *value, ASN1TagType tagging, int length);
int xd_unsigned(ASN1CTXT *ctxt, ASN1UINT *value, ASN1TagType tagging, int length);
int xd_uint16(ASN1CTXT *ctxt, ASN1USINT *value, ASN1TagType tagging, int length);
int xd_bigint(ASN1CTXT *ctxt, const char **text, ASN1TagType tagging, int length);
int xd_boolean(ASN1CTXT *ctxt, ASN1BOOL *value, ASN1TagType tagging, int length);
/* As xd_boolean, but stores the content octet as it came (FF stays FF) for formats that keep it. */
int xd_booleanOctet(ASN1CTXT *ctxt, ASN1BOOL *value, ASN1TagType tagging, int length);
int xd_enum(ASN1CTXT *ctxt, ASN1ENUM *value, ASN1TagType tagging, int length);
int xd_null(ASN1CTXT *ctxt, ASN1TagType tagging);
int xd_objid(ASN1CTXT *ctxt, ASN1OBJID *oid, ASN1TagType tagging, int length);
int xd_octstr(ASN1CTXT *ctxt, const ASN1OCTET **data, ASN1UINT *numocts, ASN1TagType tagging, int length);
/* As xd_octstr, but with tagging 1 the BER constructed form (0x24, definite or indefinite, segments
   nested to any depth the context allows) is read too, its segments joined into one string; with
   ASN1IMPL_SEGMENTED the contents of the given length are such segments (a constructed implicit tag). */
int xd_octstrJoin(ASN1CTXT *ctxt, const ASN1OCTET **data, ASN1UINT *numocts, ASN1TagType tagging, int length);
/* numocts holds the capacity of buf on entry. */
int xd_octstr_s(ASN1CTXT *ctxt, ASN1OCTET *buf, ASN1UINT *numocts, ASN1TagType tagging, int length);
int xd_bitstr(ASN1CTXT *ctxt, const ASN1OCTET **data, ASN1UINT *numbits, ASN1TagType tagging, int length);
/* numbits holds the capacity of buf in bits on entry. */
int xd_bitstr_s(ASN1CTXT *ctxt, ASN1OCTET *buf, ASN1UINT *numbits, ASN1TagType tagging, int length);
int xd_charstr(ASN1CTXT *ctxt, const char **text, ASN1TagType tagging, ASN1TagType univTag, int length);
/* As xd_charstr for a UTF8String: contents that are not well-formed UTF-8 fail with ASN1_ERR_BAD_UTF8. */
int xd_utf8str(ASN1CTXT *ctxt, const char **text, ASN1TagType tagging, int length);
/* As xd_charstr, for a text used as a name: contents holding a zero octet fail with
   ASN1_ERR_CONSTRAINT (path and the octet's offset recorded), since the text would read shorter. */
int xd_charstrNoNul(ASN1CTXT *ctxt, const char **text, ASN1TagType tagging, ASN1TagType univTag, int length,
                    const char *path);
int xd_16BitCharStr(ASN1CTXT *ctxt, Asn116BitCharString *str, ASN1TagType tagging, ASN1TagType univTag, int length);
int xd_32BitCharStr(ASN1CTXT *ctxt, Asn132BitCharString *str, ASN1TagType tagging, ASN1TagType univTag, int length);
/* The complete next element, copied onto the heap. */
int xd_OpenType(ASN1CTXT *ctxt, const ASN1OCTET **data, ASN1UINT *numocts);
/* Every remaining element of the structure's contents into ext, one open type each. */
int xd_OpenTypeExt(ASN1CTXT *ctxt, const ASN1CCB *ccb, Asn1RTDList *ext);
/* Counts the elements of contents of the given length at the cursor without consuming them. */
int xd_count(ASN1CTXT *ctxt, int length, int *count);
