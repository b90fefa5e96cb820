#!/usr/bin/env python3
"""The check of algorithm identifier definitions finds a second definition in each form it takes."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_alg_ids  # noqa: E402

HEADER = '''#pragma once
#define GET_ALG_CLASS(x) ((x) & (7u << 13))
#define CALG_SHA1 0x8004u
#define CALG_DES 0x6601u /* DES */
'''

CLEAN = '''// A comment may name 0x8004 and "#define CALG_SHA1 0x8004u" in a string is no definition.
constexpr DWORD kFlags = 0x8000;
const ALG_ID algId = key->header.algId;
const DWORD wanted = CALG_SHA1;
switch (algId) { case CALG_DES: return 8; }
'''


class CheckAlgIds(unittest.TestCase):
    def tree(self, header, files):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        path = os.path.join(root, check_alg_ids.HEADER)
        os.makedirs(os.path.dirname(path))
        with open(path, 'w') as f:
            f.write(header)
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), 'w') as f:
                f.write(text)
        return root

    def test_names_and_plain_use_pass(self):
        self.assertEqual(check_alg_ids.check(self.tree(HEADER, {'src/use.cpp': CLEAN})), [])

    def test_each_form_of_a_second_definition_is_found(self):
        planted = {
            'src/a.h': '#define CALG_SHA1 0x8004u\n#define GET_ALG_CLASS(x) ((x) & 0xE000)\n',
            'src/b.h': '#define FOREIGN_ALG_DES 0x6601u\n',
            'src/c.cpp': 'constexpr ALG_ID kSha1 = 0x8004;\nenum { DES_ID = 0x6601 };\n',
            'src/d.cpp': '    const DWORD exportId = 0x6601;\nconstexpr ALG_ID kDes = CALG_DES;\n',
        }
        findings = check_alg_ids.check(self.tree(HEADER, planted))
        self.assertEqual(
            [f.split(': ', 1)[0] for f in findings],
            ['src/a.h:1', 'src/a.h:2', 'src/b.h:1', 'src/c.cpp:1', 'src/c.cpp:2', 'src/d.cpp:1', 'src/d.cpp:2'])
        self.assertIn('which is CALG_DES', findings[2])
        self.assertIn('kDes is a second name of CALG_DES', findings[-1])

    def test_a_value_named_twice_in_the_header_is_found(self):
        findings = check_alg_ids.check(self.tree(HEADER + '#define CALG_SHA 0x8004u\n', {}))
        self.assertEqual(len(findings), 1)
        self.assertIn('CALG_SHA gives 0x8004 a second name beside CALG_SHA1', findings[0])

    def test_the_main_reports_and_fails(self):
        root = self.tree(HEADER, {'src/e.cpp': 'constexpr ALG_ID kSha1 = 0x8004;\n'})
        self.assertEqual(check_alg_ids.main(['check_alg_ids.py', root]), 1)
        self.assertEqual(check_alg_ids.main(['check_alg_ids.py', self.tree(HEADER, {})]), 0)


if __name__ == '__main__':
    unittest.main()
