"""Property-test back end: for every type of a module, a builder of random valid values and an
equality, and one GoogleTest case that round-trips values of every type through the codecs."""
import dataclasses
import zlib

from .cgen import CTypes
from .emit_functions import member_value
from .model import CONSTRUCTED, ModuleIR, Node, TypeDef

MAX_DEPTH = 4


class PropertyEmitter:
    def __init__(self, low, ir: ModuleIR):
        self.low = low
        self.ir = ir
        self.ct = CTypes(low, module=ir.name)

    def ranges(self, ranges, default_lo, default_hi):
        """A C initializer of the allowed ranges, clamped to a default window."""
        if not ranges:
            return f"{{{{{default_lo}, {default_hi}}}}}"
        parts = []
        for r in ranges:
            lo = default_lo if r.lo is None else r.lo
            if r.hi is not None:
                hi = r.hi
            else:  # up to MAX: the window's top (a C limit such as UINT32_MAX, or a number)
                hi = max(lo, default_hi) if isinstance(default_hi, int) and isinstance(lo, int) else default_hi
            parts.append(f"{{{lo}, {hi}}}")
        return "{" + ", ".join(parts) + "}"

    def rnd_value(self, node: Node, v: str):
        k = node.kind
        if k == "INT":
            if node.width == "big":
                return [f"{v} = rndBigInt(ctxt, r);"]
            lo, hi, ty = {"int32": ("INT32_MIN", "INT32_MAX", "ASN1INT"), "uint32": ("0", "UINT32_MAX", "ASN1UINT"),
                          "uint16": ("0", "65535", "ASN1USINT")}[node.width]
            if node.value:
                return [f"{v} = ({ty})pick(r, {self.ranges(node.value, lo, hi)});"]
            return [f"{v} = ({ty})pick(r, {{{{(int64_t){lo}, (int64_t){hi}}}}});"]
        if k == "BOOL":
            return [f"{v} = (ASN1BOOL)r.below(2);"]
        if k == "ENUM":
            vals = ", ".join(str(x) for _, x in node.enum_items) or "0"
            return [f"{{ static const ASN1ENUM items[] = {{{vals}}}; {v} = items[r.below(sizeof items / sizeof *items)]; }}"]
        if k == "NULL":
            return []
        if k == "OID":
            return [f"rndOid(r, &{v});"]
        if k in ("OCTS", "BITS"):
            field = "numocts" if k == "OCTS" else "numbits"
            cap = node.capacity if node.capacity is not None else (16 if k == "OCTS" else 70)
            n = f"(ASN1UINT)pick(r, {self.ranges(node.size, 0, cap)})"
            if node.capacity is not None:
                fill = "rndOctets" if k == "OCTS" else "rndBits"
                return [f"{v}.{field} = {n};", f"{fill}(r, {v}.{field}, {v}.data);"]
            fill = "rndOctetsOnHeap" if k == "OCTS" else "rndBitsOnHeap"
            return [f"{v}.{field} = {n};", f"{v}.data = {fill}(ctxt, r, {v}.{field});"]
        if k == "TEXT":
            return [f"{v} = rndText(ctxt, r, (size_t)pick(r, {self.ranges(node.size, 0, 12)}), {node.univ});"]
        if k in ("BMP", "UNIV"):
            fn = "rnd16" if k == "BMP" else "rnd32"
            return [f"{fn}(ctxt, r, (size_t)pick(r, {self.ranges(node.size, 0, 8)}), &{v});"]
        if k == "OPEN":
            return [f"rndOpen(ctxt, r, &{v});"]
        if k == "REF":
            lines = [f"rnd_{node.ref}(ctxt, &{v}, r, depth + 1);"]
            target = self.ct.resolved(node)
            if node.size and target.kind in ("OCTS", "BITS"):
                # a member that narrows its type's size draws again within its own bound
                lines += self.rnd_value(dataclasses.replace(target, size=node.size), v)
            return lines
        raise ValueError(k)

    def eq_value(self, node: Node, a: str, b: str) -> str:
        k = node.kind
        if k == "BOOL" and node.bool_octet:  # any nonzero value is written as FF and read back as FF
            return f"!{a} == !{b}"
        if k in ("BOOL", "ENUM") or (k == "INT" and node.width != "big"):
            return f"{a} == {b}"
        if k in ("TEXT", "INT"):
            return f"eqText({a}, {b})"
        if k == "NULL":
            return "true"
        if k == "OID":
            return f"rtOidEqual(&{a}, &{b})"
        if k == "OCTS":
            return f"eqOctets({a}.numocts, {a}.data, {b}.numocts, {b}.data)"
        if k == "BITS":
            return f"eqBits({a}.numbits, {a}.data, {b}.numbits, {b}.data)"
        if k in ("BMP", "UNIV"):
            return f"eqWide({a}, {b})"
        if k == "OPEN":
            return f"eqOctets({a}.numocts, {a}.data, {b}.numocts, {b}.data)"
        return f"eq_{node.ref}(&{a}, &{b})"

    def reaches(self, node: Node, name: str, seen: set) -> bool:
        """Whether the value of node can hold a value of the named type."""
        if node.kind == "REF":
            if node.ref == name:
                return True
            td = self.low.types.get(node.ref)
            if td is None or node.ref in seen:
                return False
            seen.add(node.ref)
            return self.reaches(td.node, name, seen)
        subs = [m.node for m in node.members] + ([node.element] if node.element is not None else [])
        return any(self.reaches(x, name, seen) for x in subs)

    def builder(self, td: TypeDef):
        n = td.node
        t = self.ct.tname(td.name)
        out = [f"void rnd_{td.name}(ASN1CTXT *ctxt, {t} *pvalue, Rng &r, int depth) {{", "  (void)ctxt;", "  (void)depth;"]
        if n.kind == "NULL":
            out += ["  (void)pvalue;", "  (void)r;"]
        body = []
        if n.kind in ("SEQ", "SET"):
            body.append("memset(pvalue, 0, sizeof *pvalue);")
            for i, m in enumerate(n.members):
                lines = self.rnd_value(m.node, member_value(m))
                if m.pointer:
                    pt = self.ct.ptr_type(m.node)
                    lines = [f"pvalue->{m.name} = ({pt} *)rtMemHeapAllocZ(ctxt, sizeof({pt}));"] + lines
                if m.optional:
                    shadow = self.shadowing_member(n, i) if n.kind == "SEQ" else None
                    guard = f"pvalue->m.{shadow.name}Present && " if shadow else ""
                    body.append(f"pvalue->m.{m.name}Present = {guard}depth < {MAX_DEPTH} && r.below(2);")
                    body += [f"if (pvalue->m.{m.name}Present) {{"] + ["  " + l for l in lines] + ["}"]
                else:
                    body += lines
            if n.extensible:
                body.append("rtDListInit(&pvalue->extElem1);")
        elif n.kind == "CHOICE":
            count = len(n.members)
            body += [f"pvalue->t = depth < {MAX_DEPTH} ? 1 + r.below({count}) : 1;", "switch (pvalue->t) {"]
            for m in n.members:
                body.append(f"  case {m.number}: {{")
                if m.pointer:
                    pt = self.ct.ptr_type(m.node)
                    body.append(f"    pvalue->u.{m.name} = ({pt} *)rtMemHeapAllocZ(ctxt, sizeof({pt}));")
                    v = f"(*pvalue->u.{m.name})"
                else:
                    v = f"pvalue->u.{m.name}"
                body += ["    " + l for l in self.rnd_value(m.node, v)] + ["    break;", "  }"]
            body += ["}"]
        elif n.kind == "LIST":
            el = n.element
            pt = self.ct.ptr_type(el)
            lo_default = 0
            body.append(f"ASN1UINT count = (ASN1UINT)pick(r, {self.ranges(n.size, lo_default, 4)});")
            body.append(f"if (depth >= {MAX_DEPTH}) count = (ASN1UINT)pick(r, {self.ranges(n.size, 0, 0)});")
            if self.reaches(el, td.name, set()) and n.size and all(r.lo is not None for r in n.size):
                # a list that nests itself would grow as its bound to the power of the depth
                lo = min(r.lo for r in n.size)
                body.append(f"if (count > {lo + 2}u) count = {lo + 2}u;")
            if n.array:
                body.append("pvalue->n = count;")
                if n.capacity is None:
                    body.append(f"pvalue->elem = ({pt} *)rtMemHeapAllocZ(ctxt, (count ? count : 1) * sizeof({pt}));")
                body.append("for (ASN1UINT i = 0; i < count; ++i) {")
                body += ["  " + l for l in self.rnd_value(el, "pvalue->elem[i]")] + ["}"]
            else:
                body += ["rtDListInit(pvalue);", "for (ASN1UINT i = 0; i < count; ++i) {",
                         f"  {pt} *elem = ({pt} *)rtMemHeapAllocZ(ctxt, sizeof({pt}));"]
                body += ["  " + l for l in self.rnd_value(el, "(*elem)")]
                body += ["  rtDListAppend(ctxt, pvalue, elem);", "}"]
        else:
            body += self.rnd_value(n, "(*pvalue)")
        out += ["  " + l for l in body] + ["}", ""]
        return out

    def shadowing_member(self, n: Node, i: int):
        """The nearest earlier optional member that a decoder would fill with member i's element when
        it and everything between them is absent; member i is drawn present only with it present."""
        mine = self.low.first_tags(n.members[i].node)
        for j in range(i - 1, -1, -1):
            p = n.members[j]
            if not p.optional:
                return None
            theirs = self.low.first_tags(p.node)
            if mine is None or theirs is None or {t & ~CONSTRUCTED for t in mine} & {t & ~CONSTRUCTED for t in theirs}:
                return p
        return None

    def equality(self, td: TypeDef):
        n = td.node
        t = self.ct.tname(td.name)
        out = [f"bool eq_{td.name}(const {t} *a, const {t} *b) {{"]
        if n.kind == "NULL":
            out += ["  (void)a;", "  (void)b;"]
        body = []
        if n.kind in ("SEQ", "SET"):
            for m in n.members:
                cond = self.eq_value(m.node, member_value(m, "a"), member_value(m, "b"))
                if m.compare_default and isinstance(m.default, str):
                    # a big integer equal to its default comes back as the default's own text
                    cond = f"rtBigIntStrCompare(a->{m.name}, b->{m.name}) == 0"
                if m.optional:
                    body.append(f"if (a->m.{m.name}Present != b->m.{m.name}Present) return false;")
                    body.append(f"if (a->m.{m.name}Present && !({cond})) return false;")
                else:
                    body.append(f"if (!({cond})) return false;")
            if n.extensible:
                body.append("if (a->extElem1.count != b->extElem1.count) return false;")
            body.append("return true;")
        elif n.kind == "CHOICE":
            body += ["if (a->t != b->t) return false;", "switch (a->t) {"]
            for m in n.members:
                pa = f"(*a->u.{m.name})" if m.pointer else f"a->u.{m.name}"
                pb = f"(*b->u.{m.name})" if m.pointer else f"b->u.{m.name}"
                body.append(f"  case {m.number}: return {self.eq_value(m.node, pa, pb)};")
            body += ["  default: return true;", "}"]
        elif n.kind == "LIST":
            el = n.element
            pt = self.ct.ptr_type(el)
            if n.set_of:
                # DER puts SET OF elements into another order; the encodings are compared instead
                body.append(f"return a->{'n' if n.array else 'count'} == b->{'n' if n.array else 'count'};")
            elif n.array:
                body += ["if (a->n != b->n) return false;", "for (ASN1UINT i = 0; i < a->n; ++i)",
                         f"  if (!({self.eq_value(el, 'a->elem[i]', 'b->elem[i]')})) return false;", "return true;"]
            else:
                body += ["if (a->count != b->count) return false;",
                         "for (const Asn1RTDListNode *x = a->head, *y = b->head; x && y; x = x->next, y = y->next)",
                         f"  if (!({self.eq_value(el, f'(*({pt} *)x->data)', f'(*({pt} *)y->data)')})) return false;",
                         "return true;"]
        else:
            body.append(f"return {self.eq_value(n, '(*a)', '(*b)')};")
        out += ["  " + l for l in body] + ["}", ""]
        return out

    def reachable(self):
        """The names of the module's own types and of every type their values can hold: the only
        builders and equalities the test calls."""
        seen = set()
        todo = [td.name for td in self.ir.types]
        while todo:
            name = todo.pop()
            if name in seen or name not in self.low.types:
                continue
            seen.add(name)
            node = self.low.types[name].node
            for sub in [node] + [m.node for m in node.members] + ([node.element] if node.element is not None else []):
                if sub.kind == "REF":
                    todo.append(sub.ref)
        return seen

    def helpers(self):
        """The builders and equalities of the types the test reaches, in the module's file scope."""
        reached = self.reachable()
        deps = [self.low.types[n] for n in self.low.order if n in reached]
        out = ["namespace {", ""]
        for td in deps:
            t = self.ct.tname(td.name)
            out.append(f"[[maybe_unused]] void rnd_{td.name}(ASN1CTXT *ctxt, {t} *pvalue, Rng &r, int depth);")
            out.append(f"[[maybe_unused]] bool eq_{td.name}(const {t} *a, const {t} *b);")
        out.append("")
        for td in deps:
            out += self.builder(td)
            out += self.equality(td)
        return out

    def test(self, suite: str, seed: str, calls):
        """The module's test: a function of the calls, registered with GoogleTest under suite.<stem>."""
        stem = self.ir.stem
        out = [f"void {suite}_{stem}() {{", f"  Rng r{{0x{zlib.crc32(seed.encode()):x}ull}};"]
        out += ["  " + c for c in calls] + ["}", ""]
        out.append(f"[[maybe_unused]] const bool registered = registerPropertyTest(\"{suite}\", \"{stem}\", "
                   f"__FILE__, __LINE__, {suite}_{stem});")
        out += ["", "}  // namespace", ""]
        return out

    def emit(self) -> str:
        out = [f"// Generated by tools/asn1gen from {self.ir.stem}.asn: do not edit.",
               f'#include "{self.ir.fn_stem}.h"', '#include "property_support.h"', "", "#include <string.h>", ""]
        # builders of the imported types that this module's values hold are emitted here too (file
        # scope), so that each test stands alone
        out += self.helpers()
        calls = [f"roundTrip<{self.ct.tname(td.name)}, rnd_{td.name}, asn1E_{td.name}, asn1D_{td.name}, "
                 f"{('asn1Copy_' + td.name) if td.copy else 'nullptr'}, eq_{td.name}>(\"{td.name}\", r);"
                 for td in self.ir.types]
        out += self.test("PropertyRoundTrip", self.ir.stem, calls)
        return "\n".join(out)
