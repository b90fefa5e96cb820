#!/usr/bin/env python3
"""The house-rules check finds each kind of finding, leaves named code alone and holds counts to the baseline."""

import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_house_rules  # noqa: E402

WINAPI = {
    'alg_id.h': '#define CALG_SHA1 0x8004u\n#define CALG_G28147 0x661Eu\n',
    'errors.h': '#define ERROR_INVALID_PARAMETER 87u\n#define NTE_BAD_KEY 0x80090003u\n'
                '#define NTE_NO_MEMORY 0x8009000Eu\n#define E_INVALIDARG ((HRESULT)0x80070057u)\n',
    'crypt.h': '#define PP_PROVTYPE 16u\n#define KP_X 14u\n#define PP_CONTAINER_EXTENSION 132u\n',
}

CLEAN = '''// A comment may say case 0x661E: and GetLastError() == 87, and "case 16:" in a string is no label.
#include <winapi/errors.h>
constexpr DWORD kBlockBytes = 0x8004;  // a size that happens to share a value is no identifier
BOOL Get(DWORD param, ALG_ID algId) {
    switch (param) {
    case PP_PROVTYPE:
        return algId == CALG_G28147;
    case KP_X:
        return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    switch (algId & 7) {
    case 3:
        return count == 16 && status == 87;
    }
    if (flags == 0x80000000u) return SetLastError(NTE_BAD_KEY), FALSE;
    return FALSE;
}
struct Holder {
    ~Holder() { Release(); }
};
void Scratch(ASN1CTXT *ctxt) { rtFreeContext(ctxt); }  // a context freed where it is used is no holder
'''

# A test's record of the description a stand-in received, and one taken whole from the shared helper.
CLEAN_TEST = '''struct Seen {
    VTableProvStruc vtable{};
};
void Record(Seen &seen, const VTableProvStruc *given) { seen.vtable = *given; }
struct Typed {
    explicit Typed(DWORD type) : description(TestDescription(type)) { description_ok = description.Version == 3; }
    VTableProvStruc description;
    bool description_ok;
};
'''

# One plant of each kind, with the rule it breaks and its line.
PLANTS = [
    ('src/a.cpp', 'BOOL F(ALG_ID algId) {\n    switch (algId) {\n    case 0x661E:\n        return TRUE;\n    }\n}\n',
     'raw-algorithm-id', 3),
    ('src/b.cpp', 'bool G(ALG_ID hashAlg) { return hashAlg == 0x8004u; }\n', 'raw-algorithm-id', 1),
    ('src/c.cpp', 'BOOL P(DWORD param) {\n    switch (param) {\n    case 132: return TRUE;\n    }\n}\n',
     'raw-parameter-number', 3),
    ('src/d.cpp', 'constexpr DWORD kParamX = 14;\n', 'raw-parameter-number', 1),
    ('src/e.cpp', 'void E() { EXPECT_EQ(GetLastError(), 87u); }\n', 'raw-error-number', 1),
    ('src/f.cpp', 'void F(DWORD rc) { if (0x80090003 != rc) return; }\n', 'raw-error-number', 1),
    ('src/g.h', 'constexpr DWORD kNoOid = 0x8009000Eu;\n', 'raw-error-number', 1),
    ('src/h.cpp', 'switch (GetLastError()) {\ncase 0x80100017: break;\n}\n', 'raw-error-number', 2),
    ('src/i.cpp', 'namespace {\nBOOL Fail(DWORD code) {\n    SetLastError(code);\n    return FALSE;\n}\n}\n',
     'local-fail-helper', 2),
    ('src/j.cpp', 'static bool Refuse(Context *ctx, DWORD code) { return ctx->fail(code); }\n',
     'local-fail-helper', 1),
    ('src/k.cpp', 'void K() {\n    auto fail = [&](DWORD code) { return code; };\n}\n', 'local-fail-helper', 2),
    ('src/l.cpp', 'Key::~Key() {\n    zt::SecureWipe(bytes_, sizeof bytes_);\n}\n', 'wiping-destructor', 1),
    ('src/m.cpp', 'void M(BYTE *key, size_t n) {\n    SecureWipe(key, n);\n    rFreeMemory(ctx, key, 3);\n}\n',
     'wipe-then-free', 2),
    ('src/n.cpp', 'void N(char *pin) {\n    OPENSSL_cleanse(pin, strlen(pin));\n    delete[] pin;\n}\n',
     'wipe-then-free', 2),
    ('src/tests/o_test.cpp', 'TEST(O, P) {\n    VTableProvStruc description{};\n    description.dwProvType = 80;\n}\n',
     'hand-built-description', 2),
    ('src/tests/p_test.cpp', 'struct Codec {\n    ASN1CTXT c{};\n    ~Codec() {\n        if (ready) rtFreeContext(&c);\n'
     '    }\n};\n', 'context-holder', 3),
    ('src/q.cpp', 'Handle::~Handle() { rtFreeContext(&ctxt_); }\n', 'context-holder', 1),
]


class CheckHouseRules(unittest.TestCase):
    def tree(self, files, baseline=None):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        contents = {os.path.join(check_house_rules.WINAPI, name): text for name, text in WINAPI.items()}
        contents.update(files)
        if baseline is not None:
            contents[check_house_rules.BASELINE] = ''.join(f'{rule} {count}\n' for rule, count in baseline.items())
        for name, text in contents.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), 'w') as f:
                f.write(text)
        return root

    def test_named_code_passes(self):
        self.assertEqual(check_house_rules.check(self.tree({'src/clean.cpp': CLEAN, 'src/tests/clean_test.cpp': CLEAN_TEST})),
                         [])

    def test_each_plant_is_found_where_it_stands(self):
        for name, text, rule, line in PLANTS:
            with self.subTest(name=name):
                findings = check_house_rules.check(self.tree({name: text}))
                self.assertEqual([(kind, finding.split(': ', 1)[0]) for kind, finding in findings],
                                 [(rule, f'{name}:{line}')])

    def test_findings_say_what_to_write_instead(self):
        findings = [text for _, text in check_house_rules.check(self.tree({n: t for n, t, _, _ in PLANTS[:7]}))]
        for advice in ('src/a.cpp:3: case 0x661E: write CALG_G28147',
                       'src/c.cpp:3: case 132: write PP_CONTAINER_EXTENSION', 'src/d.cpp:1: kParamX = 14 renames KP_X',
                       'src/g.h:1: kNoOid = 0x8009000E: write NTE_NO_MEMORY'):
            self.assertTrue(any(text.startswith(advice) for text in findings), (advice, findings))

    def test_the_names_and_the_build_trees_are_not_read(self):
        planted = {'platform/winapi/include/winapi/more.h': 'switch (GetLastError()) { case 0x80090003: break; }\n',
                   'build-sanitize/generated/a.cpp': 'switch (algId) { case 0x661E: break; }\n',
                   'src/tests/test_description.cpp': 'VTableProvStruc description{};\ndescription.Version = 3;\n',
                   'platform/asn1rt/include/asn1rt/scoped_context.h':
                       'class ASN1ScopedContext {\n    ~ASN1ScopedContext() { rtFreeContext(&ctxt_); }\n};\n'}
        root = self.tree(planted)
        os.makedirs(os.path.join(root, 'CSP', 'src', 'provider'))
        os.rename(os.path.join(root, 'src', 'tests'), os.path.join(root, 'CSP', 'src', 'provider', 'tests'))
        self.assertEqual(check_house_rules.check(root), [])

    def test_counts_may_only_go_down(self):
        files = {name: text for name, text, rule, _ in PLANTS if rule == 'local-fail-helper'}
        held = dict.fromkeys(check_house_rules.RULES, 0)
        with contextlib.redirect_stdout(io.StringIO()) as printed:
            enough, short = dict(held, **{'local-fail-helper': 3}), dict(held, **{'local-fail-helper': 2})
            self.assertEqual(check_house_rules.main(['check', self.tree(files, enough)]), 0)
            self.assertEqual(printed.getvalue(), '')
            self.assertEqual(check_house_rules.main(['check', self.tree(files, short)]), 1)
        self.assertIn('src/i.cpp:2: Fail(...) defined here', printed.getvalue())
        findings = check_house_rules.check(self.tree(files))
        report, passed = check_house_rules.compare(findings, dict(held, **{'local-fail-helper': 4}))
        self.assertFalse(passed)
        self.assertEqual(len(report), 1)
        self.assertIn('lower it to 3', report[0])
        report, passed = check_house_rules.compare(findings, held)
        self.assertFalse(passed)
        self.assertEqual(len(report), 4)
        self.assertIn('the baseline allows 0', report[-1])


if __name__ == '__main__':
    unittest.main()
