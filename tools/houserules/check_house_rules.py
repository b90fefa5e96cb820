#!/usr/bin/env python3
"""Holds the house rules that no compiler enforces to a baseline that may only go down.

    check_house_rules.py ROOT               check the sources below ROOT against the recorded baseline
    check_house_rules.py ROOT --counts      print the count of each rule, as the baseline file holds them

Each rule counts its findings in the C and C++ sources below ROOT, outside platform/winapi (where the names
live) and build trees (where the generated code lives):

  raw-algorithm-id       an algorithm identifier as a number in a case label or a comparison
  raw-parameter-number   a provider, key, hash or property parameter as a number in a case label or a
                         comparison, or a constant that renames one
  raw-error-number       an error code as a number in a case label or a comparison, or a constant holding one
  local-fail-helper      a file-local Fail, Refuse or Failure helper
  wiping-destructor      a destructor that wipes memory itself
  wipe-then-free         a wipe followed by a free of the same buffer
  hand-built-description a provider description (VTableProvStruc) built by hand in a test: declared, then
                         filled field by field (a record of one that a stand-in received is no such)
  context-holder         a class of its own whose destructor frees a codec context (rtFreeContext)

Every finding is printed as file:line with what to write instead. The check fails when a count is above its
baseline (new code added to it) and when it is below (the baseline is to be lowered to the count, so that the
ground gained is kept).
"""

import bisect
import os
import re
import sys

WINAPI = os.path.join('platform', 'winapi', 'include', 'winapi')
BASELINE = os.path.join('tools', 'houserules', 'baseline.txt')
SOURCES = ('.h', '.hpp', '.c', '.cc', '.cpp')
# The one place of the wiping types; everything else holds secrets through them.
SECMEM = os.path.join('platform', 'secmem') + os.sep
# The one place of the codec context's owner.
ASN1RT = os.path.join('platform', 'asn1rt') + os.sep
# The shared provider descriptions of the tests.
SHARED_DESCRIPTIONS = (os.path.join('CSP', 'src', 'provider', 'tests', 'test_description.cpp'),)

RULES = {
    'raw-algorithm-id': 'write the CALG_ name of the identifier (winapi/alg_id.h)',
    'raw-parameter-number': 'write the PP_/KP_/HP_/property name of the parameter (winapi/crypt.h), defining it there '
                            'if it is missing',
    'raw-error-number': 'write the documented name of the code (winapi/errors.h or its family\'s header), '
                        'defining it there if it is missing',
    'local-fail-helper': 'refuse through the layer\'s shared helper (KVC_REFUSE, the layer\'s Fail)',
    'wiping-destructor': 'hold the secret in SecretBytes, SecretArray or WipeOnExit (secmem/secmem.h), a text in '
                         'SecretString (secmem/secret_string.h)',
    'wipe-then-free': 'hold the buffer in SecretBytes or PoolSecret, which wipe before they give it back',
    'hand-built-description': 'take the shared TestDescription (provider/tests/provider_contexts.h)',
    'context-holder': 'hold the context in ASN1ScopedContext (asn1rt/scoped_context.h)',
}

# A name given to a number, the number cast to a type of the interface or not.
DEFINE = re.compile(r'^\s*#\s*define\s+([A-Z][A-Z0-9_]*)\s+\(?(?:\(\s*[A-Z_]+\s*\))?\s*'
                    r'(0[xX][0-9A-Fa-f]+|\d+)[uUlL]*\s*\)?\s*$', re.M)
ERROR_NAME = re.compile(r'^(?:NTE|SCARD|ERROR|E|CRYPT_E|SEC_E|CERT_E|TRUST_E|OSS|NO)_')
PARAMETER_NAME = re.compile(r'^(?:PP|KP|HP)_|_PROP_ID$')
LITERAL = r'(?<![\w.])(0[xX][0-9A-Fa-f]+|\d+)[uUlL]*(?![\w.])'
# The facilities of error codes: Win32 (7), security and messages (9), certificate trust (0xB), smart card (0x10).
ERROR_FACILITIES = (0x7, 0x9, 0xB, 0x10)

# What a number is compared with, by the last name of the expression: a call's name or a variable's.
ERROR_SUBJECT = re.compile(r'(?i)^(?:GetLastError|support_get_last_error|get_?error|last_?error|dwError|'
                           r'error(?:_?code)?|dwErr|err|rc|hr)$')
PARAMETER_SUBJECT = re.compile(r'(?i)^(?:dw)?(?:param|parameter|prop|property)(?:_?id|_?number)?$')
PROPERTY_SUBJECT = re.compile(r'(?i)^(?:dw)?(?:prop|property)(?:_?id)?$')
CASE = re.compile(r'\bcase\s+' + LITERAL + r'\s*(?:\.\.\.\s*' + LITERAL + r'\s*)?:')
COMPARISON = re.compile(r'[=!]=')
OPERAND_CHARS = set('abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.>-[]()*&:')
WHOLE_LITERAL = re.compile(LITERAL)
CANDIDATE_LINE = re.compile(r'[=!]=|\b(?:EXPECT|ASSERT)_(?:EQ|NE)\b|=\s*(?:static_cast<\w+>\()?\d')
GTEST_COMPARISON = re.compile(r'\b(?:EXPECT|ASSERT)_(?:EQ|NE)\s*\(')
NAMED_CONSTANT = re.compile(r'\b(k[A-Z]\w*|[A-Z][A-Z0-9_]*[A-Z0-9])\s*=\s*(?:static_cast<\w+>\()?' + LITERAL +
                            r'\)?\s*[;,}]')
PARAMETER_FAMILY = re.compile(r'(?:PP|KP|HP)_')
PARAMETER_DEFINE = re.compile(r'^[ \t]*#[ \t]*define[ \t]+((?:PP|KP|HP)_\w+)[ \t]', re.M)
PARAMETER_CONSTANT = re.compile(r'Param(?:eter)?(?:[A-Z]\w*)?$|Prop(?:erty)?(?:Id)?$')

FAIL_HELPER = re.compile(r'[ \t]*(?:(static)\s+|(?:inline|constexpr|\[\[\w+\]\])\s+)*[\w:<>*&]+(?:\s+|\s*[*&]\s*)'
                         r'(Fail|Refuse|Failure|Fail[A-Z]\w*|Refuse[A-Z]\w*)\s*\([^;{}]*\)\s*(?:noexcept\s*)?\{')
FAIL_NAME = re.compile(r'\b(?:Fail|Refuse)\w*\s*\(')
DESTRUCTOR = re.compile(r'~\s*(\w+)\s*\(\s*\)\s*(?:noexcept\s*)?(?:override\s*)?\{')
WIPE = re.compile(r'\b(?:zt::)?(?:SecureWipe|OPENSSL_cleanse|explicit_bzero|SecureZeroMemory|memset_s)\s*\(')
FREE_CALL = re.compile(r'\b(\w*(?:[Ff]ree|[Dd]elete|[Rr]elease)\w*)\s*\(([^;]*)\)\s*;|'
                       r'\bdelete\s*(?:\[\s*\])?\s*([^;]+);')
CONTEXT_FREE = re.compile(r'\brtFreeContext\s*\(')
DESCRIPTION = re.compile(r'\bVTableProvStruc\s+(\w+)\s*(\{\s*\}|;|=\s*\{)')


def strip_comments_and_strings(text):
    """Blanks comments and string and character literals, keeping the line breaks."""
    def blank(match):
        return re.sub(r'[^\n]', ' ', match.group(0))
    pattern = r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\''
    return re.sub(pattern, blank, text, flags=re.S)


def number(literal):
    return int(literal, 16) if literal[:2] in ('0x', '0X') else int(literal, 10)


def error_shaped(value):
    """An error code by its form: severity set, a facility of the families, a code beside it."""
    return value & 0x80000000 != 0 and (value >> 16) & 0x1FFF in ERROR_FACILITIES and value & 0xFFFF != 0


class Names:
    """The names of the interface: algorithm identifiers, parameters and error codes, by value."""

    def __init__(self, root):
        self.algorithms, self.parameters, self.errors = {}, {}, {}
        directory = os.path.join(root, WINAPI)
        for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else []:
            if not name.endswith('.h'):
                continue
            with open(os.path.join(directory, name), encoding='utf-8') as f:
                for match in DEFINE.finditer(strip_comments_and_strings(f.read())):
                    self.add(match.group(1), number(match.group(2)))

    def add(self, name, value):
        if name.startswith('CALG_'):
            self.algorithms.setdefault(value, name)
        elif PARAMETER_NAME.search(name):
            self.parameters.setdefault(value, []).append(name)
        elif ERROR_NAME.search(name):
            self.errors.setdefault(value, name)

    def error_name(self, value):
        name = self.errors.get(value)
        return name or f'a name for 0x{value:08X} in its family'

    def is_error(self, value, subject):
        """A code: by its form wherever it stands, or a Win32 number compared with an error."""
        if value >= 0x80000000:
            return value in self.errors or error_shaped(value)
        return value != 0 and subject is not None and ERROR_SUBJECT.search(subject) is not None and \
            value in self.errors


def last_name(expression):
    """The name an expression ends in: the function of a call, the member or variable read."""
    expression = expression.strip()
    while expression.endswith(')'):
        level, start = 0, len(expression) - 1
        while start >= 0:
            level += {')': 1, '(': -1}.get(expression[start], 0)
            if level == 0:
                break
            start -= 1
        before = expression[:max(start, 0)].rstrip()
        if start > 0 and re.search(r'\w$', before):
            expression = before
            break
        # A parenthesised expression or a cast: the name is inside or before it.
        inner = expression[start + 1:-1] if start >= 0 else expression[:-1]
        expression = inner.strip() if re.search(r'\w', inner) else before
    match = re.search(r'(\w+)$', expression)
    return match.group(1) if match else ''


def classify(names, literal, subject):
    """The rule a number breaks where it stands beside subject (None: a constant's own value), and the hint."""
    value = number(literal)
    subject = None if subject is None else last_name(subject)
    property_like = subject is not None and PROPERTY_SUBJECT.search(subject)
    if literal[:2] in ('0x', '0X') and value in names.algorithms and not property_like:
        return 'raw-algorithm-id', names.algorithms[value]
    if names.is_error(value, subject):
        return 'raw-error-number', names.error_name(value)
    if subject is not None and value != 0 and PARAMETER_SUBJECT.search(subject):
        known = names.parameters.get(value)
        return 'raw-parameter-number', ' or '.join(known[:3]) if known else f'a name for parameter {value}'
    return None, None


def switch_subjects(text):
    """The subject of the innermost switch at each offset of a case label: offset -> subject text."""
    subjects, stack, depth, position = {}, [], 0, 0
    pending = None
    tokens = re.compile(r'\bswitch\s*\(|[{}]|\bcase\b')
    while True:
        match = tokens.search(text, position)
        if not match:
            return subjects
        token = match.group(0)
        if token.startswith('switch'):
            level, end = 1, match.end()
            while end < len(text) and level:
                level += {'(': 1, ')': -1}.get(text[end], 0)
                end += 1
            pending = text[match.end():end - 1]
            position = end
            continue
        if token == '{':
            depth += 1
            if pending is not None:
                stack.append((depth, pending))
                pending = None
        elif token == '}':
            if stack and stack[-1][0] == depth:
                stack.pop()
            depth -= 1
        elif stack:
            subjects[match.start()] = stack[-1][1]
        position = match.end()


def gtest_operands(line):
    """The two operands of each EXPECT_EQ/ASSERT_NE ... on a line."""
    for match in GTEST_COMPARISON.finditer(line):
        level, end, comma = 1, match.end(), None
        while end < len(line) and level:
            ch = line[end]
            if ch in '([{':
                level += 1
            elif ch in ')]}':
                level -= 1
            elif ch == ',' and level == 1 and comma is None:
                comma = end
            end += 1
        if comma is not None:
            yield line[match.end():comma].strip(), line[comma + 1:end - 1].strip()


def operand_before(text):
    """The expression that ends text: a name with its members, indices and calls."""
    text = text.rstrip()
    start, depth = len(text), 0
    while start > 0 and text[start - 1] in OPERAND_CHARS:
        depth += {')': 1, '(': -1}.get(text[start - 1], 0)
        if depth < 0:
            break
        start -= 1
    return text[start:]


def operand_after(text):
    """The expression that starts text, up to a parenthesis it does not open."""
    text = text.lstrip()
    end, depth = 0, 0
    while end < len(text) and text[end] in OPERAND_CHARS:
        depth += {'(': 1, ')': -1}.get(text[end], 0)
        if depth < 0:
            break
        end += 1
    return text[:end]


def compared(line):
    """Each (expression, number) that an == or != sets against each other on a line."""
    for match in COMPARISON.finditer(line):
        before, after = line[:match.start()], line[match.end():]
        left, right = operand_before(before), operand_after(after)
        for subject, other in ((left, right), (right, left)):
            literal = WHOLE_LITERAL.fullmatch(other)
            if literal and subject:
                yield subject, literal.group(1)


_LINE_STARTS = [None, []]


def line_of(text, offset):
    """The line number of an offset; the line starts of the last text read are kept."""
    if _LINE_STARTS[0] is not text:
        _LINE_STARTS[0], _LINE_STARTS[1] = text, [0] + [m.end() for m in re.finditer('\n', text)]
    return bisect.bisect_right(_LINE_STARTS[1], offset)


def check_numbers(text, names, found):
    subjects = switch_subjects(text) if 'case' in text else {}
    for match in CASE.finditer(text):
        for literal in filter(None, (match.group(1), match.group(2))):
            rule, hint = classify(names, literal, subjects.get(match.start(), ''))
            if rule:
                found(rule, line_of(text, match.start()), f'case {literal}: write {hint}')
    lines = text.split('\n')
    # Only the lines that compare or name a value are read closely.
    wanted = {line_of(text, m.start()) for m in CANDIDATE_LINE.finditer(text)}
    for number_ in sorted(wanted):
        line = lines[number_ - 1]
        seen = set()
        pairs = list(compared(line))
        for left, right in gtest_operands(line):
            for subject, other in ((left, right), (right, left)):
                literal = WHOLE_LITERAL.fullmatch(other)
                if literal:
                    pairs.append((subject, literal.group(1)))
        for subject, literal in pairs:
            rule, hint = classify(names, literal, subject)
            if rule and (rule, literal) not in seen:
                seen.add((rule, literal))
                found(rule, number_, f'{subject} compared with {literal}: write {hint}')
        for match in NAMED_CONSTANT.finditer(line):
            name, literal = match.group(1), match.group(2)
            value = number(literal)
            if value in names.errors and value >= 0x80000000 and 'Mask' not in name:
                found('raw-error-number', number_, f'{name} = {literal}: write {names.error_name(value)}')
            elif PARAMETER_FAMILY.match(name):
                found('raw-parameter-number', number_, f'{name} is defined outside {WINAPI}: define it in crypt.h')
            elif PARAMETER_CONSTANT.search(name) and value in names.parameters and value < 0x1000:
                known = ' or '.join(names.parameters[value][:3])
                found('raw-parameter-number', number_, f'{name} = {literal} renames {known}: write that name')
    for match in PARAMETER_DEFINE.finditer(text):
        found('raw-parameter-number', line_of(text, match.start()),
              f'{match.group(1)} is defined outside {WINAPI}: define it in crypt.h')


def brace_end(text, start):
    """The offset just past the brace that closes the one at start."""
    level, end = 0, start
    while end < len(text):
        level += {'{': 1, '}': -1}.get(text[end], 0)
        end += 1
        if level == 0:
            break
    return end


def check_helpers(text, shown, found):
    # Tests, benchmarks and test services keep their own helpers; a header's is shared by its includers.
    parts = shown.split(os.sep)
    if not shown.endswith(('.c', '.cc', '.cpp')) or {'tests', 'bench', 'fuzz'} & set(parts[:-1]):
        return
    unnamed = [(m.end() - 1, brace_end(text, m.end() - 1)) for m in re.finditer(r'\bnamespace\s*\{', text)]
    starts = sorted({text.rfind('\n', 0, m.start()) + 1 for m in FAIL_NAME.finditer(text)})
    for start in starts:
        match = FAIL_HELPER.match(text, start)
        if match and (match.group(1) == 'static' or any(a < start < b for a, b in unnamed)):
            found('local-fail-helper', line_of(text, match.start(2)), f'{match.group(2)}(...) defined here')
    for match in re.finditer(r'\bauto\s+([Ff]ail|[Rr]efuse|[Ff]ailure)\w*\s*=\s*\[', text):
        found('local-fail-helper', line_of(text, match.start(1)), f'{match.group(1)} lambda defined here')


def check_wipes(text, shown, found):
    if shown.startswith(SECMEM):
        return
    for match in DESTRUCTOR.finditer(text):
        body = text[match.end() - 1:brace_end(text, match.end() - 1)]
        if WIPE.search(body):
            found('wiping-destructor', line_of(text, match.start()), f'~{match.group(1)}() wipes by hand')
    lines = text.split('\n')
    for number_ in sorted({line_of(text, m.start()) for m in WIPE.finditer(text)}):
        line = lines[number_ - 1]
        match = WIPE.search(line)
        argument = re.match(r'\s*&?\s*([\w.>\-\[\]]+)', line[match.end():])
        if not argument:
            continue
        buffer = argument.group(1)
        following = ' '.join(lines[number_ - 1:number_ + 3])[match.end():]
        for free in FREE_CALL.finditer(following):
            freed = free.group(2) if free.group(1) else free.group(3)
            if freed and re.search(r'(?<![\w.>])' + re.escape(buffer) + r'(?![\w\[.])', freed):
                found('wipe-then-free', number_, f'{buffer} is wiped and then freed by hand')
                break


def check_context_holders(text, shown, found):
    if shown.startswith(ASN1RT):
        return
    for match in DESTRUCTOR.finditer(text):
        body = text[match.end() - 1:brace_end(text, match.end() - 1)]
        if CONTEXT_FREE.search(body):
            found('context-holder', line_of(text, match.start()), f'~{match.group(1)}() frees a codec context')


def check_descriptions(text, shown, found):
    parts = shown.split(os.sep)
    if 'tests' not in parts or shown in SHARED_DESCRIPTIONS:
        return
    for match in DESCRIPTION.finditer(text):
        filled = re.compile(r'(?<![\w.>])' + match.group(1) + r'\s*\.\s*\w+\s*=(?!=)')
        if filled.search(text):
            found('hand-built-description', line_of(text, match.start()), 'a VTableProvStruc filled by hand')


def check_file(path, shown, names):
    with open(path, encoding='utf-8', errors='replace') as f:
        text = strip_comments_and_strings(f.read())
    findings = []

    def found(rule, line, what):
        findings.append((rule, f'{shown}:{line}: {what}'))

    check_numbers(text, names, found)
    check_helpers(text, shown, found)
    check_wipes(text, shown, found)
    check_descriptions(text, shown, found)
    check_context_holders(text, shown, found)
    return findings


def sources(root):
    winapi = os.path.normpath(os.path.join(root, 'platform', 'winapi'))
    for directory, subdirs, files in os.walk(root):
        # Build trees (build, build-sanitize, ...) hold the generated code.
        top = os.path.normpath(directory) == os.path.normpath(root)
        subdirs[:] = sorted(d for d in subdirs if d != '.git' and not (top and d.startswith('build')) and
                            os.path.normpath(os.path.join(directory, d)) != winapi)
        for name in sorted(files):
            if name.endswith(SOURCES):
                path = os.path.join(directory, name)
                yield path, os.path.relpath(path, root)


def check(root):
    """Every finding below root as (rule, text), in file order."""
    names = Names(root)
    findings = []
    for path, shown in sources(root):
        findings += check_file(path, shown, names)
    return findings


def read_baseline(root):
    counts = {}
    with open(os.path.join(root, BASELINE), encoding='utf-8') as f:
        for line in f:
            line = line.split('#', 1)[0].split()
            if len(line) == 2:
                counts[line[0]] = int(line[1])
    return counts


def compare(findings, baseline):
    """The verdict on findings against the baseline: lines to print and whether the check passes."""
    report, passed = [], True
    for rule, advice in RULES.items():
        own = [text for kind, text in findings if kind == rule]
        allowed = baseline.get(rule, 0)
        if len(own) > allowed:
            passed = False
            report += own
            report.append(f'{rule}: {len(own)} finding(s), the baseline allows {allowed}: {advice}')
        elif len(own) < allowed:
            passed = False
            report.append(f'{rule}: {len(own)} finding(s), below the baseline of {allowed}: lower it to {len(own)} '
                          f'in {BASELINE}')
    return report, passed


def main(argv):
    if len(argv) not in (2, 3) or (len(argv) == 3 and argv[2] != '--counts'):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    findings = check(argv[1])
    if len(argv) == 3:
        for rule in RULES:
            print(f'{rule} {sum(1 for kind, _ in findings if kind == rule)}')
        return 0
    report, passed = compare(findings, read_baseline(argv[1]))
    for line in report:
        print(line)
    return 0 if passed else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
