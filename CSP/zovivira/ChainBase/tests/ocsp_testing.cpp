// The OCSP tests' fixtures, requests, answers and responder.
#include "ocsp_testing.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include <pki/AlgorithmIdentifier.h>
#include <pki/ocsp/OcspExtensions.h>
#include <pki/ocsp/Request.h>

#include "test_tree.h"

namespace ocsp_testing {

using chain_testing::Cert;
using chain_testing::kEncoding;
using Korvel::CBlob;

Bytes OcspHex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes OcspFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

CBlob OcspBlob(const Bytes &b) { return CBlob(b.data(), static_cast<unsigned long>(b.size())); }

std::string OcspRun(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
        pclose(p);
    }
    return out;
}

OcspFixtures::OcspFixtures() {
    dir = test_tree::fresh_directory("ocsp");
    const std::string command =
        "sh '" + std::string(ZT_CHAIN_VECTORS) + "/make-ocsp-fixtures.sh' '" + dir + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(dir + "/ids.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        OcspId id;
        std::string name, key, serial;
        words >> id.cert >> id.oid >> name >> key >> serial;
        id.nameHash = OcspHex(name);
        id.keyHash = OcspHex(key);
        id.serial = OcspHex(serial);
        ids.push_back(id);
    }
}

Cert OcspFixtures::Load(const std::string &name) const {
    const Bytes der = Der(name);
    return Cert(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
}

const OcspId *OcspFixtures::Find(const std::string &cert, const std::string &oid) const {
    for (const OcspId &id : ids)
        if (id.cert == cert && id.oid == oid) return &id;
    return nullptr;
}

OCSP_CERT_ID OcspFixtures::Api(const std::string &cert, const std::string &oid) const {
    const OcspId *id = Find(cert, oid);
    EXPECT_NE(id, nullptr) << cert << " " << oid;
    OCSP_CERT_ID api{};
    if (id == nullptr) return api;
    api.HashAlgorithm.pszObjId = const_cast<char *>(id->oid.c_str());
    api.IssuerNameHash = {static_cast<DWORD>(id->nameHash.size()), const_cast<BYTE *>(id->nameHash.data())};
    api.IssuerKeyHash = {static_cast<DWORD>(id->keyHash.size()), const_cast<BYTE *>(id->keyHash.data())};
    api.SerialNumber = {static_cast<DWORD>(id->serial.size()), const_cast<BYTE *>(id->serial.data())};
    return api;
}

bool OcspFixtures::HasGost() const { return !Der("gost-responder").empty(); }

const OcspFixtures &Ocsp() {
    static const OcspFixtures made;
    return made;
}

const OcspFixtures &OcspWithChains() {
    static const bool added = [] {
        const std::string command = "sh '" + std::string(ZT_CHAIN_VECTORS) + "/make-ocsp-fixtures.sh' '" + Ocsp().dir +
                                    "' chains >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return true;
    }();
    (void)added;
    return Ocsp();
}

OcspAuthority GostAuthority(const OcspFixtures &f) { return {"gost-ca", "gost-index.txt", f.dir + "/gost.cnf"}; }

Bytes OcspAnswer(const std::string &dir, const std::string &request, const std::string &signer,
                 const std::string &options, const OcspAuthority &authority, const std::string &clock) {
    const std::string out = dir + "/answer.der";
    std::remove(out.c_str());
    const std::string at = clock.empty() ? "" : "faketime -f '" + clock + "' ";
    OcspRun("cd '" + dir + "' && OPENSSL_CONF='" + authority.conf + "' " + at + "openssl ocsp -index " +
            authority.index + " -CA " + authority.ca + ".pem -rsigner " + signer + ".pem -rkey " + signer +
            ".key -reqin '" + request + "' -respout '" + out + "' " + options + " >/dev/null 2>&1");
    return OcspFileBytes(out);
}

OcspAsked OcspAsk(const std::string &dir, const std::string &cert, const Bytes &nonce, const std::string &issuer) {
    using namespace Korvel::PKI::OCSP;
    const Bytes certDer = OcspFileBytes(dir + "/" + cert + ".der"), caDer = OcspFileBytes(dir + "/" + issuer + ".der");
    OcspAsked asked{dir + "/ask-" + cert + "-" + std::to_string(nonce.size()) + ".der",
                    CCertID(Korvel::ASN1::CAlgorithmIdentifierEx("1.3.14.3.2.26"), OcspBlob(certDer), OcspBlob(caDer))};
    CRequestMessage request;
    request.put_requestList({CSingleRequest(CReqCert(asked.id))});
    const Korvel::ASN1::CExtensions extensions{Korvel::ASN1::CExtension(CExtNonce(OcspBlob(nonce)))};
    if (!nonce.empty()) request.put_requestExtensions(&extensions);
    const CBlob body = request.encode();
    std::ofstream(asked.file, std::ios::binary)
        .write(reinterpret_cast<const char *>(body.pbData()), static_cast<std::streamsize>(body.cbData()));
    return asked;
}

FILETIME OcspShifted(long long seconds) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t t = ((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) + seconds * 10000000;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

OcspResponder::OcspResponder(const std::string &dir) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        if (chdir(dir.c_str()) != 0) _exit(127);
        unsetenv("OPENSSL_CONF");  // the test program's own engine configuration is not the responder's
        execlp("openssl", "openssl", "ocsp", "-index", "index.txt", "-port", "0", "-rsigner", "responder.pem", "-rkey",
               "responder.key", "-CA", "ca.pem", "-nmin", "60", nullptr);
        _exit(127);
    }
    close(out[1]);
    // The responder names the port it listens on ("ACCEPT [::]:<port> PID=<pid>") once it listens; what it
    // prints later (a line per request) stays in the pipe, far below its capacity.
    output_ = fdopen(out[0], "r");
    char line[256];
    while (output_ != nullptr && fgets(line, sizeof line, output_) != nullptr) {
        const std::string text(line);
        if (text.compare(0, 7, "ACCEPT ") != 0) continue;
        const size_t colon = text.rfind(':', text.find(' ', 7));
        if (colon != std::string::npos) port_ = std::atoi(text.c_str() + colon + 1);
        break;
    }
}

OcspResponder::~OcspResponder() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ != nullptr) fclose(output_);
}

std::wstring OcspResponder::Url() const {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
    return std::wstring(url.begin(), url.end());
}

}  // namespace ocsp_testing
