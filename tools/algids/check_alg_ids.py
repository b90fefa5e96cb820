#!/usr/bin/env python3
"""Fails when an algorithm identifier (ALG_ID) is defined outside the one header of algorithm names.

    check_alg_ids.py ROOT

reads ROOT/platform/winapi/include/winapi/alg_id.h, where every identifier has one name, and looks through
the C and C++ sources below ROOT for a second definition: a CALG_ or class/type macro, a macro, constant or
enumerator whose value is a named identifier, or a constant that only renames one. Each finding is printed
as file:line and the exit status is 1; new code adds its identifiers to the header instead.
"""

import os
import re
import sys

HEADER = os.path.join('platform', 'winapi', 'include', 'winapi', 'alg_id.h')
SOURCES = ('.h', '.hpp', '.c', '.cc', '.cpp')

HEADER_NAME = re.compile(r'^\s*#\s*define\s+(CALG_\w+)\s+0[xX]([0-9A-Fa-f]+)[uU]?\b', re.M)
ALG_MACRO = re.compile(r'#\s*define\s+(CALG_\w+|ALG_(?:CLASS|TYPE)_\w+|GET_ALG_\w+)\b')
VALUE_MACRO = re.compile(r'#\s*define\s+(\w+)\s+\(?\s*0[xX]([0-9A-Fa-f]+)[uUlL]*\s*\)?\s*$')
# A constant or enumerator by the project's naming (kName, UPPER_CASE), or any const or constexpr integer.
NAMED_VALUE = re.compile(r'\b(k[A-Z]\w*|[A-Z][A-Z0-9_]*[A-Z0-9])\s*=\s*0[xX]([0-9A-Fa-f]+)[uUlL]*\s*[;,}]')
CONST_VALUE = re.compile(
    r'\b(?:const|constexpr)\s+(?:ALG_ID|DWORD|UINT|ULONG|unsigned(?:\s+int)?|u?int32_t|int)\s+(\w+)\s*=\s*'
    r'0[xX]([0-9A-Fa-f]+)[uUlL]*\s*[;,]')
ALIAS = re.compile(r'\b(?:const|constexpr)\s+ALG_ID\s+(k\w+)\s*=\s*(CALG_\w+)\s*;')
# Certificate and store property numbers share the 0x8000 range with algorithm identifiers.
PROPERTY_NAME = re.compile(r'Property(?:Id)?$|_PROP_ID$')


def strip_comments_and_strings(text):
    """Blanks comments and string and character literals, keeping the line breaks."""
    def blank(match):
        return re.sub(r'[^\n]', ' ', match.group(0))
    pattern = r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\''
    return re.sub(pattern, blank, text, flags=re.S)


def read_header(root):
    """The names and values of the header; findings for a name or value given twice there."""
    path = os.path.join(root, HEADER)
    with open(path, encoding='utf-8') as f:
        text = f.read()
    names, values, findings = {}, {}, []
    for match in HEADER_NAME.finditer(text):
        name, value = match.group(1), int(match.group(2), 16)
        line = text.count('\n', 0, match.start()) + 1
        if name in names:
            findings.append(f'{HEADER}:{line}: {name} is defined twice')
        elif value in values:
            findings.append(f'{HEADER}:{line}: {name} gives 0x{value:04X} a second name beside {values[value]}')
        names[name] = value
        values.setdefault(value, name)
    return values, findings


def check_file(path, shown, values):
    with open(path, encoding='utf-8', errors='replace') as f:
        text = strip_comments_and_strings(f.read())
    findings = []
    for number, line in enumerate(text.split('\n'), 1):
        where = f'{shown}:{number}'
        match = ALG_MACRO.search(line)
        if match:
            findings.append(f'{where}: {match.group(1)} is defined outside {HEADER}')
            continue
        match = VALUE_MACRO.search(line)
        if match and int(match.group(2), 16) in values:
            value = int(match.group(2), 16)
            findings.append(f'{where}: {match.group(1)} defines 0x{value:04X}, which is {values[value]}')
            continue
        named = {}
        for pattern in (NAMED_VALUE, CONST_VALUE):
            for match in pattern.finditer(line):
                if int(match.group(2), 16) in values and not PROPERTY_NAME.search(match.group(1)):
                    named.setdefault(match.group(1), int(match.group(2), 16))
        for name, value in named.items():
            findings.append(f'{where}: {name} defines 0x{value:04X}, which is {values[value]}')
        for match in ALIAS.finditer(line):
            findings.append(f'{where}: {match.group(1)} is a second name of {match.group(2)}')
    return findings


def check(root):
    values, findings = read_header(root)
    header = os.path.normpath(os.path.join(root, HEADER))
    for directory, subdirs, files in os.walk(root):
        # Build trees (build, build-sanitize, ...) hold generated code, not sources.
        top = os.path.normpath(directory) == os.path.normpath(root)
        subdirs[:] = sorted(d for d in subdirs if d != '.git' and not (top and d.startswith('build')))
        for name in sorted(files):
            path = os.path.join(directory, name)
            if not name.endswith(SOURCES) or os.path.normpath(path) == header:
                continue
            findings += check_file(path, os.path.relpath(path, root), values)
    return findings


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    findings = check(argv[1])
    for finding in findings:
        print(finding)
    if findings:
        print(f'{len(findings)} algorithm identifier(s) defined outside {HEADER}', file=sys.stderr)
    return 1 if findings else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
