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
        if node.kind == "OPEN" and node.table:
            return "Asn1TObject"
        if node.kind in KINDS and node.capacity is None:
            return KINDS[node.kind]
        return super().ctype(node)

    def plain_ctype(self, node: Node) -> str:
        return super().ctype(node)


def owner_of(access: str) -> str:
    """The structure access in front of a member access ("pvalue->" of "pvalue->value")."""
    return access[:access.rfind("->") + 2]


def qualify(expr: str) -> str:
    for fn in ("asn1E_", "asn1D_", "asn1Copy_", "asn1Free_"):
        if expr.startswith(fn) or f" {fn}" in expr or f"({fn}" in expr:
            expr = expr.replace(fn, f"{NS}::{fn}", 1)
    return expr


def bare_views(node: Node, code: str, *values: str) -> str:
    """code with the addresses of values, which hold a component of a list type as a bare list, replaced
    by views of the list type over them (code unchanged for any other component)."""
    if node.kind != "REF" or not node.bare_list:
        return code
    for v in values:
        code = code.replace(f"&{v}", f"ASN1BareListView<{NS}::ASN1T_{node.ref}>({v})")
    return code


class ClassEmitter(FunctionEmitter):
    def __init__(self, low, ir: ModuleIR):
        super().__init__(low, ir)
        self.ct = ClassTypes(low)
        self.in_union = False
        # a type built exactly like an earlier one of the module delegates to it (generated code stays
        # small where a module repeats one definition under many names)
        self.twin_of = {}
        first = {}
        for td in ir.group_types or ir.types:
            if td.node.kind in ("OCTS", "BITS") and td.node.capacity is not None:
                continue  # plain structures of their own: nothing to derive from
            key = (td.module, repr(td.node))
            if key in first and td.copy == first[key].copy:
                self.twin_of[td.name] = first[key].name
            else:
                first.setdefault(key, td)

    # -- the shared statement builders, with calls into the namespace
    def null_ref(self, node) -> bool:
        """A member of a NULL type: it holds nothing, and its functions take no value."""
        return node.kind == "REF" and self.ct.resolved(node).kind == "NULL"

    def null_member(self, m):
        # a component that must hold a value (required, or optional and marked present) but points to
        # none has no encoding
        if not m.pointer:
            return []
        present = f"pvalue->m.{m.name}Present && " if m.optional else ""
        return [f"if ({present}!pvalue->{m.name}) return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);"]

    def pointer_copy(self, m, lines):
        # a null source (a value never filled in) gives a null copy
        return [f"if (!pSrcValue->{m.name}) {{", f"  pDstValue->{m.name} = nullptr;", "} else {"] + \
            ["  " + x for x in super().pointer_copy(m, lines)] + ["}"]

    def null_alternative(self, td: TypeDef, m):
        if td.null_alt_fails and m.pointer:
            return [f"if (!pvalue->u.{m.name}) return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);"]
        return []

    def enc_base(self, node, v, t):
        if self.null_ref(node):
            return f"{NS}::asn1E_{node.ref}_(ctxt, nullptr, {t})"
        return bare_views(node, qualify(super().enc_base(node, v, t)), v) if node.kind == "REF" else \
            super().enc_base(node, v, t)

    def dec_base(self, node, v, t, ln):
        if self.null_ref(node):
            return f"{NS}::asn1D_{node.ref}_(ctxt, nullptr, {t}, {ln})"
        return bare_views(node, qualify(super().dec_base(node, v, t, ln)), v) if node.kind == "REF" else \
            super().dec_base(node, v, t, ln)

    def copy_value(self, node, s, d):
        if self.null_ref(node):
            return []
        # Where an encoding may have replaced the octets (a registered key; for an octet string, one
        # with a typed value), they lie in the heap of the context that encoded, which may be gone by
        # now: the copy takes the typed value, from which its own encoding is made, and no octets.
        if self.contained(node):
            tc = node.table
            return [f"if ({tc.object_class} *obj = {self.lookup(tc, owner_of(s), 'nullptr')}; obj && {s}Object.decoded) {{",
                    f"  obj->copy{tc.field}(ctxt, {s}Object, {d}Object);",
                    f"  {d}Object.numocts = {d}.numocts = 0;", f"  {d}Object.data = {d}.data = nullptr;", "} else {",
                    f"  {d}Object.decoded = nullptr;", f"  rtCopyOpenType(ctxt, &{s}Object, &{d}Object);",
                    f"  rtCopyDynOctStr(ctxt, &{s}, &{d});", "}"]
        if node.kind == "OPEN" and node.table and node.table.per_element:
            # alone, an element of a list of open types has no key: it keeps its octets only
            return [f"{d}.decoded = nullptr;", f"rtCopyOpenType(ctxt, &{s}, &{d});"]
        if node.kind == "OPEN" and node.table:
            tc = node.table
            return [f"if ({tc.object_class} *obj = {self.lookup(tc, owner_of(s), 'nullptr')}) {{",
                    f"  obj->copy{tc.field}(ctxt, {s}, {d});", f"  {d}.numocts = 0;", f"  {d}.data = nullptr;",
                    "} else {", f"  {d}.decoded = nullptr;", f"  rtCopyOpenType(ctxt, &{s}, &{d});", "}"]
        tc = self.element_table(node)
        if tc:
            # each element as a single open type above, with its typed value copied once by the object
            return ["{", f"  {tc.object_class} *obj = {self.lookup(tc, owner_of(s), 'nullptr')};", f"  rtDListInit(&{d});",
                    f"  for (Asn1RTDListNode *node = {s}.head; node; node = node->next) {{",
                    "    Asn1TObject *src = (Asn1TObject *)node->data;",
                    "    Asn1TObject *elem = (Asn1TObject *)rtMemHeapAllocZ(ctxt, sizeof(Asn1TObject));",
                    f"    if (!elem || !rtDListAppend(ctxt, &{d}, elem)) {{ rtErrFail(ctxt, ASN1_ERR_NO_MEMORY); return; }}",
                    "    if (obj && src->decoded) {", f"      obj->copy{tc.field}(ctxt, *src, *elem);",
                    "    } else {", "      elem->decoded = nullptr;", "      rtCopyOpenType(ctxt, src, elem);", "    }", "  }", "}"]
        if node.kind in ("OCTS", "BITS") and node.capacity is not None:
            # a source longer than the destination's array is refused, never cut or overrun
            cnt = "numocts" if node.kind == "OCTS" else "numbits"
            fn = "rtCopyOctStr" if node.kind == "OCTS" else "rtCopyBitStr"
            limit = node.capacity if node.kind == "OCTS" else 8 * self.bit_octets(node)  # whole octets, as decoded
            return [f"if ({s}.{cnt} > {limit}) rtErrFail(ctxt, ASN1_ERR_STRING_OVERFLOW);",
                    f"else {fn}(ctxt, {s}.{cnt}, {s}.data, &{d}.{cnt}, {d}.data);"]
        return [bare_views(node, qualify(line), s, d) for line in super().copy_value(node, s, d)]

    def member_decl(self, node, name, pointer=False):
        if pointer:
            return f"  {self.ct.ptr_type(node)} *{name};"
        if self.in_union:
            return f"  {self.ct.plain_ctype(node)} {name};"
        if node.bare_list:
            return f"  ASN1TSeqOfList {name};"
        return f"  {self.ct.ctype(node)} {name}{{}};"

    # -- table constraints: the open type resolved through an object set by its sibling OID
    @staticmethod
    def lookup(tc, owner: str, ctxt: str) -> str:
        return f"{tc.object_set}::instance({ctxt})->lookupObject({owner}{tc.key})"

    @staticmethod
    def contained(node: Node) -> bool:
        return node.kind == "OCTS" and node.table is not None and node.table.contained

    def element_table(self, node: Node):
        """The table constraint of a member that is a list of table-constrained open types."""
        if node.kind == "REF" and node.ref in self.low.types:
            node = self.low.types[node.ref].node
        if node.kind == "LIST" and not node.array and node.element.kind == "OPEN" and node.element.table:
            return node.element.table
        return None

    def table_members(self, td: TypeDef):
        n = td.node
        if n.kind not in ("SEQ", "SET"):
            return []
        return [m for m in n.members if (m.node.table and (m.node.kind == "OPEN" or self.contained(m.node)))
                or self.element_table(m.node)]

    def present_guard(self, m, lines):
        if not m.optional:
            return lines
        return [f"if (pvalue->m.{m.name}Present) {{"] + ["  " + x for x in lines] + ["}"]

    @staticmethod
    def with_saved_buffer(call: str, failed: str):
        """A block that makes call with the context's buffer state saved before and restored after it,
        whatever it gave, and returns stat when failed holds."""
        return ["{", "  ASN1CTXT saved;", "  rtCopyContext(&saved, ctxt);", f"  {call};", "  rtCopyContext(ctxt, &saved);",
                f"  if ({failed}) return stat;", "}"]

    def encode_prologue(self, td: TypeDef):
        if not self.table_members(td):
            return []
        # the typed values are encoded into a buffer of their own; the saved state is that of the caller's
        return self.with_saved_buffer(f"int stat = asn1ETC_{td.name}(ctxt, pvalue)", "stat < 0")

    def decode_epilogue(self, td: TypeDef):
        if not self.table_members(td):
            return []
        # the cursor goes back to the caller's input whatever the typed decoding gave: on failure it
        # would otherwise point into the open type's octets, which the caller's free releases
        return self.with_saved_buffer(f"stat = asn1DTC_{td.name}(ctxt, pvalue)", "stat != 0")

    def member_block(self, m, lines):
        """lines in a block of their own inside a function body, run only when m is present."""
        return ["  " + x for x in ["{"] + self.present_guard(m, ["  " + y for y in lines]) + ["}"]]

    def table_functions(self, td: TypeDef):
        ms = self.table_members(td)
        if not ms:
            return []
        t = self.ct.tname(td.name)
        enc = [f"int asn1ETC_{td.name}(ASN1CTXT *ctxt, {t} *pvalue) {{", "  int total = 0;"]
        dec = [f"int asn1DTC_{td.name}(ASN1CTXT *ctxt, {t} *pvalue) {{"]
        for m in ms:
            tc, v = m.node.table, f"pvalue->{m.name}"
            if tc is None:
                e, d = self.element_constraint(self.element_table(m.node), v)
            elif tc.contained:
                e, d = self.contained_constraint(tc, v)
            else:
                e, d = self.open_constraint(tc, v)
            enc += self.member_block(m, e)
            dec += self.member_block(m, d)
        return enc + ["  return total;", "}", ""] + dec + ["  return 0;", "}", ""]

    def open_constraint(self, tc, v: str):
        """Encode and decode steps of an open type resolved by its key, in a buffer of its own."""
        find = [f"{tc.object_class} *obj = {self.lookup(tc, 'pvalue->', 'ctxt')};"]
        enc = find + ["if (obj) {", "  int stat = xe_setp(ctxt, nullptr, kOpenTypeFirstSize);",
                      "  if (stat != 0) return stat;", f"  int len = obj->encodeBER{tc.field}(ctxt, {v});",
                      "  if (len < 0) return rtErrFail(ctxt, len);", f"  {v}.numocts = (ASN1UINT)len;",
                      f"  {v}.data = xe_getp(ctxt);", "  total += len;", "}"]
        dec = find + ["if (obj) {", f"  int stat = xd_setp(ctxt, {v}.data, {v}.numocts);",
                      "  if (stat != 0) return stat;", f"  stat = obj->decodeBER{tc.field}(ctxt, {v});",
                      "  if (stat < 0) return rtErrFail(ctxt, stat);", "}"]
        return enc, dec

    def element_constraint(self, tc, v: str):
        """Encode and decode steps of a list of open types resolved by one key: each element in list
        order, each encoded into a buffer of its own; the first failure ends the walk."""
        find = [f"{tc.object_class} *obj = {self.lookup(tc, 'pvalue->', 'ctxt')};"]
        walk = f"for (Asn1RTDListNode *node = {v}.head; node; node = node->next) {{"
        elem = "  Asn1TObject &elem = *(Asn1TObject *)node->data;"
        enc = find + ["if (obj) {", "  " + walk, "  " + elem,
                      "    int stat = xe_setp(ctxt, nullptr, kOpenTypeFirstSize);", "    if (stat != 0) return stat;",
                      f"    int len = obj->encodeBER{tc.field}(ctxt, elem);",
                      "    if (len < 0) return rtErrFail(ctxt, len);", "    elem.numocts = (ASN1UINT)len;",
                      "    elem.data = xe_getp(ctxt);", "    total += len;", "  }", "}"]
        dec = find + ["if (obj) {", "  " + walk, "  " + elem, "    int stat = xd_setp(ctxt, elem.data, elem.numocts);",
                      "    if (stat != 0) return stat;", f"    stat = obj->decodeBER{tc.field}(ctxt, elem);",
                      "    if (stat < 0) return rtErrFail(ctxt, stat);", "  }", "}"]
        return enc, dec

    def contained_constraint(self, tc, v: str):
        """Encode and decode steps of an octet string that contains the registered type's encoding:
        written from the typed value when there is one, and read into one whenever the octets are
        not empty and the key is registered."""
        o = f"{v}Object"
        find = [f"{tc.object_class} *obj = {self.lookup(tc, 'pvalue->', 'nullptr')};"]
        enc = find + [f"if (obj && {o}.decoded) {{", "  int stat = xe_setp(ctxt, nullptr, kOpenTypeFirstSize);",
                      "  if (stat != 0) return stat;", f"  int len = obj->encodeBER{tc.field}(ctxt, {o});",
                      "  if (len < 0) return rtErrFail(ctxt, len);", f"  {o}.numocts = (ASN1UINT)len;",
                      f"  {o}.data = xe_getp(ctxt);", f"  {v}.numocts = {o}.numocts;", f"  {v}.data = {o}.data;",
                      "  total += len;", "}"]
        failed = ["  if (stat < 0) return rtErrFail(ctxt, stat);"]
        if tc.untyped:
            failed = ["  if (stat == ASN1_ERR_TOO_DEEP || stat == ASN1_ERR_NO_MEMORY) return rtErrFail(ctxt, stat);",
                      f"  if (stat < 0) {o}.decoded = nullptr;"]
        dec = [f"{o}.numocts = {v}.numocts;", f"{o}.data = {v}.data;", f"{o}.decoded = nullptr;"] + find + [
            f"if (obj && {v}.numocts > 0) {{", f"  int stat = xd_setp(ctxt, {v}.data, {v}.numocts);",
            "  if (stat != 0) return stat;", f"  stat = obj->decodeBER{tc.field}(ctxt, {o});"] + failed + ["}"]
        return enc, dec

    # -- NULL types: no value; functions named with a trailing underscore over an ignored pointer
    def is_null(self, td: TypeDef) -> bool:
        return td.node.kind == "NULL"

    def null_functions(self, td: TypeDef):
        n = td.name
        enc = self.encoder(td)
        dec = self.decoder(td)
        enc[0] = f"int asn1E_{n}_(ASN1CTXT *ctxt, void *pvalue, ASN1TagType tagging) {{"
        dec[0] = f"int asn1D_{n}_(ASN1CTXT *ctxt, void *pvalue, ASN1TagType tagging, int length) {{"
        return enc + dec + [
            f"void asn1Copy_{n}_(ASN1CTXT *, void *, void *) {{}}", ""]

    def null_control_defs(self, td: TypeDef):
        c, n = f"ASN1C_{td.name}", td.name
        out = [f"{c}::{c}() : ASN1CType() {{}}", f"{c}::{c}(ASN1MessageBufferIF &msgBuf) : ASN1CType(msgBuf) {{}}",
               f"{c}::{c}(const {c} &original) : ASN1CType(original) {{}}"]
        for name, call in (("EncodeTo", f"asn1E_{n}_(msgBuf.getCtxtPtr(), nullptr, ASN1EXPL)"),
                           ("DecodeFrom", f"asn1D_{n}_(msgBuf.getCtxtPtr(), nullptr, ASN1EXPL, 0)")):
            out += [f"int {c}::{name}(ASN1MessageBufferIF &msgBuf) {{", "  setMsgBuf(msgBuf);",
                    "  int stat = msgBuf.init();", f"  return stat != 0 ? stat : {call};", "}"]
        return out + [""]

    # -- which types have which members
    def has_free(self, td: TypeDef) -> bool:
        n = td.node
        if n.kind == "NULL" or not td.free:
            return False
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
        if n.kind == "BITS":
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
        if n.kind == "BITS" and n.capacity is not None:
            # bits held in place: no context to hold, but a copy can be made from a control object
            return [f"struct {t} {{", "  ASN1UINT numbits = 0;", f"  ASN1OCTET data[{self.bit_octets(n)}] = {{}};",
                    f"  {t}() = default;"] + ([f"  explicit {t}(ASN1C_{td.name} &c);"] if td.copy else []) + ["};", ""]
        if n.kind in ("OCTS", "BITS"):
            return super().record(td)
        if td.name in self.twin_of:
            out = [f"#define T_{td.name}_{m.name} {m.number}" for m in n.members] if n.kind == "CHOICE" else []
            return out + [f"struct {t} : ASN1T_{self.twin_of[td.name]} {{", f"  {t}() = default;"] + \
                ([f"  explicit {t}(ASN1C_{td.name} &c);"] if td.copy else []) + ["};", ""]
        self.in_union = False
        body = []
        if n.kind in ("SEQ", "SET"):
            bits = [m for m in n.members if m.optional or m.noted]
            if bits:
                body += ["  struct {"] + [f"    ASN1UINT {m.name}Present : 1;" for m in bits] + ["  } m{};"]
            for m in n.members:
                if m.pointer:  # a block of the context heap, null until filled in
                    body.append(f"  {self.ct.ptr_type(m.node)} *{m.name}{{}};")
                elif m.node.kind != "NULL" and not self.null_ref(m.node):
                    decl = self.member_decl(m.node, m.name)
                    if m.compare_default and m.default != 0:  # a fresh value holds its DEFAULT
                        decl = decl[:-len("{};")] + f"{{{m.default}}};"
                    body.append(decl)
                if self.contained(m.node):
                    body.append(f"  Asn1TObject {m.name}Object{{}};")
            if n.extensible:
                body.append("  ASN1TSeqOfList extElem1;")
            base = "ASN1TPDU"
        elif n.kind == "CHOICE":
            body += ["  ASN1UINT t = 0;", "  union {"]
            self.in_union = True
            body += ["  " + self.member_decl(m.node, m.name, m.pointer) for m in n.members
                     if m.node.kind != "NULL" and not self.null_ref(m.node)]
            self.in_union = False
            if n.extensible:
                body.append("    ASN1OpenType *extElem1;")
            body.append("  } u{};")
            base = "ASN1TPDU"
        elif n.array and n.capacity is not None:
            body += ["  ASN1UINT n = 0;", f"  {self.ct.ptr_type(n.element)} elem[{n.capacity}]{{}};"]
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
        out += [f"  {t}() = default;"] + ([f"  explicit {t}(ASN1C_{td.name} &c);"] if td.copy else []) + [f"  ~{t}();",
                f"  {t}(const {t} &) = default;", f"  {t} &operator=(const {t} &) = default;", "};", ""]
        return out

    @staticmethod
    def assigns_array(td: TypeDef):
        """A list held as a counted array is assigned as a deep copy, as lists and bit strings are."""
        return td.node.kind == "LIST" and td.node.array

    def control_decl(self, td: TypeDef):
        n = td.node
        c = f"ASN1C_{td.name}"
        v = self.ct.tname(td.name)
        base = self.control_base(td)
        if self.is_alias(td):
            return [f"class {c} : public {base} {{", " public:", f"  using {base}::{base};", "};", ""]
        if self.is_null(td):
            # binds no value: there is nothing to bind, copy or free
            return [f"class {c} : public ASN1CType {{", " public:", f"  {c}();", f"  explicit {c}(ASN1MessageBufferIF &msgBuf);",
                    f"  {c}(const {c} &original);", f"  {c} &operator=(const {c} &) = delete;",
                    "  int EncodeTo(ASN1MessageBufferIF &msgBuf) override;",
                    "  int DecodeFrom(ASN1MessageBufferIF &msgBuf) override;", "};", ""]
        out = [f"class {c} : public {base} {{", " protected:", f"  {v} *msgData;", " public:",
               f"  explicit {c}({v} &data);", f"  {c}(ASN1MessageBufferIF &msgBuf, {v} &data);",
               f"  {c}(const {c} &original);" if td.copy else f"  {c}(const {c} &) = delete;",
               f"  {c} &operator=(const {c} &) = delete;"
               if (base == "ASN1CType" and not self.assigns_array(td)) or not td.copy
               else f"  {c} &operator=(const {c} &other);",
               "  int EncodeTo(ASN1MessageBufferIF &msgBuf) override;",
               "  int DecodeFrom(ASN1MessageBufferIF &msgBuf) override;"]
        if td.copy:  # the copy half
            out += [f"  {v} *getCopy({v} *pDstData = nullptr);", f"  {v} *newCopy();"]
        out += [f"  {v} &getData() {{ return *msgData; }}", "};", ""]
        return out

    def header(self) -> str:
        guard = f"ASN1DATA_{self.ir.stem.upper()}_H"
        out = [f"// Generated by tools/asn1gen from {self.ir.stem}.asn: do not edit.", f"#ifndef {guard}",
               f"#define {guard}", "", '#include "asn1rt/asn1cpp.h"']
        grouped = len(self.ir.group) > 1
        group_stems = {self.low.stems[m] for m in self.ir.group}
        out += [f'#include "{NS}/{inc}.h"' for inc in self.ir.includes if inc not in group_stems]
        out += ["", f"namespace {NS} {{", ""]
        out += [f"extern const ASN1OBJID {oc.name};" for oc in self.ir.oids]
        out += [f"constexpr ASN1INT {ic.name} = {ic.value};" for ic in self.ir.ints]
        types = self.header_types()
        for td in types:
            if self.ct.has_struct(td.name) and td.node.kind not in ("OCTS", "BITS"):
                out.append(f"struct ASN1T_{td.name};")
            out.append(f"class ASN1C_{td.name};")
        out.append("")
        for td in types:
            out += self.once(grouped, f"ASN1DATA_T_{td.name}", self.record(td))
        for td in types:
            t = self.ct.tname(td.name)
            if self.is_null(td):
                out += [f"int asn1E_{td.name}_(ASN1CTXT *ctxt, void *pvalue, ASN1TagType tagging);",
                        f"int asn1D_{td.name}_(ASN1CTXT *ctxt, void *pvalue, ASN1TagType tagging, int length);",
                        f"void asn1Copy_{td.name}_(ASN1CTXT *ctxt, void *pSrcValue, void *pDstValue);"]
                continue
            if self.table_members(td):
                out += [f"int asn1ETC_{td.name}(ASN1CTXT *ctxt, {t} *pvalue);",
                        f"int asn1DTC_{td.name}(ASN1CTXT *ctxt, {t} *pvalue);"]
            out.append(f"int asn1E_{td.name}(ASN1CTXT *ctxt, {t} *pvalue, ASN1TagType tagging);")
            out.append(f"int asn1D_{td.name}(ASN1CTXT *ctxt, {t} *pvalue, ASN1TagType tagging, int length);")
            if self.has_free(td):
                out.append(f"void asn1Free_{td.name}(ASN1CTXT *ctxt, {t} *pvalue);")
            if td.copy:
                out.append(f"void asn1Copy_{td.name}(ASN1CTXT *ctxt, {t} *pSrcValue, {t} *pDstValue);")
        out.append("")
        for td in types:
            out += self.once(grouped, f"ASN1DATA_C_{td.name}", self.control_decl(td))
        out += [f"}}  // namespace {NS}", "", f"#endif  // {guard}", ""]
        return "\n".join(out)

    @staticmethod
    def once(guarded: bool, guard: str, lines):
        """Definitions that every header of a module group holds, compiled once whichever comes first."""
        if not guarded or not lines:
            return lines
        return [f"#ifndef {guard}", f"#define {guard}"] + lines + [f"#endif  // {guard}", ""]

    def header_types(self):
        """The module's types; for a group of modules that import each other, the types of the whole
        group, each after the types it embeds by value (or derives from): a type named as another one
        (`NestedMessageContent ::= PKIMessage`) may come first in the module's order when the other one
        holds it by pointer."""
        source = self.ir.types if len(self.ir.group) <= 1 else self.ir.group_types
        types = {td.name: td for td in source}
        out, done = [], set()

        def visit(td):
            if td.name in done:
                return
            done.add(td.name)
            for dep in self.embedded(td):
                if dep in types:
                    visit(types[dep])
            out.append(td)

        for td in source:
            visit(td)
        return out

    def embedded(self, td: TypeDef):
        """Types whose complete definition td's value structure or control class needs."""
        n = td.node
        deps = []
        if td.name in self.twin_of:
            deps.append(self.twin_of[td.name])
        if self.is_alias(td):
            deps.append(n.ref)
        members = n.members if n.kind in ("SEQ", "SET", "CHOICE") else []
        for m in members:
            if m.node.kind == "REF" and not m.pointer:
                deps.append(m.node.ref)
        if n.kind == "LIST" and n.array and n.capacity is not None and n.element.kind == "REF":
            deps.append(n.element.ref)
        return deps

    # ------------------------------------------------------------------ source
    def free_value(self, node: Node, v: str):
        k = node.kind
        tc = self.element_table(node)
        if tc:
            return ["{", f"  {tc.object_class} *obj = {self.lookup(tc, owner_of(v), 'nullptr')};",
                    f"  for (Asn1RTDListNode *node = {v}.head; node; node = node->next) {{",
                    "    Asn1TObject &elem = *(Asn1TObject *)node->data;",
                    f"    if (obj) obj->free{tc.field}(ctxt, elem);", "    else elem.decoded = nullptr;", "  }", "}",
                    f"{NS}::asn1Free_{node.ref}(ctxt, &{v});"]
        if k == "OPEN" and node.table and node.table.per_element:
            return [f"rtMemHeapFreeChecked(ctxt, {v}.data);"]
        if k == "OPEN" and node.table:
            tc = node.table
            return ["{", f"  {tc.object_class} *obj = {self.lookup(tc, owner_of(v), 'nullptr')};",
                    f"  if (obj) obj->free{tc.field}(ctxt, {v});", f"  else {v}.decoded = nullptr;", "}",
                    f"rtMemHeapFreeChecked(ctxt, {v}.data);"]
        if k in ("TEXT", "INT"):
            return [f"rtMemHeapFreeChecked(ctxt, {v});"] if self.frees(node) else []
        if k in ("OCTS", "BITS", "OPEN"):
            return [f"rtMemHeapFreeChecked(ctxt, {v}.data);"] if self.frees(node) else []
        if k == "REF" and self.frees(node):
            return [bare_views(node, f"{NS}::asn1Free_{node.ref}(ctxt, &{v});", v)]
        return []

    def freer(self, td: TypeDef):
        n = td.node
        t = self.ct.tname(td.name)
        body = []
        if n.kind in ("SEQ", "SET"):
            for m in n.members:
                if m.kept:
                    continue
                if m.pointer:
                    lines = [f"if (pvalue->{m.name}) {{"] + ["  " + x for x in self.free_value(m.node, f"(*pvalue->{m.name})")] + [
                        f"  rtMemHeapFreeChecked(ctxt, pvalue->{m.name});", f"  pvalue->{m.name} = nullptr;", "}"]
                else:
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
                if n.capacity is None:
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

    @staticmethod
    def bit_octets(n: Node) -> int:
        """Octets of a bit string held in place."""
        return max((n.capacity + 7) // 8, 1)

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
        in_place_bits = n.kind == "BITS" and n.capacity is not None
        if in_place_bits:
            # a size-constrained string keeps its count for the encoder to check; a named-bit one is cut to its room
            bind_only = f"data.numbits, data.data, {8 * self.bit_octets(n)}" + (", false" if n.size else "")
            binds = bind_only + ", "
        out = []
        from_control = [f"{t}::{t}(ASN1C_{td.name} &c) {{ c.getCopy(this); }}"] if td.copy else []
        if in_place_bits:
            out += from_control
        if structured and td.name in self.twin_of:
            out += from_control
        elif structured:
            out += from_control + [
                    f"{t}::~{t}() {{" + (f" if (mpContext) asn1Free_{td.name}(mpContext->getPtr(), this);"
                                         if self.has_free(td) else "") + " }"]
        out += [f"{c}::{c}({v} &data) : {base}({bind_only}), msgData(&data) {{}}",
                f"{c}::{c}(ASN1MessageBufferIF &msgBuf, {v} &data) : {base}(msgBuf{', ' + bind_only if binds else ''}), "
                "msgData(&data) {}"]
        if not td.copy:
            return out + self.codec_members(td) + [""]
        out += [f"{c}::{c}(const {c} &original) : {base}(original), msgData(nullptr) {{",
                f"  if (original.msgData) msgData = const_cast<{c} &>(original).getCopy();"]
        if list_base:
            out.append("  if (msgData) setList(*msgData);")
        elif in_place_bits:
            out.append(f"  if (msgData) init({bind_only.replace('data.', 'msgData->')});")
        elif base == "ASN1CBitStr":
            out.append("  if (msgData) init(*msgData);")
        out.append("}")
        if list_base:
            out += [f"{c} &{c}::operator=(const {c} &other) {{",
                    "  if (msgData && other.msgData && msgData != other.msgData) {", "    clear();",
                    f"    asn1Copy_{td.name}(getCtxtPtr(), other.msgData, msgData);", "  }", "  return *this;", "}"]
        elif self.assigns_array(td):
            # the copy goes onto this control's heap: the source's context may be released first
            out += [f"{c} &{c}::operator=(const {c} &other) {{",
                    "  if (msgData && other.msgData && msgData != other.msgData)",
                    f"    asn1Copy_{td.name}(getCtxtPtr(), other.msgData, msgData);", "  return *this;", "}"]
        elif base != "ASN1CType":
            out += [f"{c} &{c}::operator=(const {c} &other) {{",
                    f"  if (msgData && other.msgData) const_cast<{c} &>(other).getCopy(msgData);", "  return *this;",
                    "}"]
        out += self.codec_members(td)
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

    @staticmethod
    def codec_members(td: TypeDef):
        c, out = f"ASN1C_{td.name}", []
        for name, call in (("EncodeTo", f"asn1E_{td.name}(msgBuf.getCtxtPtr(), msgData, ASN1EXPL)"),
                           ("DecodeFrom", f"asn1D_{td.name}(msgBuf.getCtxtPtr(), msgData, ASN1EXPL, 0)")):
            out += [f"int {c}::{name}(ASN1MessageBufferIF &msgBuf) {{", "  setMsgBuf(msgBuf);",
                    "  if (!msgData) return rtErrFail(msgBuf.getCtxtPtr(), ASN1_ERR_BAD_VALUE);",
                    "  int stat = msgBuf.init();", f"  return stat != 0 ? stat : {call};", "}"]
        return out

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
               f'#include "{NS}/{self.ir.stem}.h"'] + ([f'#include "{self.ir.objects}"'] if self.ir.objects else []) + \
            ["", "#include <string.h>", "", f"namespace {NS} {{", ""]
        out += [f"const ASN1OBJID {oc.name} = {{ {len(oc.arcs)}, {{ {', '.join(map(str, oc.arcs))} }} }};"
                for oc in self.ir.oids]
        for td in self.ir.types:
            if self.is_null(td):
                out += self.null_functions(td) + self.null_control_defs(td)
                continue
            out += self.table_functions(td)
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

    def rnd_value(self, node, v):
        if node.kind == "REF" and self.ct.resolved(node).kind == "NULL":
            return []  # a NULL member holds nothing
        return [bare_views(node, line, v) for line in super().rnd_value(node, v)]

    def eq_value(self, node, a, b):
        if node.kind == "REF" and self.ct.resolved(node).kind == "NULL":
            return "true"
        return bare_views(node, super().eq_value(node, a, b), a, b)

    def emit(self) -> str:
        out = [f"// Generated by tools/asn1gen from {self.ir.stem}.asn: do not edit.",
               f'#include "{NS}/{self.ir.stem}.h"', '#include "class_property_support.h"']
        if self.compare:
            out.append(f'#include "../{self.ir.fn_stem}.h"  // the function codecs')
        out += ['#include "property_support.h"', "", "#include <string.h>", ""]
        helpers = self.helpers()
        reached = self.reachable()
        aliases = [f"using V_{td.name} = {self.ct.plain_name(td.name)};" for td in (self.low.types[n] for n in self.low.order)
                   if td.name in reached and not self.ct.has_struct(td.name)]
        out += helpers[:2] + aliases + [""] + helpers[2:]
        calls = []
        for td in self.ir.types:
            if td.node.kind == "NULL":
                continue  # no value: its own tests cover it
            n = td.name
            t = self.ct.tname(n)
            cp = f"{NS}::asn1Copy_{n}" if td.copy else "nullptr"
            calls.append(f"roundTrip<{t}, rnd_{n}, {NS}::asn1E_{n}, {NS}::asn1D_{n}, {cp}, eq_{n}>(\"{n}\", r);")
            twin = f"::ASN1T_{n}, rnd_{n}, {NS}::asn1E_{n}, eq_{n}, ::asn1E_{n}, ::asn1D_{n}" if self.compare else \
                f"void, rnd_{n}, {NS}::asn1E_{n}, eq_{n}, nullptr, nullptr"
            calls.append(f"classRoundTrip<{NS}::ASN1C_{n}, {t}, {twin}>(\"{n}\", r);")
        text = "\n".join(out + self.test("ClassCodecs", "class" + self.ir.stem, calls))
        return text.replace("memset(pvalue, 0, sizeof *pvalue);", "memset((void *)pvalue, 0, sizeof *pvalue);")
