#!/usr/bin/env python3
"""ASN.1 codec generator.

    asn1gen.py --out DIR [--property] [--classes [--compare]] MODULE.asn [IMPORTED.asn ...]

Parses MODULE.asn (and the modules it imports from, given after it), reads each module's
annotations from the `.annot` file beside it, and writes into DIR the function codecs of MODULE:
`<stem>.h`, `<stem>.cpp` and `<stem>_codecs.inc` (an X-macro list of its types; the stem is the
module's `twin=` annotation where it has one), and with --property `<stem>_property.cpp`, the generated round-trip
test. With --classes it writes the class codecs instead, into DIR/asn1data (`<stem>.h`, `<stem>.cpp`,
and with --property `<stem>_property.cpp`, which with --compare also checks the octets against the
function codecs of the same module). With --objects HEADER it writes DIR/HEADER instead: the
information-object classes and object sets of the modules given. Output depends only on the inputs, so
it is the same on every run.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from codegen.emit_classes import ClassEmitter, ClassPropertyEmitter  # noqa: E402
from codegen.emit_functions import FunctionEmitter  # noqa: E402
from codegen.emit_objects import ObjectsEmitter  # noqa: E402
from codegen.emit_property import PropertyEmitter  # noqa: E402
from codegen.annotations import Annotations  # noqa: E402
from codegen.model import load  # noqa: E402
from codegen.parser import Asn1Error, parse_module  # noqa: E402


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--property", action="store_true")
    ap.add_argument("--classes", action="store_true")
    ap.add_argument("--compare", action="store_true")
    ap.add_argument("--objects", metavar="HEADER")
    ap.add_argument("module")
    ap.add_argument("imports", nargs="*")
    args = ap.parse_args()
    try:
        if args.objects:
            return emit_objects(args)
        low, ir = load(args.module, args.imports)
        if args.classes:
            emit_classes(args, low, ir)
            return check_annotations(low)
        header, source = FunctionEmitter(low, ir).emit()
        os.makedirs(args.out, exist_ok=True)
        write_if_changed(os.path.join(args.out, ir.fn_stem + ".h"), header)
        write_if_changed(os.path.join(args.out, ir.fn_stem + ".cpp"), source)
        write_if_changed(os.path.join(args.out, ir.fn_stem + "_codecs.inc"), FunctionEmitter(low, ir).codec_list())
        if args.property:
            write_if_changed(os.path.join(args.out, ir.fn_stem + "_property.cpp"), PropertyEmitter(low, ir).emit())
        return check_annotations(low)
    except Asn1Error as e:
        print(f"asn1gen: {e}", file=sys.stderr)
        return 1


def emit_classes(args, low, ir):
    out = os.path.join(args.out, "asn1data")
    os.makedirs(out, exist_ok=True)
    header, source = ClassEmitter(low, ir).emit()
    write_if_changed(os.path.join(out, ir.stem + ".h"), header)
    write_if_changed(os.path.join(out, ir.stem + ".cpp"), source)
    if args.property:
        write_if_changed(os.path.join(out, ir.stem + "_property.cpp"),
                         ClassPropertyEmitter(low, ir, args.compare).emit())


def emit_objects(args):
    modules, annotations = [], {}
    for path in [args.module] + args.imports:
        with open(path, encoding="utf-8") as f:
            m = parse_module(f.read(), os.path.basename(path))
        modules.append(m)
        annot = os.path.splitext(path)[0] + ".annot"
        annotations[m.name] = Annotations.load(annot) if os.path.exists(annot) else Annotations.empty()
    path = os.path.join(args.out, args.objects)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write_if_changed(path, ObjectsEmitter(modules, annotations, args.objects).emit())
    return 0


def check_annotations(low):
    for name, ann in low.annotations.items():
        stale = [t for t in ann.unused() if t != "module"]
        if stale:
            print(f"asn1gen: {ann.origin}: annotations for unknown places: {', '.join(stale)}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
