#!/usr/bin/env python3
"""The exported interface of a shared library, read from the export macro of its public headers.

A declaration marked ZT_EXPORT (or ZT_C_API) in a header exports:
  - a C function or variable (inside extern "C", or declared with ZT_C_API): its plain name;
  - a C++ function: every overload and template instance of its qualified name;
  - a C++ class or struct: its members, nested classes, type information and virtual tables.

  exports.py script <out.map> <header>...       writes the linker version script that keeps these only
  exports.py check <library.so> <header>...     compares the library's exported symbols with them

A header list may be given as @file (one path a line). Standard library only.
"""

import re
import subprocess
import sys

MARKER = "ZT_EXPORT"
MACROS = (MARKER, "ZT_C_API")


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def strip_comments(text):
    # Strings are kept whole so that a "//" inside one is not taken for a comment.
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    return pattern.sub(lambda m: " " if m.group(0)[0] == "/" else m.group(0), text)


def lines_of(text):
    return strip_comments(text).replace("\\\n", " ").split("\n")


def export_macros(texts):
    """The macros of the headers that stand for the export macro: function-like ones that declare
    exported functions (name -> (parameters, body)) and other names for it (name -> (None, body))."""
    macros = {}
    for text in texts:
        for line in lines_of(text):
            m = re.match(r"\s*#\s*define\s+(\w+)(\(([^)]*)\))?\s*(.*)", line)
            if not m or m.group(1) in MACROS or not any(re.search(r"\b%s\b" % n, m.group(4)) for n in MACROS):
                continue
            params = [p.strip() for p in m.group(3).split(",") if p.strip()] if m.group(2) else None
            macros[m.group(1)] = (params, m.group(4))
    return macros


def expand_macros(text, macros):
    """Drops preprocessor lines and expands the macros that stand for the export macro."""
    aliases = {name: body for name, (params, body) in macros.items() if params is None}
    out = []
    for line in lines_of(text):
        stripped = line.strip()
        if stripped.startswith("#"):
            continue
        m = re.match(r"(\w+)\(([^()]*)\)\s*;?$", stripped)
        if m and m.group(1) in macros and macros[m.group(1)][0] is not None:
            params, body = macros[m.group(1)]
            args = [a.strip() for a in m.group(2).split(",")]
            for param, arg in zip(params, args):
                body = re.sub(r"\s*##\s*" + param + r"\s*##\s*", arg, body)
                body = re.sub(r"\s*##\s*" + param + r"\b", arg, body)
                body = re.sub(r"\b" + param + r"\s*##\s*", arg, body)
                body = re.sub(r"\b" + param + r"\b", arg, body)
            line = body
        for name, body in aliases.items():
            line = re.sub(r"\b%s\b" % name, body, line)
        out.append(line)
    return "\n".join(out)


TOKEN = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|::|->|[A-Za-z_]\w*|\d\w*|\S')


def skip_balanced(tokens, i, open_, close):
    depth = 0
    while i < len(tokens):
        if tokens[i] == open_:
            depth += 1
        elif tokens[i] == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


class Interface:
    def __init__(self):
        self.c_names = set()
        self.cxx_functions = set()
        self.cxx_classes = set()
        self.cxx_variables = set()


def declaration_name(decl):
    """The declared name: the identifier before the first top-level parenthesis, else before ; [ =."""
    depth = 0
    for i, tok in enumerate(decl):
        if tok == "<":
            depth += 1
        elif tok == ">":
            depth -= 1
        elif tok == "(" and depth == 0:
            j = i - 1
            if j >= 1 and decl[j - 1] == "operator":
                return "operator" + decl[j], True
            if j >= 2 and decl[j - 2] == "operator":
                return "operator" + decl[j - 1] + decl[j], True
            return decl[j], True
    for stop in ("[", "="):
        if stop in decl:
            decl = decl[:decl.index(stop)]
    names = [t for t in decl if re.match(r"[A-Za-z_]\w*$", t)]
    return (names[-1] if names else None), False


def scan(headers):
    interface = Interface()
    texts = [read_text(path) for path in headers]
    macros = export_macros(texts)
    for text in texts:
        tokens = TOKEN.findall(expand_macros(text, macros))
        scopes = []  # ("ns", name) | ("C", None) | ("class", name) | ("block", None)
        i = 0
        while i < len(tokens):
            tok = tokens[i]
            if tok == "namespace" and i + 1 < len(tokens):
                j = i + 1
                names = []
                while tokens[j] not in ("{", ";", "="):
                    if tokens[j] != "::":
                        names.append(tokens[j])
                    j += 1
                if tokens[j] == "{":
                    scopes.append(("ns", "::".join(names)))
                    i = j + 1
                    continue
            if tok == "extern" and i + 2 < len(tokens) and tokens[i + 1] == '"C"' and tokens[i + 2] == "{":
                scopes.append(("C", None))
                i += 3
                continue
            if tok in ("class", "struct", "union", "enum"):
                j = i + 1
                if j < len(tokens) and tokens[j] in ("class", "struct"):
                    j += 1
                if j < len(tokens) and tokens[j] == MARKER:
                    j += 1
                name = tokens[j] if j < len(tokens) and re.match(r"[A-Za-z_]\w*$", tokens[j]) else None
                if name is not None and j + 1 < len(tokens) and tokens[j + 1] in (">", ",", "="):
                    i = j + 1  # a template parameter
                    continue
                k = j
                while k < len(tokens) and tokens[k] not in ("{", ";", "(", ")"):
                    k += 1
                if k < len(tokens) and tokens[k] == "{":
                    if tokens[i + 1] == MARKER or (i + 2 < len(tokens) and tokens[i + 2] == MARKER):
                        interface.cxx_classes.add(qualify(scopes, name))
                    scopes.append(("class", name))
                    i = k + 1
                    continue
            if tok in ("ZT_C_API", MARKER):
                c_linkage = tok == "ZT_C_API" or (i > 0 and tokens[i - 1] == '"C"') or any(
                    kind == "C" for kind, _ in scopes)
                j = i + 1
                decl = []
                while j < len(tokens) and tokens[j] not in (";", "{"):
                    if tokens[j] == "(" and decl and decl[-1] == "__attribute__":
                        decl.pop()
                        j = skip_balanced(tokens, j, "(", ")")
                        continue
                    decl.append(tokens[j])
                    j += 1
                name, function = declaration_name(decl)
                if name is not None:
                    if c_linkage:
                        interface.c_names.add(name)
                    elif function:
                        interface.cxx_functions.add(qualify(scopes, name))
                    else:
                        interface.cxx_variables.add(qualify(scopes, name))
                i = j
                if i < len(tokens) and tokens[i] == "{":
                    i = skip_balanced(tokens, i, "{", "}")
                continue
            if tok == "{":
                scopes.append(("block", None))
            elif tok == "}":
                if scopes:
                    scopes.pop()
            i += 1
    return interface


def qualify(scopes, name):
    parts = [n for kind, n in scopes if kind in ("ns", "class") and n]
    return "::".join(parts + [name])


# Prefixes of the demangled names of a class's own type information and virtual tables.
CLASS_DATA = ("typeinfo for ", "typeinfo name for ", "vtable for ", "VTT for ")
THUNKS = ("non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ")


def version_script(interface):
    lines = ["/* Generated from the export macro of the public headers by tools/exports/exports.py. */", "{",
             "  global:"]
    lines += ["    %s;" % name for name in sorted(interface.c_names)]
    cxx = []
    for cls in sorted(interface.cxx_classes):
        cxx.append(cls + "::*")
        for prefix in CLASS_DATA:
            cxx += [prefix + cls, prefix + cls + "::*"]
        cxx += [prefix + cls + "::*" for prefix in THUNKS]
    for fn in sorted(interface.cxx_functions):
        # Plain overloads, and template instances, whose demangled name begins with the return type.
        cxx += [fn + "(*", "* " + fn + "<*"]
    cxx += sorted(interface.cxx_variables)
    if cxx:
        # Quoted names would match only as they stand, and a bare pattern may hold no space or
        # parenthesis: each such character becomes "?".
        lines.append('    extern "C++" {')
        lines += ["      %s;" % re.sub(r"[^\w:*?.$\[\]\-]", "?", pattern) for pattern in cxx]
        lines.append("    };")
    lines += ["  local:", "    *;", "};", ""]
    return "\n".join(lines)


def base_name(demangled):
    """The qualified name of a demangled function symbol, without return type, template arguments or
    parameters; None when the symbol is not a function."""
    # Functions returning std::string carry the ABI tag after their name ("f[abi:cxx11](...)").
    demangled = re.sub(r"\[abi:\w+\]", "", demangled)
    for prefix in THUNKS:
        if demangled.startswith(prefix):
            demangled = demangled[len(prefix):]
    depth = 0
    name = []
    for ch in demangled:
        if ch in "<(":
            if ch == "(" and depth == 0:
                text = "".join(name).strip()
                # A conversion operator has no return type, and its name holds the target type
                # ("ns::C::operator ns::T const&").
                if re.match(r"[\w:]*\boperator [\w:]", text):
                    return text
                # A return type ends at the last top-level space ("R ns::f<T>(...)").
                return text.rsplit(" ", 1)[-1] if not text.startswith("operator") else text
            depth += 1
        elif ch in ">)":
            depth -= 1
        elif depth == 0:
            name.append(ch)
    return None


def accounted_for(symbol, interface):
    if symbol in interface.c_names or symbol in interface.cxx_variables:
        return True
    for prefix in CLASS_DATA:
        if symbol.startswith(prefix):
            owner = symbol[len(prefix):]
            return any(owner == cls or owner.startswith(cls + "::") for cls in interface.cxx_classes)
    name = base_name(symbol)
    if name is None:
        name = symbol  # a variable, such as a static data member
    elif name in interface.cxx_functions:
        return True
    return any(name.startswith(cls + "::") for cls in interface.cxx_classes)


def exported_symbols(library):
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True, capture_output=True,
                         text=True).stdout
    symbols = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] not in ("A",):
            symbols.add(parts[2])
    return symbols


def check(library, interface):
    if not (interface.c_names or interface.cxx_functions or interface.cxx_classes or interface.cxx_variables):
        print("no declaration marked %s in the headers: the header list or the scan is wrong" % MARKER)
        return 1
    symbols = exported_symbols(library)
    unexpected = sorted(s for s in symbols if not accounted_for(s, interface))
    missing = sorted(name for name in interface.c_names if name not in symbols)
    missing += sorted(fn for fn in interface.cxx_functions
                      if not any(base_name(s) == fn for s in symbols))
    for symbol in unexpected:
        print("exported but not declared with %s: %s" % (MARKER, symbol))
    for name in missing:
        print("declared with %s but not exported: %s" % (MARKER, name))
    print("%s: %d symbols exported, %d C names, %d C++ functions and %d classes declared" %
          (library, len(symbols), len(interface.c_names), len(interface.cxx_functions),
           len(interface.cxx_classes)))
    return 1 if unexpected or missing else 0


def header_list(args):
    headers = []
    for arg in args:
        if arg.startswith("@"):
            headers += [line.strip() for line in read_text(arg[1:]).splitlines() if line.strip()]
        else:
            headers.append(arg)
    return headers


def main(argv):
    if len(argv) < 3 or argv[0] not in ("script", "check"):
        print(__doc__, file=sys.stderr)
        return 2
    interface = scan(header_list(argv[2:]))
    if argv[0] == "script":
        with open(argv[1], "w", encoding="utf-8") as f:
            f.write(version_script(interface))
        return 0
    return check(argv[1], interface)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
