#!/usr/bin/env python3
"""Writes BER forms of a signed or enveloped CMS message that a reader must take as the same message.

usage: make-ber-variants.py MESSAGE OUTDIR

MESSAGE is a ContentInfo in DER or BER (as `openssl cms -stream` writes it). Into OUTDIR go:
  definite-content.ber  the content (eContent's or encryptedContent's octets) as a constructed string of
                        definite length, its segments kept
  indefinite-set.ber    the SignedData's digestAlgorithms, or the EnvelopedData's recipientInfos, as a SET of
                        indefinite length
  empty-segments.ber    an empty segment before, between and after the content's segments
  one-segment.ber       the whole content as one primitive segment inside an indefinite constructed string
Signatures and ciphertexts stay valid: only the encoding of the frame around them changes.
"""
import os
import sys

SIGNED = bytes.fromhex("2a864886f70d010702")
ENVELOPED = bytes.fromhex("2a864886f70d010703")


class Node:
    def __init__(self, tag, constructed, indefinite, value=b"", children=None):
        self.tag = tag  # the identifier octets, constructed bit included
        self.constructed = constructed
        self.indefinite = indefinite
        self.value = value
        self.children = children or []


def parse(data, at=0):
    """One element at `at`; returns it and the offset after it."""
    start = at
    at += 1
    if data[start] & 0x1F == 0x1F:
        while data[at] & 0x80:
            at += 1
        at += 1
    tag = data[start:at]
    constructed = bool(data[start] & 0x20)
    first = data[at]
    at += 1
    if first == 0x80:
        node = Node(tag, True, True)
        while data[at:at + 2] != b"\0\0":
            child, at = parse(data, at)
            node.children.append(child)
        return node, at + 2
    length = first
    if first & 0x80:
        length = int.from_bytes(data[at:at + (first & 0x7F)], "big")
        at += first & 0x7F
    end = at + length
    if end > len(data):
        raise ValueError("element past the end at offset %d" % start)
    node = Node(tag, constructed, False, data[at:end])
    if constructed:
        inner = at
        while inner < end:
            child, inner = parse(data, inner)
            node.children.append(child)
    return node, end


def length_octets(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def encode(node):
    if not node.constructed:
        return node.tag + length_octets(len(node.value)) + node.value
    body = b"".join(encode(child) for child in node.children)
    if node.indefinite:
        return node.tag + b"\x80" + body + b"\0\0"
    return node.tag + length_octets(len(body)) + body


def segments(string):
    """The octets of a content string, primitive or constructed, as its list of segments."""
    if not string.constructed:
        return [string.value]
    return [piece for child in string.children for piece in segments(child)]


def octet_string(value):
    return Node(b"\x04", False, False, value)


def frame(message):
    """The SET to make indefinite, the node holding the content and the content's index there, and whether the
    content is an IMPLICIT string (encryptedContent) rather than an OCTET STRING inside [0] (eContent)."""
    content_type, explicit = message.children[0], message.children[1]
    body = explicit.children[0]
    items = body.children
    if content_type.value == SIGNED:
        encapsulated = items[2]
        if len(encapsulated.children) < 2:
            raise ValueError("a detached signed message has no content to re-encode")
        return items[1], encapsulated, 1, False
    if content_type.value == ENVELOPED:
        index = 2 if items[1].tag[0] == 0xA0 else 1  # after originatorInfo when present
        return items[index], items[index + 1], 2, True
    raise ValueError("neither signed nor enveloped data")


def variant(source, name):
    message, _ = parse(source)
    the_set, holder, index, implicit = frame(message)
    old = holder.children[index]
    pieces = segments(old)
    if name == "indefinite-set":
        the_set.indefinite = True
        return encode(message)
    if name == "definite-content":
        string = Node(b"\xa0" if implicit else b"\x24", True, False, children=[octet_string(p) for p in pieces])
    elif name == "empty-segments":
        children = [octet_string(b"")]
        for piece in pieces:
            children += [octet_string(piece), octet_string(b"")]
        string = Node(b"\xa0" if implicit else b"\x24", True, True, children=children)
    elif name == "one-segment":
        string = Node(b"\xa0" if implicit else b"\x24", True, True, children=[octet_string(b"".join(pieces))])
    else:
        raise ValueError(name)
    if implicit:
        holder.children[index] = string
    else:
        old.children = [string]
    return encode(message)


NAMES = ("definite-content", "indefinite-set", "empty-segments", "one-segment")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as handle:
        source = handle.read()
    os.makedirs(sys.argv[2], exist_ok=True)
    for name in NAMES:
        with open(os.path.join(sys.argv[2], name + ".ber"), "wb") as handle:
            handle.write(variant(source, name))


if __name__ == "__main__":
    main()
