"""What both C++ back ends share: C types of values, tag values, value accesses and error paths."""
from .model import CONSTRUCTED, Lowering, Node


class CTypes:
    def __init__(self, low: Lowering, prefix: str = "ASN1T_", module: str = None):
        self.low = low
        self.prefix = prefix
        self.module = module  # the module being emitted: see foreign_plain

    def foreign_plain(self, ref: str):
        """The plain C type of another module's type that is no structure, so that a module's header
        needs no complete type of the modules it imports (modules may import each other)."""
        td = self.low.types.get(ref)
        if self.module is None or td is None or td.module == self.module or self.is_struct(ref):
            return None
        n = td.node
        if n.kind == "LIST":
            return "Asn1RTDList"
        return self.ctype(n) if n.kind != "REF" else (self.foreign_plain(n.ref) or self.tname(n.ref))

    def tname(self, ref: str) -> str:
        return self.prefix + ref

    def is_struct(self, ref: str) -> bool:
        td = self.low.types.get(ref)
        if td is None:
            return True
        n = td.node
        return n.kind in ("SEQ", "SET", "CHOICE") or (n.kind == "LIST" and n.array) or \
            (n.kind in ("OCTS", "BITS") and n.capacity is not None)

    def ptr_type(self, node: Node) -> str:
        """Type to which a pointer member points."""
        if node.kind == "REF":
            return ("struct " if self.is_struct(node.ref) else "") + (self.foreign_plain(node.ref) or self.tname(node.ref))
        return self.ctype(node)

    def ctype(self, node: Node) -> str:
        k = node.kind
        if k == "INT":
            return {"int32": "ASN1INT", "uint32": "ASN1UINT", "uint16": "ASN1USINT", "big": "const char *"}[node.width]
        if k == "OCTS":
            if node.capacity is not None:
                return f"struct {{ ASN1UINT numocts; ASN1OCTET data[{max(node.capacity, 1)}]; }}"
            return "ASN1DynOctStr"
        if k == "BITS":
            if node.capacity is not None:
                return f"struct {{ ASN1UINT numbits; ASN1OCTET data[{max((node.capacity + 7) // 8, 1)}]; }}"
            return "ASN1DynBitStr"
        return {"BOOL": "ASN1BOOL", "ENUM": "ASN1ENUM", "NULL": "ASN1OCTET", "OID": "ASN1OBJID",
                "TEXT": "const char *", "BMP": "Asn116BitCharString", "UNIV": "Asn132BitCharString",
                "OPEN": "ASN1OpenType"}.get(k) or self.foreign_plain(node.ref) or self.tname(node.ref)

    def resolved(self, node: Node) -> Node:
        seen = set()
        while node.kind == "REF" and node.ref in self.low.types and node.ref not in seen:
            seen.add(node.ref)
            node = self.low.types[node.ref].node
        return node

    def tag_value(self, node: Node, i: int) -> int:
        t = node.tags[i]
        return t.value(t.explicit or self.low.is_constructed(node, i + 1))


def hexu(v: int) -> str:
    return f"0x{v:X}u"


def path_text(v: str, suffix: str = "") -> str:
    """The member path of an access expression as the error parameters give it."""
    if v == "(*pvalue)":
        return "pvalue->" + suffix if suffix else "*pvalue"
    if v.startswith("(*") and v.endswith(")") and suffix:
        return v[2:-1] + "->" + suffix
    return f"{v}.{suffix}" if suffix else v


def ranges_cond(ranges, measure: str, type_lo=None, type_hi=None):
    """C condition that measure lies in the union of ranges, or None when every value does; bounds
    that the measure's own type already guarantees are left out."""
    parts = []
    for r in ranges:
        if r.lo is not None and r.lo == r.hi:
            parts.append(f"{measure} == {r.lo}")
            continue
        sub = []
        if r.lo is not None and (type_lo is None or r.lo > type_lo):
            sub.append(f"{measure} >= {r.lo}")
        if r.hi is not None and (type_hi is None or r.hi < type_hi):
            sub.append(f"{measure} <= {r.hi}")
        if not sub:
            return None
        parts.append("(" + " && ".join(sub) + ")")
    return " || ".join(parts) if parts else None
