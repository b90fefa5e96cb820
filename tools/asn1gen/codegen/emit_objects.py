"""Information-object classes and object sets of the class codecs: one header (`--objects`) for the
object sets that the modules given define, each with its class.

A class becomes an abstract C++ class: its fixed-type value fields are members (`&id OBJECT
IDENTIFIER` the `ASN1TObjId id` that sets are searched by) and its one type field names the
operations on the objects' values (`&ExtnType` gives `encodeBERExtnType`, ...). A class whose type
field is OPTIONAL gets a presence bit `<Field>Present` and operations that touch nothing, which an
object without a type keeps. A set is an `ASN1ObjectSet` of its class, with room for the number of
objects that the set's `capacity=` annotation gives; its constructor, and the objects, are written
by hand beside the modules."""
import re

from .model import cname
from .parser import Asn1Error

NS = "asn1data"
FIELD_TYPES = {"OBJECT IDENTIFIER": "ASN1TObjId"}


class ObjectsEmitter:
    def __init__(self, modules, annotations, header: str):
        self.modules = modules  # parsed modules, in the order their sets are declared
        self.annotations = annotations  # module name -> Annotations
        self.header = header

    def class_of(self, name: str, origin: str):
        for m in self.modules:
            if name in m.classes:
                return m.classes[name], m.optional_fields.get(name, []), m.set_fields.get(name, [])
        raise Asn1Error(f"{origin}: object set of the unknown class {name}")

    def class_decl(self, name: str, fields: dict, optional, set_fields=()) -> list:
        c = cname(name)
        types = [f for f, fixed in fields.items() if fixed is None and f[1].isupper() and f not in set_fields]
        if len(types) != 1:
            raise Asn1Error(f"class {name}: one type field expected, found {len(types)}")
        field = types[0][1:]
        out = [f"// {name}: its fixed fields and the operations on values of its type &{field}."]
        if [f for f in optional if f != types[0]]:
            # OPTIONAL fields besides the type: a bit for each, in field order (a field holding a set of
            # objects has its bit only); every object names its type and overrides the operations
            out += ["// A presence bit for each OPTIONAL field, in field order.", f"class {c} {{", " public:",
                    "  struct {"] + [f"    ASN1UINT {f[1:]}Present : 1;" for f in fields if f in optional] + ["  } m{};"]
            body = None
        elif types[0] in optional:
            out += ["// The type is OPTIONAL: an object without one keeps these defaults, which touch nothing.",
                    f"class {c} {{", " public:", "  struct {", f"    ASN1UINT {field}Present : 1;", "  } m{};"]
            body = "defaults"
        else:
            out += [f"class {c} {{", " public:"]
            body = None
        for f, fixed in fields.items():
            if fixed is None:
                continue
            if fixed.kind not in FIELD_TYPES:
                raise Asn1Error(f"class {name}: field {f} of type {fixed.kind} has no C++ form")
            out.append(f"  {FIELD_TYPES[fixed.kind]} {f[1:]};")
        out.append("")
        for comment, ret, op, params, default in self.operations(c, field):
            if comment:
                out.append(f"  // {comment}")
            if op.startswith("~"):
                out.append(f"  virtual {op}() = default;")
            elif body:
                unnamed = ", ".join(re.sub(r"\w+$", "", p).rstrip() for p in params)
                out.append(f"  virtual {ret}{op}({unnamed}) {{{default}}}")
            else:
                out.append(f"  virtual {ret}{op}({', '.join(params)}) = 0;")
        return out + ["};", ""]

    @staticmethod
    def operations(c: str, field: str):
        """(comment, return type, name, parameters, body when defaulted) of each operation."""
        return [
            ("A zero-filled value of the type on the context heap (no constructor runs); null when exhausted.",
             "void *", f"constructASN1T{field}", ["ASN1CTXT *ctxt"], " return nullptr; "),
            ("The type's control object over msgBuf and the value, on the buffer context's heap; null when "
             "exhausted.", "ASN1CType *", f"constructASN1C{field}", ["ASN1MessageBufferIF &msgBuf", "void *pvalue"],
             " return nullptr; "),
            ("Ends a control object made above; its block stays in the heap.", "void ", f"destructASN1C{field}",
             ["ASN1CType *pctype"], ""),
            (None, "", f"~{c}", [], ""),
            ("Encodes *object.decoded with its own tag into the context's current buffer: length or status.",
             "int ", f"encodeBER{field}", ["ASN1CTXT *ctxt", "Asn1TObject &object"], " return 0; "),
            ("Decodes a new value from the context's input into object.decoded (kept also on failure): 0 or "
             "status.", "int ", f"decodeBER{field}", ["ASN1CTXT *ctxt", "Asn1TObject &object"], " return 0; "),
            ("Deep-copies src.decoded into a new value in dst.decoded; the encoded forms are the caller's.",
             "void ", f"copy{field}", ["ASN1CTXT *ctxt", "Asn1TObject &src", "Asn1TObject &dst"], ""),
            ("Releases what object.decoded owns and clears it.", "void ", f"free{field}",
             ["ASN1CTXT *ctxt", "Asn1TObject &object"], ""),
        ]

    def set_decl(self, module, name: str, cls: str) -> list:
        ann = self.annotations[module.name].get(name)
        capacity = ann.get("capacity")
        if not capacity or not capacity.isdigit():
            raise Asn1Error(f"{module.origin}: object set {name} needs capacity=<objects> in its annotations")
        return [f"// Room for {capacity} objects of {cls}; the table holds those written beside the module.",
                f"class {name} : public ASN1ObjectSet<{name}, {cname(cls)}, {capacity}> {{", " public:",
                f"  explicit {name}(ASN1CTXT *ctxt);", "};", ""]

    def emit(self) -> str:
        sources = ", ".join(m.origin for m in self.modules)
        out = [f"// Generated by tools/asn1gen from {sources}: do not edit.",
               "// Information-object classes and the object sets through which the class codecs resolve their",
               "// table-constrained open types.", "#pragma once", "", '#include "asn1rt/asn1objset.h"', "",
               f"namespace {NS} {{", ""]
        classes, sets = [], []
        for m in self.modules:
            for name, cls in m.object_sets.items():
                header = self.annotations[m.name].get(name).get("class-header")
                if header:
                    # another module's class: one declaration in the engine, included from its header
                    if cls in [c for mod in self.modules for c in mod.classes]:
                        raise Asn1Error(f"{m.origin}: {name} names a header for the class {cls} it declares")
                    include = f'#include "{header}"'
                    if include not in out:
                        out.insert(out.index('#include "asn1rt/asn1objset.h"') + 1, include)
                    classes.append(cls)
                elif cls not in classes:
                    classes.append(cls)
                    out += self.class_decl(cls, *self.class_of(cls, m.origin))
                sets += self.set_decl(m, name, cls)
        # classes whose objects are in no set (matching rules, used with their assertion types)
        for m in self.modules:
            for cls in m.classes:
                if cls not in classes:
                    classes.append(cls)
                    out += self.class_decl(cls, *self.class_of(cls, m.origin))
        out += sets
        out += [f"}}  // namespace {NS}", ""]
        return "\n".join(out)
