#include "vectors.h"

#include <fstream>
#include <stdexcept>

namespace zt::gost::testing {

namespace {

std::string Trim(const std::string &text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<BYTE> FromHex(const std::string &hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length: " + hex);
    std::vector<BYTE> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<BYTE>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

std::string ToHex(const BYTE *data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::vector<BYTE> Vector::Bytes(const std::string &key) const { return FromHex(At(key)); }

std::vector<BYTE> Vector::Message() const {
    if (Has("Fill")) return std::vector<BYTE>(std::stoul(At("Len")), Bytes("Fill").at(0));
    return Bytes("In");
}

std::vector<Vector> ReadVectors(const std::string &file, const std::string &section) {
    std::ifstream in(std::string(ZT_TEST_VECTORS) + "/" + file);
    if (!in) throw std::runtime_error("cannot open vector file " + file);
    std::vector<Vector> all;
    std::string current;
    Vector pending;
    auto flush = [&] {
        if (!pending.fields.empty() && (section.empty() || pending.section == section)) all.push_back(pending);
        pending = Vector{};
        pending.section = current;
    };
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (!line.empty() && line[0] == '#') continue;
        if (line.empty()) {
            flush();
        } else if (line[0] == '[') {
            flush();
            current = line.substr(1, line.find(']') - 1);
            pending.section = current;
        } else {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            pending.fields[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
        }
    }
    flush();
    return all;
}

}  // namespace zt::gost::testing
