"""Class-codec back end: namespace `asn1data` with value structures `ASN1T_T` (context reference
first), control classes `ASN1C_T` and the functions `asn1E_T`, `asn1D_T`, `asn1Free_T`, `asn1Copy_T`.

The encoder, decoder and copy bodies are those of the function-codec back end, emitted from the same
intermediate form; only the value types around them and the calls to other types' functions
(qualified with the namespace) differ, so both families write the same octets with the same
statuses."""
from .cgen import CTypes
from .emit_functions import FunctionEmitter
from .emit_property import PropertyEmitter
from .model import ModuleIR, Node, TypeDef

NS = "asn1data"
# runtime kinds of the values that have no structure of their own (plain C forms inside unions)
KINDS = {"OID": "ASN1TObjId", "OCTS": "ASN1TDynOctStr", "BITS": "ASN1TDynBitStr", "OPEN": "ASN1TOpenType"}


class ClassTypes(CTypes):
    def __init__(self, low, prefix="ASN1T_", aliases=False):
        super().__init__(low, prefix)
        self.aliases = aliases  # primitive-valued types named by local aliases V_T (the property test)

    def has_struct(self, ref: str) -> bool:
        """Whether the type has a value structure `ASN1T_T` (others use the runtime kind)."""
        td = self.low.types.get(ref)
        if td is None:
            return True
        n = td.node
        return n.kind in ("SEQ", "SET", "CHOICE", "LIST") or (n.kind in ("OCTS", "BITS") and n.capacity is not None)

    def is_struct(self, ref: str) -> bool:
        return self.has_struct(ref)

    def tname(self, ref: str) -> str:
        td = self.low.types.get(ref)
        if td is not None and not self.has_struct(ref):
            return f"V_{ref}" if self.aliases else self.ctype(td.node)
        return self.prefix + ref

    def plain_name(self, ref: str) -> str:
        return self.ctype(self.low.types[ref].node)

    def ctype(self, node: Node) -> str:
        if node.kind in KINDS and node.capacity is None:
            return KINDS[node.kind]
        return super().ctype(node)

    def plain_ctype(self, node: Node) -> str:
        return super().ctype(node)


def qualify(expr: str) -> str:
    for fn in ("asn1E_", "asn1D_", "asn1Copy_", "asn1Free_"):
        if expr.startswith(fn) or f" {fn}" in expr or f"({fn}" in expr:
            expr = expr.replace(fn, f"{NS}::{fn}", 1)
    return expr


class ClassEmitter(FunctionEmitter):
    def __init__(self, low, ir: ModuleIR):
        super().__init__(low, ir)
        self.ct = ClassTypes(low)
        self.in_union = False
        # a type built exactly like an earlier one of the module delegates to it (generated code stays
        # small where a module repeats one definition under many names)
        self.twin_of = {}
        first = {}
        for td in ir.types:
            if td.node.kind in ("OCTS", "BITS") and td.node.capacity is not None:
                continue  # plain structures of their own: nothing to derive from
            key = repr(td.node)
            if key in first and td.copy == first[key].copy:
                self.twin_of[td.name] = first[key].name
            else:
                first.setdefault(key, td)

    # -- the shared statement builders, with calls into the namespace
    def enc_base(self, node, v, t):
        return qualify(super().enc_base(node, v, t)) if node.kind == "REF" else super().enc_base(node, v, t)

    def dec_base(self, node, v, t, ln):
        return qualify(super().dec_base(node, v, t, ln)) if node.kind == "REF" else super().dec_base(node, v, t, ln)

    def copy_value(self, node, s, d):
        if node.kind in ("OCTS", "BITS") and node.capacity is not None:
            # a source longer than the destination's array is refused, never cut or overrun
            cnt = "numocts" if node.kind == "OCTS" else "numbits"
            fn = "rtCopyOctStr" if node.kind == "OCTS" else "rtCopyBitStr"
            return [f"if ({s}.{cnt} > {node.capacity}) rtErrFail(ctxt, ASN1_ERR_STRING_OVERFLOW);",
                    f"else {fn}(ctxt, {s}.{cnt}, {s}.data, &{d}.{cnt}, {d}.data);"]
        return [qualify(line) for line in super().copy_value(node, s, d)]

    def member_decl(self, node, name, pointer=False):
        if pointer:
            return f"  {self.ct.ptr_type(node)} *{name};"
        if self.in_union:
            return f"  {self.ct.plain_ctype(node)} {name};"
        return f"  {self.ct.ctype(node)} {name}{{}};"

    # -- which types have which members
    def has_free(self, td: TypeDef) -> bool:
        n = td.node
        if self.ct.has_struct(td.name):
            return n.kind in ("SEQ", "SET", "CHOICE", "LIST")
        return self.frees(n)

    def frees(self, node: Node) -> bool:
        k = node.kind
        if k == "REF":
            td = self.low.types.get(node.ref)
            return td is None or self.has_free(td)
        return k in ("TEXT", "OPEN") or (k == "INT" and node.width == "big") or \
            (k in ("OCTS", "BITS") and node.capacity is None)

    def is_alias(self, td: TypeDef) -> bool:
        n = td.node
        return n.kind == "REF" and not n.tags and not n.size and not n.value and n.ref in self.low.types

    def control_base(self, td: TypeDef) -> str:
        n = td.node
        if self.is_alias(td):
            return f"ASN1C_{n.ref}"
        if n.kind == "LIST" and not n.array:
            return "ASN1CSeqOfList"
        if n.kind == "BITS" and n.capacity is None:
            return "ASN1CBitStr"
        if n.kind == "TEXT" and n.univ in (23, 24):
            return "ASN1CUTCTime" if n.univ == 23 else "ASN1CGeneralizedTime"
        return "ASN1CType"

    # ------------------------------------------------------------------ header
    def record(self, td: TypeDef):
        n = td.node
        if not self.ct.has_struct(td.name):
            if n.kind == "ENUM":
                return ["enum {"] + [f"  {td.name}_{nm} = {v}," for nm, v in n.enum_items] + ["};", ""]
            return []
        t = f"ASN1T_{td.name}"
        if n.kind in ("OCTS", "BITS"):
            return super().record(td)
        if td.name in self.twin_of:
            out = [f"#define T_{td.name}_{m.name} {m.number}" for m in n.members] if n.kind == "CHOICE" else []
            return out + [f"struct {t} : ASN1T_{self.twin_of[td.name]} {{", f"  {t}() = default;",
                          f"  explicit {t}(ASN1C_{td.name} &c);", "};", ""]
        self.in_union = False
        body = []
        if n.kind in ("SEQ", "SET"):
            bits = [m for m in n.members if m.optional]
            if bits:
                body += ["  struct {"] + [f"    ASN1UINT {m.name}Present : 1;" for m in bits] + ["  } m{};"]
            body += [self.member_decl(m.node, m.name) for m in n.members if m.node.kind != "NULL"]
            if n.extensible:
                body.append("  ASN1TSeqOfList extElem1;")
            base = "ASN1TPDU"
        elif n.kind == "CHOICE":
            body += ["  ASN1UINT t = 0;", "  union {"]
            self.in_union = True
            body += ["  " + self.member_decl(m.node, m.name, m.pointer) for m in n.members if m.node.kind != "NULL"]
            self.in_union = False
            if n.extensible:
                body.append("    ASN1OpenType *extElem1;")
            body.append("  } u{};")
            base = "ASN1TPDU"
        elif n.array:
            body += ["  ASN1UINT n = 0;", f"  {self.ct.ptr_type(n.element)} *elem = nullptr;"]
            base = "ASN1TPDU"
        else:
            base = "ASN1TPDUSeqOfList"
        out = []
        if n.kind == "CHOICE":
            out += [f"#define T_{td.name}_{m.name} {m.number}" for m in n.members]
        out.append(f"struct {t} : {base} {{")
        out += body
        out += [f"  {t}() = default;", f"  explicit {t}(ASN1C_{td.name} &c);", f"  ~{t}();",
                f"  {t}(const {t} &) = default;", f"  {t} &operator=(const {t} &) = default;", "};", ""]
        return out

    def control_decl(self, td: TypeDef):
        n = td.node
        c = f"ASN1C_{td.name}"
        v = self.ct.tname(td.name)
        base = self.control_base(td)
        if self.is_alias(td):
            return [f"class {c} : public {base} {{", " public:", f"  using {base}::{base};", "};", ""]
        out = [f"class {c} : public {base} {{", " protected:", f"  {v} *msgData;", " public:",
               f"  explicit {c}({v} &data);", f"  {c}(ASN1MessageBufferIF &msgBuf, {v} &data);",
               f"  {c}(const {c} &original);", f"  {c} &operator=(const {c} &) = delete;" if base == "ASN1CType" else
               f"  {c} &operator=(const {c} &other);",
               "  int EncodeTo(ASN1MessageBufferIF &msgBuf) override;",
               "  int DecodeFrom(ASN1MessageBufferIF &msgBuf) override;",
               f"  {v} *getCopy({v} *pDstData = nullptr);", f"  {v} *newCopy();",
               f"  {v} &getData() {{ return *msgData; }}", "};", ""]
        return out

    def header(self) -> str:
        guard = f"ASN1DATA_{self.ir.stem.upper()}_H"
        out = [f"// Generated by tools/asn1gen from {self.ir.stem}.asn: do not edit.", f"#ifndef {guard}",
               f"#define {guard}", "", '#include "asn1rt/asn1cpp.h"']
        out += [f'#include "{NS}/{inc}.h"' for inc in self.ir.includes]
        out += ["", f"namespace {NS} {{", ""]
        out += [f"extern const ASN1OBJID {oc.name};" for oc in self.ir.oids]
        out += [f"constexpr ASN1INT {ic.name} = {ic.value};" for ic in self.ir.ints]
        for td in self.ir.types:
            if self.ct.has_struct(td.name) and td.node.kind not in ("OCTS", "BITS"):
                out.append(f"struct ASN1T_{td.name};")
            out.append(f"class ASN1C_{td.name};")
        out.append("")
        for td in self.ir.types:
            out += self.record(td)
        for td in self.ir.types:
            t = self.ct.tname(td.name)
            out.append(f"int asn1E_{td.name}(ASN1CTXT *ctxt, {t} *pvalue, ASN1TagType tagging);")
            out.append(f"int asn1D_{td.name}(ASN1CTXT *ctxt, {t} *pvalue, ASN1TagType tagging, int length);")
            if self.has_free(td):
                out.append(f"void asn1Free_{td.name}(ASN1CTXT *ctxt, {t} *pvalue);")
            if td.copy:
                out.append(f"void asn1Copy_{td.name}(ASN1CTXT *ctxt, {t} *pSrcValue, {t} *pDstValue);")
        out.append("")
        for td in self.ir.types:
            out += self.control_decl(td)
        out += [f"}}  // namespace {NS}", "", f"#endif  // {guard}", ""]
        return "\n".join(out)

    # ------------------------------------------------------------------ source
    def free_value(self, node: Node, v: str):
        k = node.kind
        if k in ("TEXT", "INT"):
            return [f"rtMemHeapFreeChecked(ctxt, {v});"] if self.frees(node) else []
        if k in ("OCTS", "BITS", "OPEN"):
            return [f"rtMemHeapFreeChecked(ctxt, {v}.data);"] if self.frees(node) else []
        if k == "REF" and self.frees(node):
            return [f"{NS}::asn1Free_{node.ref}(ctxt, &{v});"]
        return []

    def freer(self, td: TypeDef):
        n = td.node
        t = self.ct.tname(td.name)
        body = []
        if n.kind in ("SEQ", "SET"):
            for m in n.members:
                lines = self.free_value(m.node, f"pvalue->{m.name}")
                if m.optional and lines:
                    lines = [f"if (pvalue->m.{m.name}Present) {{"] + ["  " + x for x in lines] + ["}"]
                body += lines
            if n.extensible:
                body.append("rtMemFreeOpenSeqExt(ctxt, &pvalue->extElem1);")
        elif n.kind == "CHOICE":
            cases = []
            for m in n.members:
                if m.pointer:
                    lines = self.free_value(m.node, f"(*pvalue->u.{m.name})")
                    lines = [f"if (pvalue->u.{m.name}) {{"] + ["  " + x for x in lines] + [
                        f"  rtMemHeapFreeChecked(ctxt, pvalue->u.{m.name});", "}"]
                else:
                    lines = self.free_value(m.node, f"pvalue->u.{m.name}")
                if lines:
                    cases += [f"  case {m.number}:"] + ["    " + x for x in lines] + ["    break;"]
            if n.extensible:
                e = len(n.members) + 1
                cases += [f"  case {e}:", "    if (pvalue->u.extElem1) rtMemHeapFreeChecked(ctxt, pvalue->u.extElem1->data);",
                          "    rtMemHeapFreeChecked(ctxt, pvalue->u.extElem1);", "    break;"]
            if cases:
                body += ["switch (pvalue->t) {"] + cases + ["  default: break;", "}"]
        elif n.kind == "LIST":
            pt = self.ct.ptr_type(n.element)
            if n.array:
                inner = self.free_value(n.element, "pvalue->elem[i]")
                if inner:
                    body += ["for (ASN1UINT i = 0; i < pvalue->n; ++i) {"] + ["  " + x for x in inner] + ["}"]
                body.append("rtMemHeapFreeChecked(ctxt, pvalue->elem);")
            else:
                inner = self.free_value(n.element, f"(*({pt} *)node->data)")
                if inner:
                    body += ["for (Asn1RTDListNode *node = pvalue->head; node; node = node->next) {"]
                    body += ["  " + x for x in inner] + ["}"]
                body.append("rtDListFreeAll(ctxt, pvalue);")
        else:
            body += self.free_value(n, "(*pvalue)")
        return [f"void asn1Free_{td.name}(ASN1CTXT *ctxt, {t} *pvalue) {{", "  (void)ctxt;", "  (void)pvalue;"] + \
            ["  " + x for x in body] + ["}", ""]

    def control_defs(self, td: TypeDef):
        if self.is_alias(td):
            return []
        n = td.node
        c = f"ASN1C_{td.name}"
        t = f"ASN1T_{td.name}"
        v = self.ct.tname(td.name)
        base = self.control_base(td)
        structured = self.ct.has_struct(td.name) and n.kind not in ("OCTS", "BITS")
        list_base = base == "ASN1CSeqOfList"
        binds = {"ASN1CSeqOfList": "data, ", "ASN1CBitStr": "data, ", "ASN1CUTCTime": "data, ",
                 "ASN1CGeneralizedTime": "data, "}.get(base, "")
        bind_only = binds[:-2] if binds else ""
        out = []
        if structured and td.name in self.twin_of:
            out.append(f"{t}::{t}(ASN1C_{td.name} &c) {{ c.getCopy(this); }}")
        elif structured:
            out += [f"{t}::{t}(ASN1C_{td.name} &c) {{ c.getCopy(this); }}",
                    f"{t}::~{t}() {{" + (f" if (mpContext) asn1Free_{td.name}(mpContext->getPtr(), this);"
                                         if self.has_free(td) else "") + " }"]
        out += [f"{c}::{c}({v} &data) : {base}({bind_only}), msgData(&data) {{}}",
                f"{c}::{c}(ASN1MessageBufferIF &msgBuf, {v} &data) : {base}(msgBuf{', data' if binds else ''}), "
                "msgData(&data) {}",
                f"{c}::{c}(const {c} &original) : {base}(original), msgData(nullptr) {{",
                f"  if (original.msgData) msgData = const_cast<{c} &>(original).getCopy();"]
        if list_base:
            out.append("  if (msgData) setList(*msgData);")
        elif base == "ASN1CBitStr":
            out.append("  if (msgData) init(*msgData);")
        out.append("}")
        if list_base:
            out += [f"{c} &{c}::operator=(const {c} &other) {{",
                    "  if (msgData && other.msgData && msgData != other.msgData) {", "    clear();",
                    f"    asn1Copy_{td.name}(getCtxtPtr(), other.msgData, msgData);", "  }", "  return *this;", "}"]
        elif base != "ASN1CType":
            out += [f"{c} &{c}::operator=(const {c} &other) {{",
                    f"  if (msgData && other.msgData) const_cast<{c} &>(other).getCopy(msgData);", "  return *this;",
                    "}"]
        for name, call in (("EncodeTo", f"asn1E_{td.name}(msgBuf.getCtxtPtr(), msgData, ASN1EXPL)"),
                           ("DecodeFrom", f"asn1D_{td.name}(msgBuf.getCtxtPtr(), msgData, ASN1EXPL, 0)")):
            out += [f"int {c}::{name}(ASN1MessageBufferIF &msgBuf) {{", "  setMsgBuf(msgBuf);",
                    "  if (!msgData) return rtErrFail(msgBuf.getCtxtPtr(), ASN1_ERR_BAD_VALUE);",
                    "  int stat = msgBuf.init();", f"  return stat != 0 ? stat : {call};", "}"]
        alloc = (f"static_cast<{v} *>(rtMemHeapAllocZ(getCtxtPtr(), sizeof({v})))")
        copy = (f"asn1Copy_{td.name}(getCtxtPtr(), msgData, pDstData);" if td.copy else "*pDstData = *msgData;")
        out += [f"{v} *{c}::getCopy({v} *pDstData) {{", "  if (pDstData == msgData || !msgData) return pDstData;",
                "  bool onHeap = pDstData == nullptr;",
                f"  if (onHeap && (pDstData = {alloc}) == nullptr) return nullptr;", f"  {copy}"]
        if structured:
            out.append("  if (!pDstData->mpContext) mpContext->attach(*pDstData, onHeap);")
        else:
            out.append("  (void)onHeap;")
        out += ["  return pDstData;", "}"]
        if structured:
            out += [f"{v} *{c}::newCopy() {{", f"  auto *p = new {v};", "  getCopy(p);", "  return p;", "}"]
        else:
            out += [f"{v} *{c}::newCopy() {{", f"  auto *p = new {v}();",
                    f"  if (msgData) {copy.replace('pDstData', 'p')}", "  return p;", "}"]
        return out + [""]

    def delegations(self, td: TypeDef):
        t, o = self.ct.tname(td.name), self.twin_of[td.name]
        out = [f"int asn1E_{td.name}(ASN1CTXT *ctxt, {t} *pvalue, ASN1TagType tagging) {{ "
               f"return asn1E_{o}(ctxt, pvalue, tagging); }}",
               f"int asn1D_{td.name}(ASN1CTXT *ctxt, {t} *pvalue, ASN1TagType tagging, int length) {{ "
               f"return asn1D_{o}(ctxt, pvalue, tagging, length); }}"]
        if self.has_free(td):
            out.append(f"void asn1Free_{td.name}(ASN1CTXT *ctxt, {t} *pvalue) {{ asn1Free_{o}(ctxt, pvalue); }}")
        if td.copy:
            out.append(f"void asn1Copy_{td.name}(ASN1CTXT *ctxt, {t} *pSrcValue, {t} *pDstValue) {{ "
                       f"asn1Copy_{o}(ctxt, pSrcValue, pDstValue); }}")
        return out

    def source(self) -> str:
        out = [f"// Generated by tools/asn1gen from {self.ir.stem}.asn: do not edit.",
               f'#include "{NS}/{self.ir.stem}.h"', "", "#include <string.h>", "", f"namespace {NS} {{", ""]
        out += [f"const ASN1OBJID {oc.name} = {{ {len(oc.arcs)}, {{ {', '.join(map(str, oc.arcs))} }} }};"
                for oc in self.ir.oids]
        for td in self.ir.types:
            if td.name in self.twin_of:
                out += self.delegations(td)
            else:
                out += self.encoder(td)
                out += self.decoder(td)
                if self.has_free(td):
                    out += self.freer(td)
                if td.copy:
                    out += self.copier(td)
            out += self.control_defs(td)
        out += [f"}}  // namespace {NS}", ""]
        return "\n".join(out)

    def emit(self):
        return self.header(), self.source()


class ClassPropertyEmitter(PropertyEmitter):
    """Round trips of every type through the class family's functions and control classes; with
    compare, also through the function family, whose octets must be the same."""

    def __init__(self, low, ir: ModuleIR, compare: bool):
        super().__init__(low, ir)
        self.ct = ClassTypes(low, f"{NS}::ASN1T_", aliases=True)
        self.compare = compare

    def emit(self) -> str:
        text = super().emit()
        text = text.replace("memset(pvalue, 0, sizeof *pvalue);", "memset((void *)pvalue, 0, sizeof *pvalue);")
        text = text.replace(f'#include "{self.ir.stem}.h"', f'#include "{NS}/{self.ir.stem}.h"\n#include "class_property_support.h"'
                            + (f'\n#include "../{self.ir.stem}.h"  // the function codecs' if self.compare else ""))
        aliases = [f"using V_{td.name} = {self.ct.plain_name(td.name)};" for td in (self.low.types[n] for n in self.low.order)
                   if not self.ct.has_struct(td.name)]
        text = text.replace("namespace {\n", "namespace {\n\n" + "\n".join(aliases) + "\n", 1)
        head, _, _ = text.rpartition("TEST(PropertyRoundTrip")
        out = [head.rstrip(), ""]
        from zlib import crc32
        out.append(f"TEST(ClassCodecs, {self.ir.stem}) {{")
        out.append(f"  Rng r{{0x{crc32(('class' + self.ir.stem).encode()):x}ull}};")
        for td in self.ir.types:
            n = td.name
            t = self.ct.tname(n)
            cp = f"{NS}::asn1Copy_{n}" if td.copy else "nullptr"
            out.append(f"  roundTrip<{t}>(\"{n}\", rnd_{n}, {NS}::asn1E_{n}, {NS}::asn1D_{n}, {cp}, eq_{n}, r);")
            fam = f", ::asn1E_{n}, ::asn1D_{n}" if self.compare else ", nullptr, nullptr"
            out.append(f"  classRoundTrip<{NS}::ASN1C_{n}, {t}{', ::ASN1T_' + n if self.compare else ''}>"
                       f"(\"{n}\", rnd_{n}, {NS}::asn1E_{n}, eq_{n}{fam}, r);")
        out += ["}", ""]
        return "\n".join(out)
