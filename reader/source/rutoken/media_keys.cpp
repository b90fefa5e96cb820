// Key pairs on the token for the ECP and PKCS applets: generation and loading into a slot of the open container,
// the public key and its parameters, the parameter sets the token offers, key agreement and signatures computed on
// the token, the switch to GOST R 34.10-2001 and the deletion of a container with its keys. The carrier layer hands
// values big-endian and the token keeps them little-endian: every value is reversed on its way through.
#include <string.h>

#include <algorithm>
#include <iterator>

#include <winapi/alg_id.h>
#include <winapi/crypt.h>
#include <winapi/errors.h>

#include "media_frame.h"
#include "support/rdr.h"

namespace zt::rutoken {
namespace {

// The carrier layer's key generations: GOST R 34.10-2001, and GOST R 34.10-2012 with 256 and 512 bits.
constexpr uint32_t kGeneration2001 = 1, kGeneration2012 = 2, kGeneration512 = 3;
constexpr uint32_t kSet512A = 9, kSet512B = 10;
// Key flags of the name file: 2001 keys, then per slot the exchange-OID flag and the permission mark.
constexpr uint8_t kFlag2001 = 0x01;
constexpr uint8_t ExchangeOidFlag(uint32_t slot) { return static_cast<uint8_t>(0x02u << slot); }
constexpr uint8_t PermissionFlag(uint32_t slot) { return static_cast<uint8_t>(0x08u << slot); }
constexpr uint32_t kPolicyPermission = 0x8000;
// The PIN-pad flags: keys made without confirmation, visual password entry.
constexpr uint16_t kPinPadNoVisualSign = 0x01, kPinPadVisualPassword = 0x02;
constexpr size_t kCoordinateRoom = 64, kPointRoom = 2 * kCoordinateRoom;
constexpr size_t kUkmLength = 8, kAgreedLength = 32;
constexpr size_t kLongestOid = 40;
// The container's files on the PIN-pad and elsewhere.
constexpr uint16_t kHeaderFile = 0x0003;
constexpr uint16_t kPinPadFiles[] = {0x0004, 0x0005, 0x0006};

bool Occupied(const TRuTokenKeyPair_ &pair) { return pair.keyId != 0; }

size_t CoordinateSize(uint32_t paramSet) { return paramSet == kSet512A || paramSet == kSet512B ? 64 : 32; }

// Where a new or loaded key pair goes and what the token and the name file are told about it.
struct KeyChoice {
    uint32_t slot = 0;
    uint32_t reported = 0;  // the slot number the carrier layer is given
    bool agreement = false, visualPassword = false, confirm = false, exchangeOid = false;
    uint8_t keyFlags = 0;
};

DWORD ChooseSlot(const TRuTokenContext_ &c, uint32_t paramSet, uint32_t generation, uint32_t kind, uint32_t agreement,
                 const char *oid, uint32_t policy, KeyChoice &choice) {
    if (generation == kGeneration512 && !c.gost512Supported) return NTE_NOT_SUPPORTED;
    choice.agreement = agreement != 0 && (generation != kGeneration2012 || c.gost512Supported);
    if (!IsPinPad(c)) {
        if (!Occupied(c.keyPairs[0]))
            choice.slot = 0;
        else if (!Occupied(c.keyPairs[1]))
            choice.slot = 1;
        else
            return NTE_FAIL;
        choice.reported = choice.slot;
        choice.keyFlags = generation == kGeneration2001 ? kFlag2001 : 0;
        return 0;
    }
    choice.exchangeOid = (paramSet == 2 || paramSet == 3) && oid != nullptr &&
                         (strcmp(oid, "1.2.643.2.2.36.0") == 0 || strcmp(oid, "1.2.643.2.2.36.1") == 0);
    choice.slot = kind == AT_KEYEXCHANGE ? 0 : 1;
    if (Occupied(c.keyPairs[choice.slot])) return NTE_FAIL;
    choice.keyFlags = generation == kGeneration2001 ? kFlag2001 : 0;
    for (uint32_t slot = 0; slot < 2; ++slot) {
        if (!Occupied(c.keyPairs[slot])) continue;
        ++choice.reported;
        if (c.keyPairs[slot].exchangeOid) choice.keyFlags |= ExchangeOidFlag(slot);
        if (c.keyPairs[slot].permissionMark) choice.keyFlags |= PermissionFlag(slot);
    }
    if ((policy & kPolicyPermission) != 0) choice.keyFlags |= PermissionFlag(choice.slot);
    if (choice.exchangeOid) choice.keyFlags |= ExchangeOidFlag(choice.slot);
    choice.visualPassword = (c.pinpadFlags & kPinPadVisualPassword) != 0;
    choice.confirm = (c.pinpadFlags & kPinPadNoVisualSign) == 0;
    return 0;
}

// What the context knows of a pair the token made: the processor has set its key id.
void Record(TRuTokenContext_ &c, const KeyChoice &choice, uint32_t paramSet) {
    TRuTokenKeyPair_ &pair = c.keyPairs[choice.slot];
    pair.paramSet = paramSet;
    pair.agreementAllowed = choice.agreement;
    pair.pinpadConfirm = choice.confirm;
    for (uint32_t slot = 0; slot < 2; ++slot) {
        c.keyPairs[slot].exchangeOid = (choice.keyFlags & ExchangeOidFlag(slot)) != 0;
        c.keyPairs[slot].permissionMark = (choice.keyFlags & PermissionFlag(slot)) != 0;
    }
    c.dhVariant = choice.keyFlags & kFlag2001;
}

// The token asks for the user's login: the carrier layer logs in and repeats.
DWORD AskLogin(DWORD status) { return status == NTE_PERM ? RDR_REQ_AUTH_USER : status; }

void DropKeySet(TRuTokenContext_ &c) {
    SecureWipe(c.keySetPrivate.data(), c.keySetPrivate.size());
    SecureWipe(c.keySetPublic.data(), c.keySetPublic.size());
    c.keySetLength = 0;
}

DWORD KeySetSecond(TRuTokenContext_ &c, const TRdrKeySetBlock_ &set, uint32_t &reported) {
    const int letter = LetterOfParamSet(set.a5);
    if (c.keySetLength == 0) return NTE_BAD_KEY_STATE;
    if (set.a2 == nullptr || set.a3 != c.keySetLength || letter == 0) return ERROR_INVALID_PARAMETER;
    // The first step's key less the mask, word by word.
    SecretArray<uint8_t, 64> key;
    const auto *mask = static_cast<const uint8_t *>(set.a2);
    for (size_t at = 0; at + 4 <= set.a3; at += 4) {
        uint32_t word = 0, subtrahend = 0;
        memcpy(&word, c.keySetPrivate.data() + at, 4);
        memcpy(&subtrahend, mask + at, 4);
        word -= subtrahend;
        memcpy(key.data() + at, &word, 4);
    }
    KeyChoice choice;
    if (const DWORD status =
            ChooseSlot(c, set.a5, set.a7, set.a8, set.a9, static_cast<const char *>(set.a6), set.a11, choice);
        status != 0)
        return status;
    const DWORD status = c.processor->GenGost3410KeyPairOnToken(
        choice.slot, letter, choice.agreement, choice.visualPassword, choice.confirm, key.data(), c.keySetPublic.data(),
        nullptr, nullptr, 0, choice.keyFlags);
    if (status != 0) return AskLogin(status);
    Record(c, choice, set.a5);
    reported = choice.reported;
    return 0;
}

DWORD PublicKey(TRuTokenContext_ &c, const TRuTokenKeyPair_ &pair, TRdrPubKeyBlock_ &key) {
    const size_t size = CoordinateSize(pair.paramSet);
    if (key.public_key == nullptr || key.first < kPointRoom) {
        key.first = kPointRoom;
        return ERROR_MORE_DATA;
    }
    uint8_t fcp[256] = {};
    uint32_t length = sizeof fcp;
    const uint8_t id = static_cast<uint8_t>(pair.keyId);
    if (const DWORD status = c.processor->SelectCryptoObjectOrDir(RU_CRYPTO_PUBLIC_KEY, false, id, fcp, &length);
        status != 0)
        return status;
    const uint8_t *sizeElement = FindFcpElement(fcp, length, 0x80, 2);
    if (sizeElement == nullptr) return RUTOKEN_E_BAD_ANSWER;
    const uint8_t *stated = GetPtr2ValueFieldOfTlV(sizeElement);
    if ((static_cast<size_t>(stated[0]) << 8 | stated[1]) != 2 * size) return NTE_BAD_KEYSET;
    uint8_t point[kPointRoom] = {};
    uint32_t received = static_cast<uint32_t>(2 * size);
    if (const DWORD status = c.processor->ReadBinary(&received, point, 0); status != 0) return status;
    if (received != 2 * size) return NTE_BAD_KEYSET;
    memset(key.public_key, 0, kPointRoom);
    ReverseInto(key.public_key, point, size);
    ReverseInto(key.public_key + kCoordinateRoom, point + size, size);
    key.first = kPointRoom;
    return 0;
}

const char *OidOf(const TRuTokenKeyPair_ &pair) {
    switch (pair.paramSet) {
    case 1:
        return "1.2.643.2.2.35.2";
    case 2:
        return pair.exchangeOid ? "1.2.643.2.2.36.0" : "1.2.643.2.2.35.1";
    case 3:
        return pair.exchangeOid ? "1.2.643.2.2.36.1" : "1.2.643.2.2.35.3";
    case kSet512A:
        return "1.2.643.7.1.2.1.2.1";
    case kSet512B:
        return "1.2.643.7.1.2.1.2.2";
    default:
        return nullptr;
    }
}

DWORD AlgIdOf(const TRuTokenContext_ &c, uint32_t slot, uint32_t &algid) {
    const uint32_t set = c.keyPairs[slot].paramSet;
    if (set == kSet512A || set == kSet512B) {
        algid = slot == 0 ? CALG_DH_GR3410_12_512_SF : CALG_GR3410EL_12_512;
    } else if (set >= 1 && set <= 3) {
        if ((c.dhVariant & kFlag2001) != 0)
            algid = slot == 0 ? CALG_DH_EL_SF : CALG_GR3410EL;
        else
            algid = slot == 0 ? CALG_DH_GR3410_12_256_SF : CALG_GR3410EL_12_256;
    } else {
        return NTE_BAD_KEYSET;
    }
    return 0;
}

// Deletes the file of the current folder; one that is not there is as good.
DWORD DeleteIfThere(TRuTokenContext_ &c, uint16_t fid) {
    const DWORD status = c.processor->DeleteEFByPath(fid);
    return status == ERROR_FILE_NOT_FOUND ? 0 : status;
}

bool Tolerated(DWORD status) { return status == 0 || status == ERROR_FILE_NOT_FOUND; }

}  // namespace

DWORD NewKey(void *context, void *block) {
    auto *gen = static_cast<TRdrKeyGenBlock_ *>(block);
    if (gen == nullptr || gen->a12 == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    const int letter = LetterOfParamSet(gen->a2);
    if (letter == 0) return ERROR_INVALID_PARAMETER;
    KeyChoice choice;
    if (const DWORD status =
            ChooseSlot(c, gen->a2, gen->a4, gen->a5, gen->a6, static_cast<const char *>(gen->a3), gen->a10, choice);
        status != 0)
        return status;
    auto *point = static_cast<uint8_t *>(gen->a12);
    const DWORD status = c.processor->GenGost3410KeyPairOnToken(choice.slot, letter, choice.agreement,
                                                                choice.visualPassword, choice.confirm, nullptr, nullptr,
                                                                point, point + kCoordinateRoom, 0, choice.keyFlags);
    if (status != 0) return AskLogin(status);
    Record(c, choice, gen->a2);
    gen->a11 = choice.reported;
    return 0;
}

DWORD KeySet(void *context, void *block) {
    auto *set = static_cast<TRdrKeySetBlock_ *>(block);
    if (set == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    if (set->step == 1) {
        DropKeySet(c);
        const size_t n = set->a3;
        if (set->a2 == nullptr || set->a4 == nullptr || n == 0 || n > c.keySetPrivate.size() || n % 4 != 0)
            return ERROR_INVALID_PARAMETER;
        memcpy(c.keySetPrivate.data(), set->a2, n);
        // The public key as the token takes it: X then Y, from the point's two coordinate places.
        const auto *point = static_cast<const uint8_t *>(set->a4);
        memcpy(c.keySetPublic.data(), point, n);
        memcpy(c.keySetPublic.data() + n, point + kCoordinateRoom, n);
        c.keySetLength = static_cast<uint32_t>(n);
        return 0;
    }
    if (set->step != 2) return ERROR_INVALID_PARAMETER;
    uint32_t reported = 0;
    const DWORD status = KeySetSecond(c, *set, reported);
    // The first step's key goes whatever the second's outcome: a failed load is begun again from its first step.
    DropKeySet(c);
    if (status == 0) set->a12 = reported;
    return status;
}

DWORD PubKeyParamsEcp(void *context, void *block) {
    auto *key = static_cast<TRdrPubKeyBlock_ *>(block);
    if (key == nullptr || (key->key_number != 1 && key->key_number != 2)) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    const uint32_t slot = key->key_number - 1;
    const TRuTokenKeyPair_ &pair = c.keyPairs[slot];
    if (!Occupied(pair)) return NTE_NO_KEY;
    if ((key->what & RDR_PUBKEY_KEY) != 0)
        if (const DWORD status = PublicKey(c, pair, *key); status != 0) return status;
    if ((key->what & 0x04) != 0) {
        uint32_t algid = 0;
        if (const DWORD status = AlgIdOf(c, slot, algid); status != 0) return status;
        key->second = algid;
    }
    if ((key->what & 0x02) != 0) key->first = pair.paramSet;
    if ((key->what & RDR_PUBKEY_OID) != 0) {
        const char *oid = OidOf(pair);
        if (oid == nullptr) return NTE_BAD_KEYSET;
        const size_t length = strlen(oid);
        if (key->oid == nullptr || key->first < length + 1) {
            key->first = static_cast<uint32_t>(std::max(length + 1, kLongestOid));
            return ERROR_MORE_DATA;
        }
        memcpy(key->oid, oid, length + 1);
        key->first = static_cast<uint32_t>(length);
    }
    if ((key->what & RDR_PUBKEY_PERMISSIONS) != 0 && pair.permissionMark) key->permissions = kPolicyPermission;
    if ((key->what & RDR_PUBKEY_ABLE_DH) != 0) key->able_dh = pair.agreementAllowed;
    return 0;
}

DWORD GetAlgIdInfo(void *context, void *block) {
    auto *info = static_cast<TRdrAlgIdBlock_ *>(block);
    if (info == nullptr) return ERROR_INVALID_PARAMETER;
    const TRuTokenContext_ &c = *Of(context);
    uint32_t sets[5] = {2, 3};
    size_t count = 2;
    if (c.paramSetBSupported) sets[count++] = 1;
    if (c.gost512Supported) {
        sets[count++] = kSet512A;
        sets[count++] = kSet512B;
    }
    if (info->algids != nullptr && info->count < count) {
        info->count = count;
        return ERROR_MORE_DATA;
    }
    if (info->algids != nullptr) std::copy(sets, sets + count, info->algids);
    info->count = count;
    return 0;
}

DWORD Agreement(void *context, void *block) {
    auto *dh = static_cast<TRdrAgreementBlock_ *>(block);
    if (dh == nullptr || dh->a2 > 1 || dh->a4 == nullptr || dh->a10 == nullptr || dh->a6 == nullptr ||
        dh->a7 != kUkmLength)
        return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    const TRuTokenKeyPair_ &pair = c.keyPairs[SlotOf(c, dh->a2, dh->a3)];
    if (!Occupied(pair)) return NTE_NO_KEY;
    if (!pair.agreementAllowed) return NTE_NOT_SUPPORTED;
    // The peer's coordinates are the key's size; the block gives either that length (as the carrier layer does) or
    // the size of the whole point room.
    const size_t n = CoordinateSize(pair.paramSet);
    if (dh->a5 != n && dh->a5 != kPointRoom) return ERROR_INVALID_PARAMETER;
    if (dh->a11 < kAgreedLength) {
        dh->a11 = kAgreedLength;
        return ERROR_MORE_DATA;
    }
    const auto *peer = static_cast<const uint8_t *>(dh->a4);
    uint8_t point[kPointRoom], ukm[kUkmLength];
    ReverseInto(point, peer, n);
    ReverseInto(point + n, peer + kCoordinateRoom, n);
    ReverseInto(ukm, static_cast<const uint8_t *>(dh->a6), kUkmLength);
    if (std::all_of(std::begin(ukm), std::end(ukm), [](uint8_t b) { return b == 0; })) return ERROR_INVALID_PARAMETER;
    uint8_t agreed[kAgreedLength];
    WipeOnExit wipe(agreed);
    if (const DWORD status =
            c.processor->VKO_DH(static_cast<uint8_t>(pair.keyId), ukm, point, static_cast<uint32_t>(2 * n), agreed);
        status != 0)
        return status;
    memcpy(dh->a10, agreed, kAgreedLength);
    dh->a11 = kAgreedLength;
    return 0;
}

DWORD SignOnEcp(TRuTokenContext_ &c, TRdrSignatureBlock_ &sign) {
    if (sign.a5 == nullptr || sign.a7 == nullptr || sign.a9 == nullptr || sign.a6 > kCoordinateRoom)
        return ERROR_INVALID_PARAMETER;
    const TRuTokenKeyPair_ &pair = c.keyPairs[SlotOf(c, sign.a2, sign.a3)];
    if (!Occupied(pair)) return NTE_NO_KEY;
    const size_t n = sign.a6;
    uint8_t hash[kCoordinateRoom];
    ReverseInto(hash, static_cast<const uint8_t *>(sign.a5), n);
    if (!IsMicron(c))
        if (const DWORD status = SelectPubKeyDir(&c); status != 0) return status;
    int letter = 0;
    bool agreement = false, confirm = false, bit4 = false;
    if (const DWORD status = c.processor->SelectKeyAndGetParams(pair.keyId, &letter, &agreement, &confirm, &bit4);
        status != 0)
        return status;
    const size_t half = ConvParamSet2PriKeySize(letter);
    if (half == 0) return ERROR_INVALID_PARAMETER;
    // The token signs a hash of its half size: a shorter or longer one is not this key's.
    if (n != half) return NTE_BAD_LEN;
    if (sign.a8 < n || sign.a10 < n) {
        sign.a8 = sign.a10 = n;
        return ERROR_MORE_DATA;
    }
    uint8_t signature[kPointRoom];
    if (const DWORD status =
            c.processor->SignOnToken(static_cast<uint8_t>(pair.keyId), hash, signature, static_cast<uint32_t>(half));
        status != 0)
        return status;
    ReverseInto(static_cast<uint8_t *>(sign.a7), signature, n);
    ReverseInto(static_cast<uint8_t *>(sign.a9), signature + n, n);
    sign.a8 = sign.a10 = n;
    return 0;
}

DWORD Signature(void *context, void *block) {
    auto *sign = static_cast<TRdrSignatureBlock_ *>(block);
    if (sign == nullptr || sign->a2 > 1) return ERROR_INVALID_PARAMETER;
    return SignOnEcp(*Of(context), *sign);
}

DWORD Set2001(void *context, void *) {
    TRuTokenContext_ &c = *Of(context);
    if (!Occupied(c.keyPairs[0]) && !Occupied(c.keyPairs[1])) return NTE_NO_KEY;
    for (const TRuTokenKeyPair_ &pair : c.keyPairs)
        if (Occupied(pair) && (pair.paramSet == kSet512A || pair.paramSet == kSet512B)) return NTE_BAD_KEYSET;
    c.dhVariant = 3;
    return 0;
}

DWORD FolderClearEcp(void *context, void *) {
    TRuTokenContext_ &c = *Of(context);
    // The root holds every container: without an open one there is nothing to delete.
    if (c.selectedFolder == kRutokenMasterFile) return ERROR_INVALID_PARAMETER;
    // Keys first and the name file after them: a name file never names keys that are gone.
    for (const TRuTokenKeyPair_ &pair : c.keyPairs) {
        if (!Occupied(pair)) continue;
        const auto id = static_cast<uint8_t>(pair.keyId);
        if (DWORD status = DelPrivKey(&c, id); !Tolerated(status)) return status;
        if (DWORD status = DelPubKey(&c, id); !Tolerated(status)) return status;
        // The key's agreement environment, made with it or by its first key agreement. (Environment files are
        // numbered by key id: the container's own id may name another container's key.)
        if (SelectSE_RSF_File(&c, id) == 0)
            if (DWORD status = DeleteIfThere(c, id); status != 0) return status;
    }
    if (const DWORD status = DeleteContainerNameFile(&c); !Tolerated(status)) return status;
    if (const DWORD status = SelectCurrentContainerFolder(&c); status != 0) return status;
    if (IsPinPad(c)) {
        for (const uint16_t fid : kPinPadFiles)
            if (const DWORD status = DeleteIfThere(c, fid); status != 0) return status;
    } else if (const DWORD status = DeleteIfThere(c, kHeaderFile); status != 0) {
        return status;
    }
    if (const DWORD status = SelectRootKorvelFolder(&c); status != 0) return status;
    if (const DWORD status = c.processor->DeleteEFByPath(c.selectedFolder); status != 0) return status;
    c.selectedFolder = kRutokenMasterFile;
    memset(c.keyPairs, 0, sizeof c.keyPairs);
    c.containerName.clear();
    return 0;
}

}  // namespace zt::rutoken
