"""Annotation file beside each module (`<module>.annot`): what ASN.1 cannot say about a type's
representation in this engine.

One line per target:   <target> <key>=<value> <key>=<value> ...      (# starts a comment)
  target: `module` (defaults for the whole module), a type (`ECPrivateKey`), or a component path
          (`ECPrivateKey.version`, `Outer.list.*` for a list's element).
"""
from .parser import Asn1Error

KEYS = {
    "int": "integer width: int32, uint32, uint16, big",
    "name": "C name of the type made for this place",
    "string": "bounded OCTET/BIT STRING held inplace or dynamic",
    "capacity": "capacity of a string, or of a list held as an array, held in place; "
                "the objects an object set has room for",
    "list": "SEQUENCE OF / SET OF held as dlist or array",
    "choice": "CHOICE numbering: definition or tag-order",
    "alt": "CHOICE alternative held by pointer or inplace",
    "hold": "pointer: a SEQUENCE/SET component held through a pointer to a value of its own (function codecs); "
            "bare: a component of a list type held as a bare list, without a context reference (class codecs)",
    "default": "DEFAULT held as bit (a presence bit) or compare (plain member)",
    "size": "replaces the SIZE constraint (lo..hi|n, or off)",
    "value": "replaces the value constraint (lo..hi|n, or off)",
    "decode-size": "the SIZE range a decoder accepts where it is wider than what the encoder writes (lo..hi)",
    "maxsize": "takes this value for an upper bound above it or MAX",
    "enum-check": "off: ENUMERATED values are not checked; range: from the lowest to the highest named value; "
                  "lo..hi: that span (values the definition leaves unnamed accepted too)",
    "segments": "join: (OCTET STRING) the BER constructed form is read too and its segments joined; it is "
                "written primitive",
    "contained": "untyped: (an OCTET STRING CONTAINING a table's type) octets that do not decode as the type "
                 "stay untyped octets rather than failing the value; the nesting bound and the heap limit still "
                 "fail it",
    "copy": "off: no copy function",
    "count": "signed: the count of a list held as an array is taken as signed by its size checks (a count of "
             "2^31 or more is refused as negative)",
    "null-alt": "fail: (class codecs) a chosen CHOICE alternative held by a null pointer fails to encode with -19 "
                "and copies as null",
    "free": "off: no free function (class codecs); the destructor only releases the context reference; "
            "on a SEQUENCE/SET component: the free function leaves it to the context heap",
    "errpath": "error-parameter text of the constraint checks",
    "additions": "members: (module or SEQUENCE/SET) the components after the extension marker are held and coded "
                 "as ordinary members, the OPTIONAL ones with presence bits; unknown elements still go to the "
                 "extension list",
    "absent": "statuses that mean an untagged optional component is absent (default -3), e.g. -3,-11",
    "distinct-tags": "off: optional SEQUENCE components of one tag are allowed and taken in order",
    "nul": "refuse: a character string held as NUL-terminated text fails to decode (-23) when it holds a zero octet",
    "utf8": "check: (module, type or component) a UTF8String that is not well-formed UTF-8 fails to decode (-26)",
    "checks": "last-first: (on a SEQUENCE) the encoder tests its components' constraints in writing order",
    "open": "empty: an open type under an explicit tag is empty when the tag has length 0 (and written so)",
    "boolean": "octet: (module or component) a BOOLEAN's decoder stores its content octet as it came "
               "(FF stays FF) instead of 1",
    "presence": "noted: (a DEFAULT component compared with its default) it has a presence bit as well, which the "
                "decoder sets when its element is present; the encoder and the copy go by the value",
    "hook": "a named decode hook, recorded for hand-written code",
    "objects": "module: header declaring the object sets that resolve the table constraints (class codecs)",
    "class-header": "(object set) the header that declares the set's class, where another module's class is used "
                    "(the class is declared there and not again)",
    "twin": "module: the name of the function codecs' files (and header guard) where a function-codec module "
            "already has the module's stem: the twin of a class module, which would shadow that module's header",
}


class Entry(dict):
    pass


class Annotations:
    def __init__(self, entries=None, origin=""):
        self.entries = entries or {}
        self.origin = origin
        self.used = set()

    @staticmethod
    def empty():
        return Annotations()

    @staticmethod
    def load(path):
        entries = {}
        with open(path, encoding="utf-8") as f:
            for lineno, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                target, *pairs = line.split()
                entry = entries.setdefault(target, Entry())
                for p in pairs:
                    key, _, value = p.partition("=")
                    if key not in KEYS and not key.startswith("hook"):
                        raise Asn1Error(f"{path}:{lineno}: unknown annotation {key!r}")
                    entry[key] = value or "on"
        return Annotations(entries, path)

    def get(self, target) -> Entry:
        self.used.add(target)
        return self.entries.get(target, Entry())

    def unused(self):
        return [t for t in self.entries if t not in self.used]
