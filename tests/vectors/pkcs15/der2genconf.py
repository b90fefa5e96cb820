#!/usr/bin/python3
"""Writes one constructed DER element as `openssl asn1parse -genconf` sections, so that a
configuration can hold the octets of another tool's output (an EnvelopedData, a RecipientInfo, a
certificate) as SEQUENCEs and primitives of its own. Usage: der2genconf.py <file.der> <prefix>
[<path>]: the element reached by path (element indexes separated by dots, e.g. 1.0 for the first
element inside the second element of the file's element; none: the file's element) has its
contents in section <prefix>_1."""
import sys

UNIVERSAL = {1: "BOOLEAN", 2: "INTEGER", 3: "BITSTRING", 4: "OCTETSTRING", 5: "NULL", 6: "OID", 10: "ENUMERATED",
             12: "UTF8String", 19: "PRINTABLESTRING", 22: "IA5STRING", 23: "UTCTIME", 24: "GENTIME"}


def read(der, at):
    tag = der[at]
    number = tag & 0x1F
    at += 1
    if number == 0x1F:
        number = 0
        while True:
            number = (number << 7) | (der[at] & 0x7F)
            at += 1
            if not der[at - 1] & 0x80:
                break
    length = der[at]
    at += 1
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(der[at:at + count], "big")
        at += count
    return tag, number, der[at:at + length], at + length


def oid_text(body):
    arcs, value = [], 0
    for b in body:
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            arcs.append(value)
            value = 0
    first = min(arcs[0] // 40, 2)
    return ".".join(str(x) for x in [first, arcs[0] - 40 * first] + arcs[1:])


class Writer:
    def __init__(self, prefix):
        self.prefix = prefix
        self.sections = []
        self.count = 0

    def section(self, body):
        self.count += 1
        name = f"{self.prefix}_{self.count}"
        lines = []
        at, index = 0, 0
        while at < len(body):
            tag, number, content, at = read(body, at)
            lines.append(f"e{index} = {self.value(tag, number, content)}")
            index += 1
        self.sections.append((name, lines))
        return name

    def value(self, tag, number, content):
        klass, constructed = tag & 0xC0, tag & 0x20
        if klass == 0 and constructed:
            kind = {16: "SEQUENCE", 17: "SET"}[number]
            return f"{kind}:{self.section(content)}"
        if klass == 0:
            kind = UNIVERSAL[number]
            if kind == "NULL":
                return "NULL"
            if kind == "OID":
                return f"OID:{oid_text(content)}"
            if kind == "BOOLEAN":
                return "BOOLEAN:" + ("TRUE" if content[0] else "FALSE")
            if kind == "ENUMERATED":
                return f"ENUMERATED:{int.from_bytes(content, 'big')}"
            if kind == "INTEGER":
                sign = "-" if content and content[0] & 0x80 else ""
                if sign:
                    raise SystemExit("negative INTEGER not supported")
                return f"INTEGER:0x{content.hex() or '00'}"
            if kind == "BITSTRING":
                if content[0]:
                    raise SystemExit("BIT STRING with unused bits not supported")
                return f"FORMAT:HEX,BITSTRING:{content[1:].hex()}"
            if kind == "OCTETSTRING":
                return f"FORMAT:HEX,OCTETSTRING:{content.hex()}"
            return f"{kind}:{content.decode('utf-8')}"
        cls = {0x80: "C", 0x40: "A", 0xC0: "P"}[klass]
        if constructed:  # the contents as a SEQUENCE's, under the tag
            return f"IMPLICIT:{number}{cls},SEQUENCE:{self.section(content)}"
        if not content:  # genconf takes no empty hex: an empty primitive is a NULL under the tag
            return f"IMPLICIT:{number}{cls},NULL"
        return f"IMPLICIT:{number}{cls},FORMAT:HEX,OCTETSTRING:{content.hex()}"


def main():
    der = open(sys.argv[1], "rb").read()
    _, _, content, _ = read(der, 0)
    for index in (sys.argv[3].split(".") if len(sys.argv) > 3 else []):
        at = 0
        for _ in range(int(index) + 1):
            _, _, inner, at = read(content, at)
        content = inner
    writer = Writer(sys.argv[2])
    writer.section(content)
    for name, lines in writer.sections:
        print(f"[{name}]")
        print("\n".join(lines) + "\n")


main()
