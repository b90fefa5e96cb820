// The object model's test support.
#include "pki_testing.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace pki_testing {

Korvel::CBlob Bytes(std::initializer_list<unsigned char> bytes) {
    return Korvel::CBlob(bytes.begin(), static_cast<unsigned long>(bytes.size()));
}

Korvel::CBlob FromHex(const char *hex) {
    Korvel::CBlob blob;
    blob.readFromHexString(hex);
    return Korvel::CBlob(blob.pbData(), blob.cbData());
}

std::string Hex(const Korvel::CBlob &blob) { return blob.writeToHexString(0).c_str(); }

std::string Run(const std::string &command, int &status) {
    status = -1;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int raw = pclose(pipe);
    status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

bool PeerPresent(const char *program) {
    int status = 0;
    Run(std::string("command -v ") + program + " >/dev/null 2>&1", status);
    return status == 0;
}

std::vector<Korvel::CBlob> Elements(const Korvel::CBlob &der) {
    auto header = [&](unsigned long at, unsigned long &length) {
        const unsigned char *p = der.pbData();
        unsigned long size = 2;
        length = p[at + 1];
        if (length & 0x80) {
            const unsigned long octets = length & 0x7F;
            length = 0;
            for (unsigned long i = 0; i < octets; ++i) length = length << 8 | p[at + 2 + i];
            size += octets;
        }
        return size;
    };
    std::vector<Korvel::CBlob> elements;
    unsigned long length = 0;
    unsigned long at = header(0, length);
    const unsigned long end = at + length;
    while (at < end) {
        const unsigned long size = header(at, length) + length;
        elements.emplace_back(der.pbData() + at, size);
        at += size;
    }
    return elements;
}

Korvel::CBlob Vector(const char *path) {
    Korvel::CBlob blob;
    blob.readFromFile((std::string(ZT_PKI_VECTORS) + "/" + path).c_str());
    return Korvel::CBlob(blob.pbData(), blob.cbData());
}

}  // namespace pki_testing
