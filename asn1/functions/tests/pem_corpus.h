// The certificates of the system's CA bundle (one PEM file each, as Debian's ca-certificates installs
// them), read into DER in the test process itself: the corpus tests of both codec families take them.
#pragma once

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct CorpusCertificate {
    std::string name;
    std::vector<unsigned char> der;
};

inline const char *caCertificatesFolder() { return "/etc/ssl/certs"; }

// The octets of the base64 text; characters outside the alphabet (line breaks) are skipped.
inline std::vector<unsigned char> fromBase64(const std::string &text) {
    std::vector<unsigned char> out;
    unsigned bits = 0, count = 0;
    for (char c : text) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (v < 0) continue;
        bits = bits << 6 | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<unsigned char>(bits >> count));
        }
    }
    return out;
}

// Every CERTIFICATE block of the *.pem files of folder, in file-name order; empty when the folder
// cannot be read.
inline std::vector<CorpusCertificate> loadPemCertificates(const std::string &folder) {
    std::vector<std::string> files;
    if (DIR *dir = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0) files.push_back(name);
        }
        closedir(dir);
    }
    std::sort(files.begin(), files.end());
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    std::vector<CorpusCertificate> out;
    for (const std::string &name : files) {
        std::ifstream in(folder + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        const std::string pem = text.str();
        for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
            size_t stop = pem.find(end, at);
            if (stop == std::string::npos) break;
            at += begin.size();
            out.push_back({name, fromBase64(pem.substr(at, stop - at))});
            at = stop + end.size();
        }
    }
    return out;
}
