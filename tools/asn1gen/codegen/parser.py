"""Lexer and parser for the ASN.1 subset that the engine's modules use.

The parse is a faithful syntax tree of the module (ast classes below); it decides nothing about
representation. model.py lowers it, with the module's annotations, into the intermediate form that
the back ends walk.
"""
import re
from dataclasses import dataclass, field
from typing import List, Optional, Tuple, Union


class Asn1Error(Exception):
    pass


# ---------------------------------------------------------------- lexer

_TOKEN = re.compile(r"""
    (?P<ws>\s+)
  | (?P<comment>--.*?(--|$))
  | (?P<block>/\*.*?\*/)
  | (?P<assign>::=)
  | (?P<ellipsis>\.\.\.)
  | (?P<range>\.\.)
  | (?P<vbrack>\[\[|\]\])
  | (?P<bstring>'[01\s]*'B)
  | (?P<hstring>'[0-9A-Fa-f\s]*'H)
  | (?P<cstring>"(?:[^"]|"")*")
  | (?P<number>\d+)
  | (?P<field>&[A-Za-z][A-Za-z0-9-]*)
  | (?P<ident>_?[A-Za-z][A-Za-z0-9_]*(?:-[A-Za-z0-9_]+)*)
  | (?P<punct>[{}()\[\],;|<>@.!^:-])
""", re.X | re.M | re.S)


@dataclass
class Tok:
    kind: str
    text: str
    line: int


def tokenize(text: str, origin: str) -> List[Tok]:
    toks, pos, line = [], 0, 1
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m:
            raise Asn1Error(f"{origin}:{line}: unexpected character {text[pos]!r}")
        kind = m.lastgroup
        if kind not in ("ws", "comment", "block"):
            toks.append(Tok(kind, m.group(kind), line))
        line += m.group(0).count("\n")
        pos = m.end()
    toks.append(Tok("eof", "", line))
    return toks


# ---------------------------------------------------------------- syntax tree

@dataclass
class Tag:
    cls: str          # UNIVERSAL, APPLICATION, CONTEXT, PRIVATE
    number: int
    mode: Optional[str]  # EXPLICIT, IMPLICIT or None (module default)


@dataclass
class Range:
    lo: Optional[int]  # None: MIN
    hi: Optional[int]  # None: MAX


@dataclass
class Constraint:
    """A union of ranges, for values or (size=True) for sizes; extensible when it has '...'."""
    size: bool
    ranges: List[Range]
    extensible: bool = False


@dataclass
class TypeNode:
    kind: str                     # builtin name, 'REF', 'SEQUENCE', 'SET', 'CHOICE', 'SEQUENCE OF', 'SET OF', 'OPEN'
    tags: List[Tag] = field(default_factory=list)   # outermost first
    constraints: List[Constraint] = field(default_factory=list)
    ref: Optional[str] = None     # REF: the referenced type; OPEN: the class field text
    args: list = field(default_factory=list)        # REF with actual parameters
    components: list = field(default_factory=list)  # SEQUENCE, SET, CHOICE
    extensible: bool = False
    element: Optional["TypeNode"] = None            # SEQUENCE OF, SET OF
    element_name: Optional[str] = None
    named: list = field(default_factory=list)       # INTEGER / BIT STRING named numbers, ENUMERATED items
    enum_extensible: bool = False
    defined_by: Optional[str] = None                # ANY DEFINED BY
    table: Optional[Tuple[str, str]] = None         # table constraint: (object set, related component)
    containing: Optional[str] = None                # CONTAINING Class.&Field under a table constraint
    line: int = 0


@dataclass
class Component:
    name: str
    type: TypeNode
    optional: bool = False
    default: object = None        # parsed value (int, bool, str, list of tokens)
    extension: bool = False       # after the extension marker
    components_of: bool = False


@dataclass
class TypeAssignment:
    name: str
    type: TypeNode
    params: List[str] = field(default_factory=list)
    line: int = 0


@dataclass
class ValueAssignment:
    name: str
    type: TypeNode
    value: object
    line: int = 0


@dataclass
class Module:
    name: str
    tagging: str                  # EXPLICIT, IMPLICIT, AUTOMATIC
    extensibility_implied: bool
    imports: List[Tuple[List[str], str]]
    types: List[TypeAssignment]
    values: List[ValueAssignment]
    skipped: List[str]            # classes and object sets, kept for the class-codec back end
    origin: str = ""
    classes: dict = field(default_factory=dict)  # class name -> {field: fixed TypeNode or None}
    optional_fields: dict = field(default_factory=dict)  # class name -> its OPTIONAL fields
    object_sets: dict = field(default_factory=dict)  # object set name -> its class, in module order
    set_fields: dict = field(default_factory=dict)  # class name -> its object-set fields (&Field CLASS)


# OID value: list of (name or None, number or None)
@dataclass
class OidValue:
    arcs: List[Tuple[Optional[str], Optional[int]]]


CHARSTRINGS = {
    "UTF8String", "NumericString", "PrintableString", "TeletexString", "T61String", "VideotexString",
    "IA5String", "GraphicString", "VisibleString", "ISO646String", "GeneralString", "UniversalString",
    "BMPString", "UTCTime", "GeneralizedTime", "ObjectDescriptor",
}
SIMPLE = {"INTEGER", "BOOLEAN", "NULL", "ENUMERATED", "OCTET STRING", "BIT STRING", "OBJECT IDENTIFIER",
          "ANY", "REAL", "RELATIVE-OID"} | CHARSTRINGS


# ---------------------------------------------------------------- parser

class Parser:
    def __init__(self, text: str, origin: str):
        self.toks = tokenize(text, origin)
        self.i = 0
        self.origin = origin
        self.classes = {}
        self.optional_fields = {}
        self.object_sets = {}
        self.set_fields = {}

    # -- token helpers
    def peek(self, k=0) -> Tok:
        return self.toks[min(self.i + k, len(self.toks) - 1)]

    def at(self, *texts) -> bool:
        return self.peek().text in texts

    def take(self, text=None) -> Tok:
        t = self.peek()
        if text is not None and t.text != text:
            self.fail(f"expected {text!r}, found {t.text!r}")
        self.i += 1
        return t

    def accept(self, text) -> bool:
        if self.at(text):
            self.i += 1
            return True
        return False

    def fail(self, msg):
        raise Asn1Error(f"{self.origin}:{self.peek().line}: {msg}")

    def ident(self) -> str:
        t = self.take()
        if t.kind != "ident":
            self.i -= 1
            self.fail(f"expected a name, found {t.text!r}")
        return t.text

    def skip_group(self) -> List[str]:
        """Skips one balanced {...}, (...) or [...] group and returns its token texts."""
        open_t = self.take().text
        close = {"{": "}", "(": ")", "[": "]"}[open_t]
        depth, out = 1, [open_t]
        while depth:
            t = self.take()
            if t.kind == "eof":
                self.fail("unbalanced brackets")
            if t.text == open_t:
                depth += 1
            elif t.text == close:
                depth -= 1
            out.append(t.text)
        return out

    # -- module
    def module(self) -> Module:
        name = self.ident()
        if self.at("{"):
            self.skip_group()
        self.take("DEFINITIONS")
        tagging = "EXPLICIT"
        if self.at("EXPLICIT", "IMPLICIT", "AUTOMATIC"):
            tagging = self.take().text
            self.take("TAGS")
        implied = False
        if self.accept("EXTENSIBILITY"):
            self.take("IMPLIED")
            implied = True
        self.take("::=")
        self.take("BEGIN")
        imports = []
        if self.accept("EXPORTS"):
            while not self.accept(";"):
                self.take()
        if self.accept("IMPORTS"):
            names = []
            while not self.accept(";"):
                if self.accept("FROM"):
                    mod = self.ident()
                    if self.at("{"):
                        self.skip_group()
                    imports.append((names, mod))
                    names = []
                    continue
                t = self.take()
                if t.kind == "ident":
                    names.append(t.text)
                elif t.text == "{":
                    self.i -= 1
                    self.skip_group()
        types, values, skipped = [], [], []
        while not self.at("END"):
            self.assignment(types, values, skipped)
        self.take("END")
        return Module(name, tagging, implied, imports, types, values, skipped, self.origin, self.classes,
                      self.optional_fields, self.object_sets, self.set_fields)

    def assignment(self, types, values, skipped):
        line = self.peek().line
        name = self.ident()
        params = []
        if self.at("{") and name[0].isupper():
            # parameter list of a parameterised type
            self.take("{")
            while not self.accept("}"):
                t = self.take()
                if t.kind == "ident" and (self.at(",") or self.at("}")):
                    params.append(t.text)
        if self.accept("::="):
            if name[0].islower():
                self.fail(f"value {name} without a type")
            if self.at("CLASS"):
                self.take()
                self.classes[name], self.optional_fields[name] = self.class_fields(name)
                if self.accept("WITH"):
                    self.take("SYNTAX")
                    self.skip_group()
                skipped.append(name)
                return
            types.append(TypeAssignment(name, self.type(), params, line))
            return
        # value or object-set assignment: name Type ::= value
        if name[0].isupper() and self.peek().kind == "ident" and self.peek().text.isupper() and self.peek(1).text == "::=":
            self.object_sets[name] = self.take().text
            self.take("::=")
            self.skip_group()
            skipped.append(name)
            return
        if name[0].islower() and self.peek().kind == "ident" and self.peek().text.isupper() and self.peek(1).text == "::=" \
                and self.peek().text not in ("INTEGER", "BOOLEAN", "NULL"):
            # information object of a class
            self.take()
            self.take("::=")
            self.skip_group()
            skipped.append(name)
            return
        typ = self.type()
        self.take("::=")
        values.append(ValueAssignment(name, typ, self.value(), line))

    def class_fields(self, cls: str):
        """Fields of an information-object class: a value field with a fixed type maps to that type,
        a type field (an open type where used) to None; and the names of the OPTIONAL fields. A field
        holding a set of objects of a class (`&ParentMatchingRules MATCHING-RULE`) maps to None too and
        is listed apart in `set_fields`: it is no type field."""
        fields, optional = {}, []
        self.take("{")
        while not self.accept("}"):
            if self.accept(","):
                continue
            t = self.take()
            if t.kind != "field":
                self.fail(f"expected a class field, found {t.text!r}")
            ftype = None
            if t.text[1].islower() and not self.at(",", "}", "UNIQUE", "OPTIONAL", "DEFAULT"):
                ftype = self.type()
            elif t.text[1].isupper() and self.peek().kind == "ident" and self.peek().text.isupper() \
                    and not self.at("UNIQUE", "OPTIONAL", "DEFAULT"):
                self.set_fields.setdefault(cls, []).append(t.text)
            depth = 0
            while depth or not self.at(",", "}"):
                x = self.take()
                if x.kind == "eof":
                    self.fail("unbalanced class")
                depth += x.text in ("{", "(", "[")
                depth -= x.text in ("}", ")", "]")
                if x.text == "OPTIONAL" and not depth:
                    optional.append(t.text)
            fields[t.text] = ftype
        return fields, optional

    # -- values
    def value(self):
        t = self.peek()
        if t.text == "{":
            return self.oid_or_group()
        if t.text == "-" and self.peek(1).kind == "number":
            self.take()
            return -int(self.take().text)
        if t.kind == "number":
            return int(self.take().text)
        if t.text in ("TRUE", "FALSE"):
            return self.take().text == "TRUE"
        if t.kind in ("bstring", "hstring", "cstring"):
            return self.take().text
        if t.kind == "ident":
            return self.take().text
        self.fail(f"unexpected value {t.text!r}")

    def oid_or_group(self):
        start = self.i
        self.take("{")
        arcs = []
        while not self.at("}"):
            t = self.peek()
            if t.kind == "number":
                arcs.append((None, int(self.take().text)))
            elif t.kind == "ident" and self.peek(1).text == "(":
                nm = self.take().text
                self.take("(")
                num = self.take()
                self.take(")")
                arcs.append((nm, int(num.text) if num.kind == "number" else None))
            elif t.kind == "ident" and self.peek(1).text in ("}",) or (t.kind == "ident" and self.peek(1).kind in ("number", "ident")):
                arcs.append((self.take().text, None))
            else:
                self.i = start
                return self.skip_group()
        self.take("}")
        return OidValue(arcs)

    # -- types
    def tag(self) -> Tag:
        self.take("[")
        cls = "CONTEXT"
        if self.at("UNIVERSAL", "APPLICATION", "PRIVATE"):
            cls = self.take().text
        t = self.take()
        num = int(t.text) if t.kind == "number" else t.text
        self.take("]")
        mode = None
        if self.at("EXPLICIT", "IMPLICIT"):
            mode = self.take().text
        return Tag(cls, num, mode)

    def type(self) -> TypeNode:
        line = self.peek().line
        if self.at("["):
            tg = self.tag()
            inner = self.type()
            inner.tags.insert(0, tg)
            return inner
        node = self.builtin_or_ref()
        node.line = line
        while self.at("("):
            self.constraint(node)
        return node

    def builtin_or_ref(self) -> TypeNode:
        t = self.peek()
        txt = t.text
        if txt in ("SEQUENCE", "SET"):
            self.take()
            if self.at("{"):
                node = TypeNode(txt)
                self.component_list(node, choice=False)
                return node
            node = TypeNode(txt + " OF")
            if self.at("SIZE"):
                node.constraints.append(self.size_constraint())
            elif self.at("("):
                self.constraint(node)
            self.take("OF")
            if self.peek().kind == "ident" and self.peek().text[0].islower() and self.peek(1).text not in ("(", "."):
                node.element_name = self.take().text
            node.element = self.type()
            return node
        if txt == "CHOICE":
            self.take()
            node = TypeNode("CHOICE")
            self.component_list(node, choice=True)
            return node
        if txt == "OCTET" or txt == "BIT":
            self.take()
            self.take("STRING")
            node = TypeNode(txt + " STRING")
            if txt == "BIT" and self.at("{"):
                node.named = self.named_numbers()
            return node
        if txt == "OBJECT":
            self.take()
            self.take("IDENTIFIER")
            return TypeNode("OBJECT IDENTIFIER")
        if txt == "INTEGER":
            self.take()
            node = TypeNode("INTEGER")
            if self.at("{"):
                node.named = self.named_numbers()
            return node
        if txt == "ENUMERATED":
            self.take()
            node = TypeNode("ENUMERATED")
            self.take("{")
            value = 0
            used = set()
            items = []
            while not self.accept("}"):
                if self.accept(","):
                    continue
                if self.accept("..."):
                    node.enum_extensible = True
                    continue
                nm = self.ident()
                num = None
                if self.accept("("):
                    num = self.value()
                    self.take(")")
                items.append([nm, num])
            for it in items:
                if it[1] is not None:
                    used.add(it[1])
            for it in items:
                if it[1] is None:
                    while value in used:
                        value += 1
                    it[1] = value
                    used.add(value)
            node.named = [(a, b) for a, b in items]
            return node
        if txt in ("BOOLEAN", "NULL", "REAL", "RELATIVE-OID") or txt in CHARSTRINGS:
            self.take()
            return TypeNode(txt)
        if txt == "ANY":
            self.take()
            node = TypeNode("ANY")
            if self.accept("DEFINED"):
                self.take("BY")
                node.defined_by = self.ident()
            return node
        if t.kind == "ident":
            name = self.take().text
            if self.at(".") and self.peek(1).kind == "field":
                # information-object class field: an open type (or the field's fixed type)
                self.take(".")
                fld = self.take().text
                return TypeNode("OPEN", ref=f"{name}.{fld}")
            node = TypeNode("REF", ref=name)
            if self.at("{"):
                node.args = self.actual_params()
            return node
        self.fail(f"unexpected {txt!r} where a type belongs")

    def actual_params(self):
        self.take("{")
        args = []
        while not self.accept("}"):
            if self.accept(","):
                continue
            if self.at("{"):
                args.append(self.skip_group())
            elif self.peek().kind == "ident" and self.peek().text[0].isupper():
                args.append(self.type())
            else:
                args.append(self.value())
        return args

    def named_numbers(self):
        self.take("{")
        out = []
        while not self.accept("}"):
            if self.accept(",") or self.accept("..."):
                continue
            nm = self.ident()
            self.take("(")
            num = self.value()
            self.take(")")
            out.append((nm, num))
        return out

    def component_list(self, node: TypeNode, choice: bool):
        self.take("{")
        in_ext = False
        while not self.accept("}"):
            if self.accept(","):
                continue
            if self.accept("..."):
                node.extensible = True
                in_ext = not in_ext
                if self.at("!"):
                    self.take()
                    self.value()
                continue
            if self.accept("[["):
                continue
            if self.accept("]]"):
                continue
            if self.at("COMPONENTS"):
                self.take()
                self.take("OF")
                node.components.append(Component("", self.type(), components_of=True, extension=in_ext))
                continue
            name = self.ident()
            typ = self.type()
            comp = Component(name, typ, extension=in_ext)
            if not choice:
                if self.accept("OPTIONAL"):
                    comp.optional = True
                elif self.accept("DEFAULT"):
                    comp.default = self.value()
            node.components.append(comp)

    # -- constraints
    def size_constraint(self) -> Constraint:
        self.take("SIZE")
        self.take("(")
        c = self.range_union(size=True)
        self.take(")")
        return c

    def constraint(self, node: TypeNode):
        self.take("(")
        if self.at("SIZE"):
            node.constraints.append(self.size_constraint())
            self.take(")")
            return
        if self.at("{") or self.at("WITH") or self.at("CONSTRAINED") or self.at("CONTAINING") or self.at("ENCODED"):
            # table, inner-type and contents constraints: no effect on the function codecs; a table
            # constraint ({Set}{@component}) is recorded for the class codecs
            toks = []
            depth = 1
            while depth:
                t = self.take()
                if t.text == "(":
                    depth += 1
                elif t.text == ")":
                    depth -= 1
                elif t.kind == "eof":
                    self.fail("unbalanced constraint")
                toks.append(t)
            texts = [t.text for t in toks]
            if "@" in texts and "{" in texts:
                # {Set}{@key}, or CONTAINING Class.&Field ({Set}{@key}): an octet string that holds
                # the encoding of the type the set registers for the key
                first = texts.index("{")
                at = texts.index("@")
                if texts[0] == "CONTAINING" and len(texts) > 3 and texts[2] == ".":
                    node.containing = f"{texts[1]}.{texts[3]}"
                    node.table = (texts[first + 1], texts[at + 1])
                elif first == 0:
                    node.table = (texts[1], texts[at + 1])
            return
        c = self.range_union(size=False)
        self.take(")")
        node.constraints.append(c)

    def bound(self):
        if self.accept("MIN"):
            return None
        if self.accept("MAX"):
            return None
        return self.value()

    def range_union(self, size: bool) -> Constraint:
        c = Constraint(size, [])
        while True:
            if self.accept("..."):
                c.extensible = True
            elif self.at("SIZE"):
                inner = self.size_constraint()
                c.ranges += inner.ranges
                c.size = True
            else:
                lo = self.bound()
                if self.accept(".."):
                    hi = self.bound()
                    c.ranges.append(Range(lo, hi))
                else:
                    c.ranges.append(Range(lo, lo))
            if self.accept("|") or self.accept(","):
                continue
            if self.at("UNION"):
                self.take()
                continue
            break
        return c


def parse_module(text: str, origin: str) -> Module:
    return Parser(text, origin).module()
