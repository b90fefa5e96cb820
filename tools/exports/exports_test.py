#!/usr/bin/env python3
"""Checks the reading of the export macro and the matching of demangled symbols against it."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exports  # noqa: E402

HEADER = r'''
#define MY_API ZT_EXPORT
#define FAMILY(x) ZT_EXPORT int family_##x##_print(void); \
    ZT_EXPORT int x##_tail(void);
#ifdef __cplusplus
extern "C" {
#endif
MY_API int aliased(int a); /* ZT_EXPORT int commented(void); */
int hidden(void);
FAMILY(d)
ZT_EXPORT extern const char table[16];
#ifdef __cplusplus
}
namespace outer::inner {
template <class T> struct Options {};
class ZT_EXPORT Shown : public Options<Shown> {
public:
    struct Nested {};
    static int count;
};
class Internal {};
ZT_EXPORT bool operator==(const Shown &, const Shown &);
template <class T>
ZT_EXPORT T decode(const char *text);
ZT_C_API void plain(void);
}
#endif
'''


class ExportsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.NamedTemporaryFile("w", suffix=".h", delete=False) as f:
            f.write(HEADER)
        cls.interface = exports.scan([f.name])
        os.unlink(f.name)

    def test_declarations_are_read_through_macros_and_scopes(self):
        self.assertEqual(self.interface.c_names, {"aliased", "family_d_print", "d_tail", "table", "plain"})
        self.assertEqual(self.interface.cxx_classes, {"outer::inner::Shown"})
        self.assertEqual(self.interface.cxx_functions, {"outer::inner::operator==", "outer::inner::decode"})

    def test_symbols_of_the_declarations_are_accounted_for(self):
        for symbol in ("aliased", "outer::inner::Shown::count", "outer::inner::Shown::Nested::Nested()",
                       "typeinfo for outer::inner::Shown", "vtable for outer::inner::Shown::Nested",
                       "non-virtual thunk to outer::inner::Shown::~Shown()",
                       "outer::inner::operator==(outer::inner::Shown const&, outer::inner::Shown const&)",
                       "outer::inner::Shown outer::inner::decode<outer::inner::Shown>(char const*)",
                       "outer::inner::Shown::operator outer::inner::Shown::Nested const&() const"):
            self.assertTrue(exports.accounted_for(symbol, self.interface), symbol)

    def test_other_symbols_are_leaks(self):
        for symbol in ("hidden", "outer::inner::Internal::Internal()", "typeinfo for outer::inner::Internal",
                       "outer::inner::Options<outer::inner::Shown>::Options()",
                       "outer::inner::Internal::operator outer::inner::Shown() const",
                       "std::_Hashtable<std::string, outer::inner::Shown>::_M_rehash(unsigned long)",
                       "std::__detail::__to_chars_10_impl<unsigned int>(char*, unsigned int, unsigned int)::__digits"):
            self.assertFalse(exports.accounted_for(symbol, self.interface), symbol)

    def test_version_script_keeps_the_rest_local(self):
        script = exports.version_script(self.interface)
        self.assertIn("    aliased;", script)
        self.assertIn("      typeinfo?for?outer::inner::Shown;", script)
        self.assertIn("      *?outer::inner::decode?*;", script)
        self.assertTrue(script.rstrip().endswith("local:\n    *;\n};"))
        self.assertNotIn('"', script.split('extern "C++"', 1)[1])


if __name__ == "__main__":
    unittest.main()
