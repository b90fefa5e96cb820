#!/usr/bin/env python3
"""Turns a table of numbered texts into C++ at build time.

Input: one row per line, tab-separated: `code<TAB>"text"`, or with words between the two
(`code<TAB>name<TAB>tag<TAB>"text"`).
The text is a JSON string literal, so that leading or trailing blanks and any character stay visible.
Blank lines and lines starting with '#' are skipped.

Output: a header declaring `<namespace>::<function>()`, which returns the rows sorted by code as
(code, text) pairs, and a source defining it. With named rows the header also gets an X-macro
`<macro>(X)` that expands `X(code, words...)` for every row in order, so an enumeration can be built
from the same table (the words of the row follow the code: `X(code, name, tag)`).
"""
import argparse
import json
import sys


def read_rows(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            cells = line.split("\t")
            if len(cells) < 2:
                sys.exit(f"{path}:{number}: expected tab-separated cells, got {len(cells)}")
            try:
                code = int(cells[0], 0)
                text = json.loads(cells[-1])
            except ValueError as error:
                sys.exit(f"{path}:{number}: {error}")
            if not isinstance(text, str):
                sys.exit(f"{path}:{number}: the text must be a JSON string")
            rows.append((code, cells[1:-1], text))
    return rows


def cxx_literal(text):
    out = ['"']
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F and ch != "?":
            out.append(ch)
        else:
            # Fixed-width octal cannot swallow the characters that follow it.
            out.append("\\%03o" % byte)
    out.append('"')
    return "".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--input", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--include", required=True, help="how the source includes the header")
    parser.add_argument("--namespace", required=True)
    parser.add_argument("--function", required=True)
    parser.add_argument("--macro")
    parser.add_argument("--expect", type=int, help="fail unless the table has exactly this many rows")
    args = parser.parse_args()

    rows = read_rows(args.input)
    if args.expect is not None and len(rows) != args.expect:
        sys.exit(f"{args.input}: {len(rows)} rows, expected {args.expect}")
    codes = [code for code, _, _ in rows]
    if len(set(codes)) != len(codes):
        sys.exit(f"{args.input}: duplicate codes")
    if args.macro and len({len(words) for _, words, _ in rows} | {0}) != 2:
        sys.exit(f"{args.input}: --macro needs the same number of words on every row")

    generated = f"// Generated from {args.input.split('/')[-1]} by tablegen.py; do not edit.\n"
    header = [generated, "#pragma once\n", "#include <cstdint>", "#include <span>",
              "#include <string_view>", "#include <utility>\n",
              f"namespace {args.namespace} {{",
              f"std::span<const std::pair<std::int64_t, std::string_view>> {args.function}();",
              f"}}  // namespace {args.namespace}\n"]
    if args.macro:
        header.append(f"#define {args.macro}(X) \\")
        header += [f"    X({', '.join([str(code)] + words)}) \\" for code, words, _ in rows]
        header.append("")
    source = [generated, f'#include "{args.include}"\n', f"namespace {args.namespace} {{",
              f"std::span<const std::pair<std::int64_t, std::string_view>> {args.function}() {{",
              "    static constexpr std::pair<std::int64_t, std::string_view> rows[] = {"]
    source += [f"        {{{code}, {cxx_literal(text)}}}," for code, _, text in sorted(rows)]
    source += ["    };", "    return rows;", "}", f"}}  // namespace {args.namespace}", ""]

    for path, lines in ((args.header, header), (args.source, source)):
        text = "\n".join(lines) + "\n"
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() == text:
                    continue
        except FileNotFoundError:
            pass
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
