#!/usr/bin/env python3
"""An independent reader of a container's key files in the exportable format.

Written from the public definitions alone (RFC 5652 AuthenticatedData and EnvelopedData, PKCS #15 v1.1 soft
tokens, RFC 8018 PBKDF2, RFC 3394/5649 key wrap, AES-256-CBC, HMAC-SHA-256, AES-CMAC) with python3-cryptography
and the standard library; it shares nothing with the library's own reader.

    exportable_reader.py FOLDER... [--password TEXT] [--set 1|2] [--plain-token FILE]

checks, for each container folder, the mask file's CMAC, the token's message digest and the MAC over the
authenticated attributes, opens every key object and prints one line per key:

    ec CURVE PKCS8-HEX     a private EC key (its curve found by the object's identifier)
    rsa PKCS8-HEX          a private RSA key
    secret HEX             a secret key's bytes

after a "folder PATH" line and the "masks", "digest" and "mac" lines telling what was checked. A refused folder
gets a "refused: REASON" line, and the exit status is 1.

A mask file with an initialisation vector ("check0" for a protecting container, "check1" for an encryption
carrier) says the stored token is enciphered under another container's GOST key, which this reader does not hold:
it then checks that the message digest is not the stored token's ("stored token enciphered") and stops after the
authenticated attributes ("digest over the plain token only"), unless --plain-token gives the token in the clear,
which must be as long as the stored one and differ from it; the digest, the MAC and the keys are then checked on it.
"""

import argparse
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import cmac, hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.keywrap import aes_key_unwrap, aes_key_unwrap_with_padding
from cryptography.hazmat.primitives import padding


class Refused(Exception):
    pass


def need(condition, reason):
    if not condition:
        raise Refused(reason)


# ---- DER ---------------------------------------------------------------------------------------------------------

class Tlv:
    def __init__(self, tag, value, whole):
        self.tag, self.value, self.whole = tag, value, whole

    def children(self):
        need(self.tag & 0x20, "tag %02x is not constructed" % self.tag)
        return parse_all(self.value)


def parse_one(data, at=0):
    need(at + 2 <= len(data), "truncated element")
    tag = data[at]
    need(tag & 0x1F != 0x1F, "multi-byte tags are not used here")
    length = data[at + 1]
    head = 2
    if length & 0x80:
        count = length & 0x7F
        need(0 < count <= 4 and at + 2 + count <= len(data), "bad length")
        length = int.from_bytes(data[at + 2:at + 2 + count], "big")
        head += count
    end = at + head + length
    need(end <= len(data), "element runs past its container")
    return Tlv(tag, data[at + head:end], data[at:end]), end


def parse_all(data):
    items, at = [], 0
    while at < len(data):
        item, at = parse_one(data, at)
        items.append(item)
    return items


def parse_whole(data):
    item, end = parse_one(data)
    need(end == len(data), "trailing bytes")
    return item


def oid_text(tlv):
    need(tlv.tag == 0x06, "expected an OBJECT IDENTIFIER")
    arcs, value = [], 0
    for byte in tlv.value:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            arcs.append(value)
            value = 0
    first = min(arcs[0] // 40, 2)
    return ".".join(str(a) for a in [first, arcs[0] - 40 * first] + arcs[1:])


def integer(tlv):
    need(tlv.tag == 0x02, "expected an INTEGER")
    return int.from_bytes(tlv.value, "big", signed=True)


def octets(tlv, tag=0x04):
    need(tlv.tag == tag, "expected tag %02x, found %02x" % (tag, tlv.tag))
    return tlv.value


def algorithm(tlv):
    """(OID text, parameters element or None) of an AlgorithmIdentifier."""
    parts = tlv.children()
    need(1 <= len(parts) <= 2, "malformed AlgorithmIdentifier")
    return oid_text(parts[0]), (parts[1] if len(parts) == 2 else None)


def bits(tlv):
    """The named bits of a BIT STRING as a set of bit numbers (bit 0 is the first octet's top bit)."""
    need(tlv.tag == 0x03 and len(tlv.value) >= 1, "expected a BIT STRING")
    named = set()
    for index, byte in enumerate(tlv.value[1:]):
        for bit in range(8):
            if byte & (0x80 >> bit):
                named.add(8 * index + bit)
    return named


# ---- Identifiers -------------------------------------------------------------------------------------------------

ID_DATA = "1.2.840.113549.1.7.1"
PKCS15_TOKEN = "1.2.840.113549.1.15.3.1"
CONTENT_TYPE = "1.2.840.113549.1.9.3"
MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
HMAC_SHA256 = "1.2.840.113549.2.9"
SHA256 = "2.16.840.1.101.3.4.2.1"
PBKDF2 = "1.2.840.113549.1.5.12"
AES256_CBC = "2.16.840.1.101.3.4.1.42"
PRFS = {
    "1.3.6.1.5.5.8.1.2": hashes.SHA1,
    "1.2.840.113549.2.7": hashes.SHA1,
    "1.2.840.113549.2.8": hashes.SHA224,
    "1.2.840.113549.2.9": hashes.SHA256,
    "1.2.840.113549.2.10": hashes.SHA384,
    "1.2.840.113549.2.11": hashes.SHA512,
}
# RFC 3565 key wraps: (key-encryption key length, with padding)
WRAPS = {
    "2.16.840.1.101.3.4.1.5": (16, False), "2.16.840.1.101.3.4.1.25": (24, False),
    "2.16.840.1.101.3.4.1.45": (32, False), "2.16.840.1.101.3.4.1.8": (16, True),
    "2.16.840.1.101.3.4.1.28": (24, True), "2.16.840.1.101.3.4.1.48": (32, True),
}
CURVES = [ec.SECP256R1(), ec.SECP384R1(), ec.SECP521R1()]
NULL = b"\x05\x00"

# PKCS #15 key usage bits
ENCRYPT, DECRYPT, SIGN, SIGN_RECOVER, WRAP, UNWRAP, VERIFY, VERIFY_RECOVER = range(8)


# ---- Key protection -----------------------------------------------------------------------------------------------

def derive(alg, password, length):
    oid, params = alg
    need(oid == PBKDF2 and params is not None, "key derivation is not PBKDF2")
    fields = params.children()
    salt = octets(fields[0])
    need(len(salt) > 0, "empty salt")
    count = integer(fields[1])
    need(count > 0, "zero iterations")
    rest = fields[2:]
    if rest and rest[0].tag == 0x02:
        need(integer(rest[0]) == length, "keyLength differs")
        rest = rest[1:]
    prf = hashes.SHA1
    if rest:
        prf_oid, prf_params = algorithm(rest[0])
        need(prf_params is not None and prf_params.whole == NULL, "prf without NULL parameters")
        need(prf_oid in PRFS, "unknown prf " + prf_oid)
        prf = PRFS[prf_oid]
    secret = password.encode() if password is not None else b"\x00"
    return PBKDF2HMAC(prf(), length, salt, count).derive(secret)


def unwrap(kekri, management, password):
    """The key a KEKRecipientInfo ([2] implicit) carries, under the password-derived key of its keyId."""
    need(kekri.tag == 0xA2, "recipient is not a KEKRecipientInfo")
    version, kekid, key_alg, encrypted = kekri.children()
    need(integer(version) == 4, "KEKRecipientInfo version")
    key_id = octets(kekid.children()[0])
    wrap_oid, wrap_params = algorithm(key_alg)
    need(wrap_oid in WRAPS and wrap_params is None, "key wrap " + wrap_oid)
    kek_length, padded = WRAPS[wrap_oid]
    wrapped = octets(encrypted)
    need(wrapped, "empty encryptedKey")
    for element in management:
        entry_id, info = element.children()
        if octets(entry_id) != key_id:
            continue
        need(info.tag == 0xA0, "keyInfo is not passwordInfo")
        alg = algorithm(next(f for f in info.children() if f.tag == 0x30))
        kek = derive(alg, password, kek_length)
        return aes_key_unwrap_with_padding(kek, wrapped) if padded else aes_key_unwrap(kek, wrapped)
    raise Refused("no keyManagementInfo element for the recipient")


def open_envelope(enveloped, management, password):
    """The plain value of a direct-protected EnvelopedData ([2] implicit)."""
    need(enveloped.tag == 0xA2, "value is not direct-protected")
    fields = enveloped.children()
    need(integer(fields[0]) == 2 and len(fields) == 3, "EnvelopedData form")
    recipients = fields[1].children()
    need(fields[1].tag == 0x31 and len(recipients) == 1, "EnvelopedData recipients")
    content_key = unwrap(recipients[0], management, password)
    need(len(content_key) == 32, "content key length")
    content_type, cipher_alg, encrypted = fields[2].children()
    need(oid_text(content_type) == ID_DATA, "encrypted content type")
    cipher_oid, iv = algorithm(cipher_alg)
    need(cipher_oid == AES256_CBC and iv is not None and len(octets(iv)) == 16, "content cipher")
    decryptor = Cipher(algorithms.AES(content_key), modes.CBC(octets(iv))).decryptor()
    padded = decryptor.update(octets(encrypted, 0x80)) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


# ---- Key objects --------------------------------------------------------------------------------------------------

def key_attributes(obj):
    """(common object flags, iD, usage, native, type attributes) of a PKCS #15 key object."""
    parts = obj.children()
    common = parts[0].children()
    flags = next((bits(f) for f in common if f.tag == 0x03), None)
    key = parts[1].children()
    native = next((f.value != b"\x00" for f in key[2:] if f.tag == 0x01), True)
    # typeAttributes [1] tags a parameter of the object's type, so the tag is explicit.
    typed = parts[-1].children() if parts[-1].tag == 0xA1 else []
    need(len(typed) == 1 and typed[0].tag == 0x30, "type attributes")
    return flags, octets(key[0]), bits(key[1]), native, typed[0].children()


def ec_key(obj, management, password):
    flags, key_id, usage, native, typed = key_attributes(obj)
    need(SIGN in usage and not usage & {ENCRYPT, DECRYPT, SIGN_RECOVER, WRAP, UNWRAP, VERIFY, VERIFY_RECOVER},
         "EC key usage")
    need((flags is None or 0 in flags) and not native, "EC key flags")
    scalar = integer(parse_whole(open_envelope(typed[0], management, password)))
    # The identifier is SHA-256 of the public point's X then Y, each least significant byte first as the engine
    # holds a point: it names the curve too.
    for curve in CURVES:
        if scalar >= (1 << curve.key_size):
            continue
        key = ec.derive_private_key(scalar, curve)
        numbers = key.public_key().public_numbers()
        size = (curve.key_size + 7) // 8
        point = numbers.x.to_bytes(size, "little") + numbers.y.to_bytes(size, "little")
        if hashlib.sha256(point).digest() == key_id:
            return "ec %s %s" % (curve.name, pkcs8(key).hex())
    raise Refused("no curve gives a point whose hash is the EC key's iD")


def rsa_key(obj, management, password):
    flags, _, usage, native, typed = key_attributes(obj)
    need({DECRYPT, SIGN, SIGN_RECOVER, UNWRAP} <= usage and not usage & {ENCRYPT, WRAP, VERIFY, VERIFY_RECOVER},
         "RSA key usage")
    need((flags is None or 0 in flags) and not native, "RSA key flags")
    fields = {f.tag & 0x1F: int.from_bytes(f.value, "big") for f in
              parse_whole(open_envelope(typed[0], management, password)).children()}
    n, e, d = fields[0], fields[1], fields[2]
    need(integer(typed[1]) >= n.bit_length(), "modulusLength")
    if all(tag in fields for tag in range(3, 8)):
        p, q, dp, dq, qi = (fields[tag] for tag in range(3, 8))
    else:
        p, q = rsa.rsa_recover_prime_factors(n, e, d)
        dp, dq, qi = rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q), rsa.rsa_crt_iqmp(p, q)
    key = rsa.RSAPrivateNumbers(p, q, d, dp, dq, qi, rsa.RSAPublicNumbers(e, n)).private_key()
    return "rsa " + pkcs8(key).hex()


def secret_key(obj, management, password):
    flags, _, usage, native, typed = key_attributes(obj)
    need({ENCRYPT, DECRYPT, WRAP, UNWRAP} <= usage and not usage & {SIGN, VERIFY, VERIFY_RECOVER},
         "secret key usage")
    need((flags is None or 0 in flags) and not native, "secret key flags")
    return "secret " + open_envelope(typed[0], management, password).hex()


def pkcs8(key):
    return key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


# ---- The two files ------------------------------------------------------------------------------------------------

def read_masks(data):
    fields = parse_whole(data).children()
    mask, status, mac = (octets(f) for f in fields[:3])
    need((len(mask), len(status), len(mac)) == (32, 12, 16), "mask field lengths")
    check = cmac.CMAC(algorithms.AES(mask))
    check.update(status)
    need(check.finalize() == mac, "maskMac is not the CMAC of randomStatus")
    layers = {}
    for field in fields[3:]:
        need(field.tag in (0x80, 0x81) and (field.tag & 0x1F) not in layers, "mask file field %02x" % field.tag)
        need(len(field.value) == 8, "a layer's initialisation vector is not 8 bytes")
        layers[field.tag & 0x1F] = field.value
    return "masks cmac-ok" + "".join(" check%d" % n for n in sorted(layers)), layers


def read_key_file(data, password, layered=False, plain=None):
    lines = []
    fields = parse_whole(data).children()
    need(integer(fields[0]) == 0, "AuthenticatedData version")
    need(fields[1].tag == 0x31, "originatorInfo present or recipientInfos missing")
    recipients = fields[1].children()
    need(len(recipients) == 1, "one recipient")
    mac_oid, mac_params = algorithm(fields[2])
    need(mac_oid == HMAC_SHA256 and mac_params is not None and mac_params.whole == NULL, "macAlgorithm")
    need(fields[3].tag == 0xA1, "digestAlgorithm")
    digest_parts = fields[3].children()
    need(oid_text(digest_parts[0]) == SHA256, "digestAlgorithm")
    content_type, content = fields[4].children()
    need(oid_text(content_type) == PKCS15_TOKEN, "eContentType")
    stored = octets(content.children()[0])
    token_bytes = stored
    if layered and plain is not None:
        # Counter mode keeps the length; a layer that changed nothing would leave the token readable.
        need(len(plain) == len(stored) and plain != stored, "the plain token does not match the stored one")
        token_bytes = plain
    attributes = fields[5]
    need(attributes.tag == 0xA2 and len(fields) == 7, "authAttrs or unauthAttrs")
    mac = octets(fields[6])

    seen = set()
    for attribute in attributes.children():
        kind, values = attribute.children()
        values = values.children()
        need(len(values) == 1, "attribute with other than one value")
        if oid_text(kind) == CONTENT_TYPE:
            need(oid_text(values[0]) == ID_DATA, "contentType is not id-data")
            seen.add("contentType")
        elif oid_text(kind) == MESSAGE_DIGEST:
            digest = octets(values[0])
            if layered:
                need(digest != hashlib.sha256(stored).digest(), "a token under a layer is stored in the clear")
            if not layered or plain is not None:
                need(digest == hashlib.sha256(token_bytes).digest(), "messageDigest")
            seen.add("messageDigest")
    need(seen == {"contentType", "messageDigest"}, "attributes missing")
    if layered:
        lines.append("stored token enciphered")
        if plain is None:
            lines.append("digest over the plain token only")
            return lines
    lines.append("digest ok")

    token = parse_whole(token_bytes).children()
    need(integer(token[0]) == 0 and token[1].tag == 0xA0, "token version or keyManagementInfo")
    management = token[1].children()
    need(management, "empty keyManagementInfo")
    mac_key = unwrap(recipients[0], management, password)
    # The MAC covers the DER of the attributes with the SET OF tag in place of the implicit one.
    need(hmac.new(mac_key, b"\x31" + attributes.whole[1:], hashlib.sha256).digest() == mac, "MAC differs")
    lines.append("mac ok %d" % len(mac_key))

    objects = token[2].children()
    need(token[2].tag == 0x30 and len(objects) == 1, "one pkcs15Objects element")
    chosen = objects[0]
    listed = chosen.children()
    need(len(listed) == 1 and listed[0].tag == 0xA0, "objects not held directly")
    for obj in listed[0].children():
        if chosen.tag == 0xA3:
            need(obj.tag == 0x30, "secret key type")
            lines.append(secret_key(obj, management, password))
        elif chosen.tag == 0xA0 and obj.tag == 0x30:
            lines.append(rsa_key(obj, management, password))
        elif chosen.tag == 0xA0 and obj.tag == 0xA0:
            lines.append(ec_key(obj, management, password))
        else:
            raise Refused("object of tag %02x in list %02x" % (obj.tag, chosen.tag))
    return lines


def read_folder(folder, password, suffix, plain):
    with open("%s/masks%s.key" % (folder, suffix), "rb") as f:
        line, layers = read_masks(f.read())
    with open("%s/primary%s.key" % (folder, suffix), "rb") as f:
        return [line] + read_key_file(f.read(), password, bool(layers), plain)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folders", nargs="+")
    parser.add_argument("--password")
    parser.add_argument("--set", type=int, choices=(1, 2), default=1)
    parser.add_argument("--plain-token")
    args = parser.parse_args()
    suffix = "" if args.set == 1 else "2"
    plain = None
    if args.plain_token is not None:
        with open(args.plain_token, "rb") as f:
            plain = f.read()
    status = 0
    for folder in args.folders:
        print("folder " + folder)
        try:
            print("\n".join(read_folder(folder, args.password, suffix, plain)))
        except (Refused, OSError, ValueError, IndexError, KeyError, StopIteration) as error:
            print("refused: %s" % error)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
