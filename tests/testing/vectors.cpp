// Reading the test-vector files.
#include "vectors.h"

#include <fstream>
#include <stdexcept>
#include <utility>

namespace zt::testing {
namespace {

std::string Trim(const std::string &s) {
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Fill = xx with Len = n stands for n copies of byte xx.
void ExpandFill(Vector &v) {
    if (!v.Has("Fill")) return;
    // Million-byte messages are common: one allocation, and no lookup per byte.
    const std::string fill = v.Text("Fill");
    const int count = std::stoi(v.Text("Len"));
    std::string in;
    in.reserve(fill.size() * static_cast<size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) in.append(fill);
    v.fields["In"] = std::move(in);
}

}  // namespace

const std::string &Vector::Text(const std::string &key) const {
    const auto found = fields.find(key);
    if (found == fields.end()) throw std::out_of_range("no field " + key + " in a vector of [" + section + "]");
    return found->second;
}

std::vector<Vector> ReadVectors(const std::string &file) {
    std::ifstream in(std::string(ZT_TEST_VECTORS) + "/" + file);
    if (!in) throw std::runtime_error("no vector file " + file);
    std::vector<Vector> out;
    Vector current;
    auto end = [&] {
        if (!current.fields.empty()) {
            ExpandFill(current);
            out.push_back(current);
        }
        current.fields.clear();
    };
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty()) {
            end();
        } else if (line[0] == '#') {
            continue;
        } else if (line[0] == '[') {
            end();
            current.section = line.substr(1, line.find(']') - 1);
        } else if (const size_t eq = line.find('='); eq != std::string::npos) {
            current.fields[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
        }
    }
    end();
    return out;
}

std::vector<Vector> VectorsOf(const std::string &file, const std::string &section) {
    std::vector<Vector> out;
    for (Vector &v : ReadVectors(file))
        if (v.section == section) out.push_back(std::move(v));
    return out;
}

}  // namespace zt::testing
