"""Intermediate form: the parse lowered, with a module's annotations, into named types whose
members are all primitive or references. Inline structured types become named types of their own
(`Outer_component`, `Outer_component_element`, `_SeqOfElement`), parameterised types are
instantiated per use, tags carry their resolved mode, and every representation choice (integer
width, strings in place, lists or arrays, CHOICE numbering and pointers, DEFAULT form) is decided
here, so that every back end walks the same decisions.
"""
import copy
from dataclasses import dataclass, field
from typing import Dict, List, Optional

from .parser import (Asn1Error, Component, Constraint, Module, OidValue, Range, Tag, TypeNode,
                     CHARSTRINGS, parse_module)
from .annotations import Annotations

CONSTRUCTED = 0x20000000
CLASS_BITS = {"UNIVERSAL": 0x00000000, "APPLICATION": 0x40000000, "CONTEXT": 0x80000000, "PRIVATE": 0xC0000000}

UNIV = {"BOOLEAN": 1, "INTEGER": 2, "BIT STRING": 3, "OCTET STRING": 4, "NULL": 5, "OBJECT IDENTIFIER": 6,
        "ENUMERATED": 10, "UTF8String": 12, "SEQUENCE": 16, "SEQUENCE OF": 16, "SET": 17, "SET OF": 17,
        "NumericString": 18, "PrintableString": 19, "TeletexString": 20, "T61String": 20, "VideotexString": 21,
        "IA5String": 22, "UTCTime": 23, "GeneralizedTime": 24, "GraphicString": 25, "VisibleString": 26,
        "ISO646String": 26, "GeneralString": 27, "UniversalString": 28, "BMPString": 30, "ObjectDescriptor": 7}

CPP_KEYWORDS = {"default", "signed", "unsigned", "union", "class", "private", "public", "protected", "template",
                "new", "delete", "this", "register", "int", "char", "long", "short", "float", "double", "struct",
                "switch", "case", "const", "static", "operator", "namespace", "typename", "auto", "bool", "true",
                "false", "friend", "virtual", "explicit", "export", "extern", "inline", "return", "void", "volatile",
                "while", "for", "do", "if", "else", "goto", "break", "continue", "enum", "typedef", "sizeof", "and",
                "or", "not", "xor", "try", "catch", "throw", "using", "mutable", "small", "m", "t", "u"}


def cname(asn_name: str) -> str:
    return asn_name.replace("-", "_")


def member_name(asn_name: str) -> str:
    n = cname(asn_name)
    return n + "_" if n in CPP_KEYWORDS else n


@dataclass
class RTag:
    cls: str
    number: int
    explicit: bool

    def value(self, constructed: bool) -> int:
        return CLASS_BITS[self.cls] | (CONSTRUCTED if (constructed or self.explicit) else 0) | self.number


@dataclass
class Node:
    """A value: kind is INT, BOOL, ENUM, NULL, OID, OCTS, BITS, TEXT, BMP, UNIV, OPEN, REF at member
    level; SEQ, SET, CHOICE and LIST only as the top node of a named type."""
    kind: str
    tags: List[RTag] = field(default_factory=list)
    width: str = "int32"              # INT: int32, uint32, uint16, big
    capacity: Optional[int] = None    # OCTS/BITS held in place: octets or bits of the array; LIST: elements
    univ: int = 0                     # TEXT, BMP, UNIV: universal tag number
    utf8: bool = False
    nul_refused: bool = False         # TEXT: contents with a zero octet fail to decode
    utf8_checked: bool = False        # TEXT: a UTF8String that is not well-formed UTF-8 fails to decode
    bool_octet: bool = False          # BOOL: the decoder stores the content octet as it came
    empty_open: bool = False          # OPEN under an explicit tag: a tag of length 0 holds an empty open type
    join: bool = False                # OCTS: the BER constructed form is read too, its segments joined
    size: Optional[List[Range]] = None
    decode_size: Optional[List[Range]] = None  # wider SIZE a decoder accepts (tolerated input)
    value: Optional[List[Range]] = None
    enum_items: List = field(default_factory=list)
    enum_check: object = True  # True, False, "range" or a (lowest, highest) pair
    ref: Optional[str] = None         # REF: C name of the named type
    members: List["Member"] = field(default_factory=list)
    extensible: bool = False
    set_of: bool = False              # LIST
    element: Optional["Node"] = None  # LIST
    array: bool = False               # LIST held as a counted array
    signed_count: bool = False        # LIST array: its count is taken as signed by the size checks
    bare_list: bool = False           # REF to a list type, held as a bare list (class codecs)
    errpath: Optional[str] = None
    table: Optional["TableConstraint"] = None  # OPEN: the object set that resolves it


@dataclass
class TableConstraint:
    """An open type resolved through an information-object set by the OID of a sibling component:
    the set, the class of its objects, the class's type field (which names the objects' operations,
    `encodeBER<field>`, `decodeBER<field>`, `copy<field>`, `free<field>`) and the C name of the
    component holding the OID."""
    object_set: str
    object_class: str
    field: str
    key: str
    # OCTET STRING CONTAINING the type: the octets stay the member, and a second member
    # `<member>Object` holds them as an open type beside the typed value
    contained: bool = False
    # contained=untyped: octets that do not decode as the type stay the member's octets, untyped
    untyped: bool = False
    # the open type is the element of a SEQUENCE OF / SET OF: the list type keeps open types only,
    # and the structure holding the key resolves every element
    per_element: bool = False


@dataclass
class Member:
    asn_name: str
    name: str
    node: Node
    optional: bool = False            # has a presence bit
    default: object = None            # DEFAULT value (resolved to a C literal where compared)
    compare_default: bool = False     # plain member compared with its default
    noted: bool = False               # compared default with a presence bit that only the decoder sets
    bit: Optional[int] = None
    number: int = 0                   # CHOICE selector value
    pointer: bool = False             # CHOICE alternative or structure component held through a pointer
    absent_statuses: List[int] = field(default_factory=lambda: [-3])  # untagged optional: these mean absent
    kept: bool = False                # class codecs: left to the context heap by the free function


@dataclass
class TypeDef:
    name: str                         # C name without prefix
    asn_name: str
    node: Node
    module: str
    copy: bool = True
    free: bool = True                 # class codecs: asn1Free_T and a destructor that frees
    null_alt_fails: bool = False      # class codecs: a null pointer alternative fails to encode
    checks_last_first: bool = False   # the encoder tests its components' constraints last component first
    hooks: Dict[str, str] = field(default_factory=dict)


@dataclass
class OidConst:
    name: str
    arcs: List[int]


@dataclass
class IntConst:
    name: str
    value: int


@dataclass
class ModuleIR:
    name: str
    stem: str
    types: List[TypeDef]
    oids: List[OidConst]
    ints: List[IntConst]
    includes: List[str]               # stems of the modules whose headers this one needs
    objects: Optional[str] = None     # header of the object sets that resolve its table constraints
    # The modules that import each other with this one (itself included), and the types of all of
    # them: a class-codec header embeds other modules' structures by value, so each header of such a
    # group holds the whole group's types.
    group: List[str] = field(default_factory=list)
    group_types: List[TypeDef] = field(default_factory=list)
    # The name of the function codecs' files (and of those of the modules it imports): the module's
    # stem, or its `twin=` annotation where a function-codec module already has that stem.
    fn_stem: str = ""
    fn_includes: List[str] = field(default_factory=list)


WELL_KNOWN_ARCS = {"itu-t": 0, "ccitt": 0, "iso": 1, "joint-iso-itu-t": 2, "joint-iso-ccitt": 2}
SECOND_ARCS = {"standard": 0, "registration-authority": 1, "member-body": 2, "identified-organization": 3}


class Lowering:
    def __init__(self, modules: List[Module], annotations: Dict[str, Annotations], stems: Dict[str, str]):
        self.modules = {m.name: m for m in modules}
        self.annotations = annotations
        self.stems = stems
        self.assign = {}          # asn type name -> (module, TypeAssignment)
        self.values = {}          # value name -> (module, ValueAssignment)
        for m in modules:
            for t in m.types:
                self.assign.setdefault(t.name, (m, t))
            for v in m.values:
                self.values.setdefault(v.name, (m, v))
        self.types: Dict[str, TypeDef] = {}
        self.order: List[str] = []
        self.owner: Dict[str, str] = {}   # C type name -> module name
        self.pending = set()

    # ---------------------------------------------------------- values
    def int_value(self, v, node: Optional[TypeNode] = None) -> int:
        if isinstance(v, bool):
            return int(v)
        if isinstance(v, int):
            return v
        if isinstance(v, str):
            if node is not None:
                for nm, num in node.named:
                    if nm == v:
                        return self.int_value(num)
            if v in self.values:
                return self.int_value(self.values[v][1].value)
        raise Asn1Error(f"cannot resolve integer value {v!r}")

    def oid_arcs(self, name: str) -> List[int]:
        mod, va = self.values[name]
        if not isinstance(va.value, OidValue):
            raise Asn1Error(f"{name} is not an OBJECT IDENTIFIER value")
        arcs = []
        for i, (nm, num) in enumerate(va.value.arcs):
            if num is not None:
                arcs.append(num)
            elif i == 0 and nm in self.values:
                arcs.extend(self.oid_arcs(nm))
            elif i == 0 and nm in WELL_KNOWN_ARCS:
                arcs.append(WELL_KNOWN_ARCS[nm])
            elif i == 1 and nm in SECOND_ARCS:
                arcs.append(SECOND_ARCS[nm])
            elif nm in self.values:
                arcs.append(self.int_value(nm))
            else:
                raise Asn1Error(f"{name}: cannot resolve arc {nm}")
        return arcs

    # ---------------------------------------------------------- helpers
    def ann(self, module: Module) -> Annotations:
        return self.annotations.get(module.name) or Annotations.empty()

    def resolve_tags(self, tags: List[Tag], module: Module, inner: TypeNode) -> List[RTag]:
        out = []
        for i, t in enumerate(tags):
            mode = t.mode or ("IMPLICIT" if module.tagging in ("IMPLICIT", "AUTOMATIC") else "EXPLICIT")
            # the type that the tag replaces: the next tag, or the type itself
            replaced_is_tag = i + 1 < len(tags)
            if mode == "IMPLICIT" and not replaced_is_tag and self.untagged_choice_or_open(inner):
                mode = "EXPLICIT"
            number = t.number if isinstance(t.number, int) else self.int_value(t.number)
            out.append(RTag(t.cls, number, mode == "EXPLICIT"))
        return out

    def untagged_choice_or_open(self, t: TypeNode) -> bool:
        seen = set()
        while True:
            if t.tags:
                return False
            if t.kind in ("CHOICE", "ANY", "OPEN"):
                return True
            if t.kind != "REF" or t.ref in seen or t.ref not in self.assign:
                return False
            seen.add(t.ref)
            t = self.assign[t.ref][1].type

    def constraints(self, t: TypeNode, module: Module, ann: dict):
        size = value = None
        for c in t.constraints:
            ranges = [Range(None if r.lo is None else self.int_value(r.lo), None if r.hi is None else self.int_value(r.hi))
                      for r in c.ranges]
            if c.size:
                size = ranges
            else:
                value = ranges
        if "size" in ann:
            size = parse_ranges(ann["size"]) if ann["size"] != "off" else None
        if "value" in ann:
            value = parse_ranges(ann["value"]) if ann["value"] != "off" else None
        if "maxsize" in ann and size:
            cap = int(ann["maxsize"])
            size = [Range(r.lo, cap if r.hi is None or r.hi > cap else r.hi) for r in size]
        return size, value

    # ---------------------------------------------------------- types
    def lower_all(self, module_name: str):
        m = self.modules[module_name]
        for ta in m.types:
            if ta.params:
                continue  # instantiated where used
            self.named_type(ta.name)

    @staticmethod
    def enum_check(t, ann):
        """How an ENUMERATED value is checked: False (not at all), True (one of the named values),
        "range" (anything from the lowest to the highest named value, unnamed gaps included) or a pair
        (lowest, highest) given as lo..hi (values that the definition leaves unnamed accepted too)."""
        mode = ann.get("enum-check", "on")
        if ".." in mode:
            lo, hi = mode.split("..")
            if t.enum_extensible:
                raise Asn1Error(f"enum-check={mode} on an extensible ENUMERATED")
            return (int(lo), int(hi))
        if mode not in ("on", "off", "range"):
            raise Asn1Error(f"unknown enum-check {mode}")
        if t.enum_extensible or mode == "off":
            return False
        return "range" if mode == "range" else True

    def named_type(self, asn_name: str) -> str:
        """Lowers a type assignment once; returns its C name."""
        c = cname(asn_name)
        if c in self.types or c in self.pending:
            return c
        if asn_name not in self.assign:
            raise Asn1Error(f"unknown type {asn_name}")
        module, ta = self.assign[asn_name]
        self.pending.add(c)
        ann = self.ann(module)
        node = self.lower(ta.type, module, c, asn_name, [], top=True)
        td = TypeDef(c, asn_name, node, module.name)
        ta_ann = ann.get(asn_name)
        td.copy = ta_ann.get("copy", "on") != "off"
        td.free = ta_ann.get("free", "on") != "off"
        td.null_alt_fails = ta_ann.get("null-alt") == "fail"
        td.checks_last_first = ta_ann.get("checks") == "last-first"
        td.hooks = {k: v for k, v in ta_ann.items() if k.startswith("hook")}
        self.add(td)
        self.pending.discard(c)
        return c

    def add(self, td: TypeDef):
        if td.name in self.types:
            return
        self.types[td.name] = td
        self.order.append(td.name)
        self.owner[td.name] = td.module

    def lower(self, t: TypeNode, module: Module, cname_: str, path: str, subst, top=False) -> Node:
        """Lowers t. At top level structured kinds stay; below they become references to new named types."""
        ann = self.ann(module).get(path)
        if t.kind == "REF" and subst:
            for pname, arg in subst:
                if t.ref == pname and isinstance(arg, TypeNode):
                    t2 = copy.deepcopy(arg)
                    t2.tags = t.tags + t2.tags
                    t2.constraints = t.constraints + t2.constraints
                    return self.lower(t2, module, cname_, path, [], top)
        if t.kind == "REF" and t.args:
            # parameterised type: instantiate the body under the name of its place
            amod, ta = self.assign[t.ref]
            body = copy.deepcopy(ta.type)
            body.tags = t.tags + body.tags
            pairs = list(zip(ta.params, t.args))
            return self.lower(body, amod, cname_, path, pairs, top)

        tags = self.resolve_tags(t.tags, module, t)
        kind = t.kind
        if kind in ("SEQUENCE", "SET", "CHOICE", "SEQUENCE OF", "SET OF") and not top:
            name = ann.get("name") or self.inline_name(t, cname_)
            self.inline_type(t, module, name, path, subst)
            return Node("REF", tags=tags, ref=name)
        if "name" in ann and not top:
            # a component's own type made a named type of its own (e.g. ECPrivateKey_version)
            inner = copy.deepcopy(t)
            inner.tags = []
            self.inline_type(inner, module, ann["name"], path, subst)
            return Node("REF", tags=tags, ref=ann["name"])

        size, value = self.constraints(t, module, ann)
        mod_ann = self.ann(module).get("module")
        if kind == "REF" and t.ref.startswith("\0"):
            return Node("REF", tags=tags, ref=t.ref[1:])
        if kind == "REF":
            if t.ref not in self.assign and t.ref in ("EXTERNAL", "EMBEDDED PDV"):
                raise Asn1Error(f"{t.ref} is not supported")
            target = self.named_type(t.ref)
            return Node("REF", tags=tags, ref=target, size=size, value=value, errpath=ann.get("errpath"))
        if kind == "INTEGER":
            width = ann.get("int") or mod_ann.get("int") or "int32"
            if width not in ("int32", "uint32", "uint16", "big"):
                raise Asn1Error(f"{path}: unknown integer width {width}")
            return Node("INT", tags=tags, width=width, value=value, errpath=ann.get("errpath"))
        if kind == "BOOLEAN":
            form = ann.get("boolean") or mod_ann.get("boolean") or "normal"
            if form not in ("normal", "octet"):
                raise Asn1Error(f"{path}: unknown boolean form {form}")
            return Node("BOOL", tags=tags, bool_octet=form == "octet")
        if kind == "NULL":
            return Node("NULL", tags=tags)
        if kind == "ENUMERATED":
            return Node("ENUM", tags=tags, enum_items=[(cname(a), self.int_value(b)) for a, b in t.named],
                        enum_check=self.enum_check(t, ann))
        if kind == "OBJECT IDENTIFIER":
            return Node("OID", tags=tags)
        if kind in ("OCTET STRING", "BIT STRING"):
            node = Node("OCTS" if kind == "OCTET STRING" else "BITS", tags=tags, size=size, errpath=ann.get("errpath"))
            form = ann.get("string") or mod_ann.get("string") or "inplace"
            ub = None
            if size and all(r.hi is not None for r in size):
                ub = max(r.hi for r in size)
            if "capacity" in ann:
                ub = int(ann["capacity"])
            if form == "inplace" and ub is not None:
                node.capacity = ub
            segments = ann.get("segments")
            if segments is not None:
                if segments != "join" or node.kind != "OCTS" or node.capacity is not None:
                    raise Asn1Error(f"{path}: segments={segments} needs an OCTET STRING held by pointer, and join")
                node.join = True
            if t.containing and t.table and mod_ann.get("objects") and node.kind == "OCTS" and node.capacity is None:
                cls, fld = t.containing.split(".", 1)
                node.table = TableConstraint(cname(t.table[0]), cname(cls), fld.lstrip("&"), member_name(t.table[1]),
                                             contained=True)
            contained = ann.get("contained")
            if contained is not None:
                if contained != "untyped" or node.table is None or not node.table.contained:
                    raise Asn1Error(f"{path}: contained={contained} needs an OCTET STRING CONTAINING a table's type")
                node.table.untyped = True
            return node
        if kind in CHARSTRINGS:
            if kind == "BMPString":
                return self.with_decode_size(Node("BMP", tags=tags, univ=30, size=size, errpath=ann.get("errpath")), ann)
            if kind == "UniversalString":
                return self.with_decode_size(Node("UNIV", tags=tags, univ=28, size=size, errpath=ann.get("errpath")), ann)
            nul = ann.get("nul") or mod_ann.get("nul") or "keep"
            if nul not in ("keep", "refuse"):
                raise Asn1Error(f"{path}: unknown nul form {nul}")
            utf8 = ann.get("utf8") or mod_ann.get("utf8") or "keep"
            if utf8 not in ("keep", "check"):
                raise Asn1Error(f"{path}: unknown utf8 form {utf8}")
            return self.with_decode_size(Node("TEXT", tags=tags, univ=UNIV[kind], utf8=kind == "UTF8String", size=size,
                                              errpath=ann.get("errpath"), nul_refused=nul == "refuse",
                                              utf8_checked=kind == "UTF8String" and utf8 == "check"), ann)
        if kind == "OPEN" and t.ref and "." in t.ref:
            fixed = self.class_field_type(t.ref)
            if fixed is not None:
                inner = copy.deepcopy(fixed)
                inner.tags = t.tags + inner.tags
                inner.constraints = t.constraints + inner.constraints
                return self.lower(inner, module, cname_, path, subst, top)
        if kind == "OPEN" and t.table and t.ref and "." in t.ref and mod_ann.get("objects"):
            cls, fld = t.ref.split(".", 1)
            table = TableConstraint(cname(t.table[0]), cname(cls), fld.lstrip("&"), member_name(t.table[1]))
            return Node("OPEN", tags=tags, table=table)
        if kind in ("ANY", "OPEN"):
            return Node("OPEN", tags=tags, empty_open=self.empty_open(ann, tags, path))
        if kind in ("SEQUENCE", "SET", "CHOICE"):
            return self.structure(t, module, cname_, path, tags, subst)
        if kind in ("SEQUENCE OF", "SET OF"):
            elem_path = path + ".*"
            elem = self.lower(t.element, module, cname_ + "_element", elem_path, subst)
            if elem.kind == "OPEN" and elem.table:
                elem.table.per_element = True
            form = ann.get("list") or mod_ann.get("list")
            if form is None:
                form = "array" if elem.kind in ("OID", "INT", "OCTS", "TEXT", "BMP", "UNIV") and not elem.tags else "dlist"
            node = Node("LIST", tags=tags, set_of=kind == "SET OF", element=elem, array=form == "array",
                        size=size, errpath=ann.get("errpath"))
            if node.array and "capacity" in ann:
                node.capacity = int(ann["capacity"])  # elements held in place, at most this many
            if ann.get("count") not in (None, "signed") or ann.get("count") and not node.array:
                raise Asn1Error(f"{path}: count={ann['count']} needs a list held as an array and the form signed")
            node.signed_count = ann.get("count") == "signed"
            return node
        raise Asn1Error(f"{path}: type {kind} is not supported")

    @staticmethod
    def with_decode_size(node: Node, ann: dict) -> Node:
        """A character string whose decoder accepts a wider SIZE than its encoder writes (`decode-size`
        annotation): what we write stays within the constraint, what others wrote is tolerated."""
        if "decode-size" in ann:
            node.decode_size = parse_ranges(ann["decode-size"])
        return node

    def class_field_type(self, ref: str) -> Optional[TypeNode]:
        cls, fld = ref.split(".", 1)
        for m in self.modules.values():
            if cls in m.classes:
                return m.classes[cls].get(fld)
        return None

    def inline_name(self, t: TypeNode, outer: str) -> str:
        if t.kind == "SEQUENCE OF" and t.element is not None and not t.constraints:
            el = t.element
            if el.kind == "REF" and not el.tags and not el.args:
                return "_SeqOf" + cname(el.ref)
            if el.kind in ("SEQUENCE", "SET", "CHOICE"):
                return "_SeqOf" + outer + "_element"
        return outer

    def inline_type(self, t: TypeNode, module: Module, name: str, path: str, subst):
        if name in self.types or name in self.pending:
            return
        self.pending.add(name)
        inner = copy.deepcopy(t)
        outer_tags = inner.tags
        inner.tags = []
        if t.kind == "SEQUENCE OF" and name.startswith("_SeqOf") and t.element.kind in ("SEQUENCE", "SET", "CHOICE"):
            elem_name = name[len("_SeqOf"):]
            self.inline_type(t.element, module, elem_name, path + ".*", subst)
            inner.element = TypeNode("REF", tags=t.element.tags, ref="\0" + elem_name)
        node = self.lower(inner, module, name, path, subst, top=True)
        td = TypeDef(name, name, node, module.name)
        ann = self.ann(module).get(path)
        td.copy = ann.get("copy", "on") != "off"
        td.free = ann.get("free", "on") != "off"
        self.add(td)
        self.pending.discard(name)
        del outer_tags

    def structure(self, t: TypeNode, module: Module, cname_: str, path: str, tags, subst) -> Node:
        ann_all = self.ann(module)
        type_ann = ann_all.get(path)
        mod_ann = ann_all.get("module")
        kind = {"SEQUENCE": "SEQ", "SET": "SET", "CHOICE": "CHOICE"}[t.kind]
        comps: List[Component] = []
        # additions=members: the extension additions are ordinary members with presence bits
        additions = (type_ann.get("additions") or mod_ann.get("additions") or "skip") == "members"
        for c in t.components:
            if c.components_of:
                target = c.type
                while target.kind == "REF":
                    target = self.assign[target.ref][1].type
                comps.extend(x for x in target.components if not x.extension)
            elif not c.extension or additions:
                comps.append(c)
        if module.tagging == "AUTOMATIC" and comps and not any(c.type.tags for c in comps):
            for i, c in enumerate(comps):
                c.type = copy.deepcopy(c.type)
                c.type.tags = [Tag("CONTEXT", i, None)]
        node = Node(kind, tags=tags, extensible=t.extensible or module.extensibility_implied)
        bit = 0
        for c in comps:
            mpath = f"{path}.{c.name}"
            mann = ann_all.get(mpath)
            sub = self.lower(c.type, module, f"{cname_}_{cname(c.name)}", mpath, subst)
            mem = Member(c.name, member_name(c.name), sub)
            if kind == "CHOICE":
                mem.pointer = self.choice_pointer(sub, mann.get("alt"))
            elif c.optional:
                mem.optional = True
            elif c.default is not None:
                form = mann.get("default") or mod_ann.get("default") or "bit"
                if sub.kind == "BOOL":
                    form = "compare"
                plain = self.resolved_node(sub)  # a named INTEGER type compares like an INTEGER
                if form == "compare" and plain.kind in ("INT", "BOOL", "ENUM"):
                    mem.compare_default = True
                    mem.default = self.default_literal(c, sub)
                    if plain.kind == "INT" and plain.width == "big":
                        # big-integer text, compared by value with the default's decimal text
                        mem.default = f'"{mem.default}"'
                    mem.noted = self.noted_presence(mann, mpath)
                else:
                    mem.optional = True
                    mem.default = c.default
            if kind != "CHOICE" and mann.get("hold") == "pointer":
                mem.pointer = True
            if kind != "CHOICE" and mann.get("hold") == "bare":
                target = self.resolved_node(sub)
                if sub.kind != "REF" or target.kind != "LIST" or target.array:
                    raise Asn1Error(f"{mpath}: hold=bare needs a component of a type held as a linked list")
                sub.bare_list = True
            if mann.get("free") == "off":
                mem.kept = True
            if "absent" in mann:
                mem.absent_statuses = [int(x) for x in mann["absent"].split(",")]
            if mem.optional or mem.noted:
                mem.bit = bit
                bit += 1
            if sub.kind == "NULL" and kind == "SEQ" and not sub.tags and False:
                pass
            node.members.append(mem)
        if kind == "CHOICE":
            order = type_ann.get("choice") or mod_ann.get("choice") or "definition"
            ms = list(node.members)
            if order == "tag-order":
                ms.sort(key=lambda m: min(self.first_tags(m.node) or [0xFFFFFFFF]) & ~CONSTRUCTED)
            for i, m in enumerate(ms):
                m.number = i + 1
        if kind == "SET":
            node.members_encode_order = sorted(
                node.members, key=lambda m: min(self.first_tags(m.node) or [0xFFFFFFFF]) & ~CONSTRUCTED)
        return node

    @staticmethod
    def noted_presence(mann, mpath) -> bool:
        form = mann.get("presence") or "none"
        if form not in ("none", "noted"):
            raise Asn1Error(f"{mpath}: unknown presence form {form}")
        return form == "noted"

    def default_literal(self, c: Component, sub: Node):
        if sub.kind == "BOOL":
            return 1 if c.default is True else 0
        if sub.kind == "ENUM":
            for nm, num in sub.enum_items:
                if nm == cname(str(c.default)):
                    return num
        return self.int_value(c.default, c.type)

    def choice_pointer(self, sub: Node, form: Optional[str]) -> bool:
        if form:
            return form == "pointer"
        k = sub.kind
        if k == "REF":
            k = self.resolved_kind(sub)
        return k in ("SEQ", "SET", "LIST", "CHOICE", "OCTS", "BITS", "OID")

    @staticmethod
    def empty_open(ann, tags, path) -> bool:
        """open=empty: only an open type whose (last) tag is explicit can be told empty by its length."""
        form = ann.get("open")
        if form is None:
            return False
        if form != "empty" or not tags or not tags[-1].explicit:
            raise Asn1Error(f"{path}: open={form} needs an open type under an explicit tag")
        return True

    def resolved_node(self, node: Node) -> Node:
        """The node a chain of references ends at (node itself when it cannot be followed)."""
        seen = set()
        while node.kind == "REF" and node.ref not in seen and node.ref in self.types:
            seen.add(node.ref)
            node = self.types[node.ref].node
        return node

    def resolved_kind(self, node: Node) -> str:
        seen = set()
        while node.kind == "REF":
            if node.ref in seen or node.ref not in self.types:
                return "SEQ"  # recursive or still being lowered: a structure
            seen.add(node.ref)
            node = self.types[node.ref].node
        return node.kind

    # ---------------------------------------------------------- tags of a value
    def is_constructed(self, node: Node, skip_outer: int = 0) -> bool:
        tags = node.tags[skip_outer:]
        if tags:
            if tags[0].explicit:
                return True
            return self.is_constructed(node, skip_outer + 1)
        if node.kind == "REF":
            td = self.types.get(node.ref)
            return True if td is None else self.is_constructed(td.node)
        return node.kind in ("SEQ", "SET", "LIST", "CHOICE", "OPEN")

    def first_tags(self, node: Node, seen=None) -> Optional[List[int]]:
        """The tag values the encoding of node may begin with, or None when any tag may."""
        if node.tags:
            return [node.tags[0].value(self.is_constructed(node, 1) if not node.tags[0].explicit else True)]
        if node.kind == "REF":
            seen = seen or set()
            if node.ref in seen or node.ref not in self.types:
                return None
            seen.add(node.ref)
            return self.first_tags(self.types[node.ref].node, seen)
        if node.kind == "CHOICE":
            out = []
            for m in node.members:
                ft = self.first_tags(m.node, seen)
                if ft is None:
                    return None
                out += ft
            return out
        if node.kind == "OPEN":
            return None
        if node.kind == "LIST":
            return [CONSTRUCTED | (17 if node.set_of else 16)]
        base = {"INT": 2, "BOOL": 1, "ENUM": 10, "NULL": 5, "OID": 6, "OCTS": 4, "BITS": 3, "SEQ": 16 | CONSTRUCTED,
                "SET": 17 | CONSTRUCTED}.get(node.kind)
        if base is None:
            base = node.univ
        return [base]


def check_distinct_tags(low: "Lowering", td: TypeDef):
    """X.680's rule that a decoder can always tell components apart by their tags. A type annotated
    distinct-tags=off keeps same-tag optional components, which are then taken in order."""
    n = td.node
    if low.ann(low.modules[td.module]).get(td.asn_name).get("distinct-tags") == "off":
        return

    def tags(m):
        return {t & ~CONSTRUCTED for t in (low.first_tags(m.node) or [])}

    if n.kind in ("SET", "CHOICE"):
        seen = {}
        for m in n.members:
            for t in tags(m):
                if t in seen:
                    raise Asn1Error(f"{td.asn_name}: {m.asn_name} and {seen[t]} have the same tag")
                seen[t] = m.asn_name
    elif n.kind == "SEQ":
        ms = n.members
        for i, m in enumerate(ms):
            if not (m.optional or m.compare_default):
                continue
            for later in ms[i + 1:]:
                if tags(m) & tags(later):
                    raise Asn1Error(f"{td.asn_name}: optional {m.asn_name} and {later.asn_name} have the same tag")
                if not (later.optional or later.compare_default):
                    break


def parse_ranges(text: str) -> List[Range]:
    out = []
    for part in text.split("|"):
        if ".." in part:
            lo, hi = part.split("..")
            out.append(Range(None if lo in ("", "MIN") else int(lo), None if hi in ("", "MAX") else int(hi)))
        else:
            out.append(Range(int(part), int(part)))
    return out


def load(main_path: str, others: List[str]):
    """Parses the main module and the modules it builds on; returns (lowering, main module)."""
    import os
    modules, anns, stems = [], {}, {}
    for p in [main_path] + others:
        with open(p, encoding="utf-8") as f:
            m = parse_module(f.read(), os.path.basename(p))
        modules.append(m)
        stem = os.path.splitext(os.path.basename(p))[0]
        stems[m.name] = stem
        annot = os.path.splitext(p)[0] + ".annot"
        anns[m.name] = Annotations.load(annot) if os.path.exists(annot) else Annotations.empty()
    low = Lowering(modules, anns, stems)
    for m in modules:
        for object_set in m.object_sets:
            anns[m.name].get(object_set)  # its annotations serve the objects header (emit_objects.py)
    # other modules first so that their types keep their owner
    for m in modules[1:]:
        low.lower_all(m.name)
    main = modules[0]
    low.lower_all(main.name)
    types = [low.types[n] for n in low.order if low.owner[n] == main.name]
    for td in types:
        check_distinct_tags(low, td)
    oids, ints = [], []
    for v in main.values:
        if isinstance(v.value, OidValue):
            oids.append(OidConst(cname(v.name), low.oid_arcs(v.name)))
        elif v.type.kind == "INTEGER" and isinstance(v.value, int):
            ints.append(IntConst(cname(v.name), v.value))
    includes = [stems[m.name] for m in modules[1:]]
    fn_stems = {m.name: anns[m.name].entries.get("module", {}).get("twin") or stems[m.name] for m in modules}
    objects = low.ann(main).get("module").get("objects")
    group = import_cycle(modules)
    group_types = [low.types[n] for n in low.order if low.owner[n] in group]
    return low, ModuleIR(main.name, stems[main.name], types, oids, ints, includes, objects,
                         [m.name for m in modules if m.name in group], group_types, fn_stems[main.name],
                         [fn_stems[m.name] for m in modules[1:]])


def import_cycle(modules: List[Module]) -> set:
    """The modules given that the first one imports from and that import from it, directly or not."""
    known = {m.name for m in modules}
    edges = {m.name: {src for _, src in m.imports if src in known} for m in modules}

    def reach(start):
        seen, todo = set(), [start]
        while todo:
            for nxt in edges.get(todo.pop(), ()):
                if nxt not in seen:
                    seen.add(nxt)
                    todo.append(nxt)
        return seen

    main = modules[0].name
    return {main} | {m for m in reach(main) if main in reach(m)}
