// What an application meets when the card it names is not there, through CryptAcquireContext behind a private
// pcscd: a reader without a card, a reader pcscd does not have, no pcscd at all; and a signature with a key on the
// token once pcscd stopped under the open context. Each keeps its code (an empty reader holds no key set, an
// unknown reader no carrier, the signature no key it can use), and the trace log, switched on for the provider and
// the PC/SC modules, names the cause.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <support/registry.h>
#include <support/trace.h>

#include "capi_phases.h"
#include "pcscd_fixture.h"
#include "zovivira/capi.h"

namespace {

constexpr char kAbsentPhase[] = "ZT_CARD_ABSENT_PHASE";
constexpr char kAbsentReader[] = "AbsentCards";
constexpr char kAbsentCard[] = "token";
constexpr char kAbsentPin[] = "80615297";
constexpr long kAbsentFunctionalOnly = 0x6;

enum class AbsentReader { Empty, Unknown, StoppedUnderOpen, Stopped };

struct AbsentRow {
    const char *name;
    AbsentReader reader;
    DWORD flags;
    DWORD code;
    const char *traced;  // a piece of the trace line that names the cause
};
const AbsentRow kAbsentRows[] = {
    {"empty reader, open", AbsentReader::Empty, CRYPT_SILENT, NTE_BAD_KEYSET, "No card in the reader"},
    {"empty reader, new", AbsentReader::Empty, CRYPT_NEWKEYSET | CRYPT_SILENT, NTE_BAD_KEYSET, "No card in the reader"},
    // Not silent, the choice is the user's, in the reader-selection window this platform does not have; the open
    // ends with the code of a name that no carrier answers.
    {"empty reader, open, not silent", AbsentReader::Empty, 0, NTE_KEYSET_ENTRY_BAD, "No card in the reader"},
    {"unknown reader, open", AbsentReader::Unknown, CRYPT_SILENT, NTE_KEYSET_ENTRY_BAD, "no reader matches the name"},
    // A key made and used on the card, pcscd stopped, the key used again through the same context: the signature's
    // code.
    {"pcscd stopped under an open context", AbsentReader::StoppedUnderOpen, 0, NTE_NO_KEY, "No PC/SC service"},
    {"no pcscd, open", AbsentReader::Stopped, CRYPT_SILENT, NTE_KEYSET_ENTRY_BAD, "No PC/SC service"},
    {"no pcscd, new", AbsentReader::Stopped, CRYPT_NEWKEYSET | CRYPT_SILENT, NTE_KEYSET_ENTRY_BAD, "No PC/SC service"},
};

// A signature of a few bytes with the context's signature key: 0, or the code of the step that failed.
DWORD AbsentSign(HCRYPTPROV provider) {
    static const BYTE kData[] = {1, 2, 3};
    HCRYPTHASH hash = 0;
    BYTE signature[128];
    DWORD length = sizeof signature;
    const bool signed_ = CryptCreateHash(provider, CALG_GR3411_2012_256, 0, 0, &hash) &&
                         CryptHashData(hash, kData, sizeof kData, 0) &&
                         CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature, &length);
    const DWORD code = signed_ ? 0 : GetLastError();
    if (hash != 0) CryptDestroyHash(hash);
    return code;
}

// A key on the card in the reader, used once; then pcscd (its pid and socket in `stack`) is stopped under the open
// context and the key used again: that code.
DWORD AbsentUnderOpen(const std::string &container, const std::string &stack) {
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    // The token's ECP applet, where the key stays and signs on the token: the installation enables functional
    // carriers only, so the new container is not made silently (the carrier layer would stop at the file
    // applet).
    EXPECT_EQ(support_registry_put_long("\\config\\parameters\\EnabledCarrierTypes", kAbsentFunctionalOnly), 0u);
    EXPECT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET))
        << std::hex << GetLastError();
    EXPECT_TRUE(CryptSetProvParam(provider, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>(kAbsentPin), 0))
        << std::hex << GetLastError();
    EXPECT_TRUE(CryptGenKey(provider, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
    if (key != 0) CryptDestroyKey(key);
    EXPECT_EQ(AbsentSign(provider), 0u);
    const size_t bar = stack.find('|');
    kill(static_cast<pid_t>(std::stol(stack.substr(0, bar))), SIGTERM);
    // pcscd removes its socket as it ends.
    const std::string socket = stack.substr(bar + 1);
    for (int waited = 0; waited < 2000 && access(socket.c_str(), F_OK) == 0; ++waited) usleep(5000);
    const DWORD code = AbsentSign(provider);
    CryptReleaseContext(provider, 0);
    return code;
}

std::string AbsentStem(size_t row) {
    return std::string(std::getenv("ZENTARO_BASE_DIR")) + "/absent-" + std::to_string(row);
}

// The child: "ROW|READER[|PCSCD PID|SOCKET]". Its standard output, where the trace's error lines go, is kept in STEM.trace, and the
// code of the open in STEM.code.
void AbsentStep(const std::string &phase) {
    const size_t bar = phase.find('|'), second = phase.find('|', bar + 1);
    const size_t row = std::stoul(phase.substr(0, bar));
    const std::string stem = AbsentStem(row);
    const int trace = open((stem + ".trace").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(trace, 0);
    std::fflush(stdout);
    dup2(trace, 1);
    close(trace);
    // The standard-output sink of both modules at the error level; read once, at their first line.
    const long errorsToOutput = SUPPORT_DB_ALL_SINKS(DB_ERROR) & 0x3F000;
    ASSERT_EQ(support_registry_put_long("\\config\\debug\\pcsc", errorsToOutput), 0u);
    ASSERT_EQ(support_registry_put_long("\\config\\debug\\kvcsp", errorsToOutput), 0u);
    const std::string container = "\\\\.\\" + phase.substr(bar + 1, second - bar - 1) + "\\absent";
    DWORD code = 0;
    if (kAbsentRows[row].reader == AbsentReader::StoppedUnderOpen) {
        code = AbsentUnderOpen(container, phase.substr(second + 1));
    } else {
        HCRYPTPROV provider = 0;
        code = CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256, kAbsentRows[row].flags)
                   ? 0
                   : GetLastError();
        if (provider != 0) CryptReleaseContext(provider, 0);
    }
    std::fflush(stdout);
    std::ofstream(stem + ".code") << code;
}

std::string AbsentRead(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CardAbsent, EachCauseKeepsItsCodeAndIsNamedInTheTrace) {
    if (const std::string phase = capi_phases::Current(kAbsentPhase); !phase.empty()) {
        AbsentStep(phase);
        std::fflush(nullptr);
        std::exit(testing::Test::HasFailure() ? 1 : 0);
    }
    ZT_REQUIRE_PCSC_STACK();
    const capi_phases::Tree tree("zt-card-absent");
    ASSERT_FALSE(tree.path().empty());
    zt::testing::PcscSocketFolder();
    // A Rutoken ECP, which the delivered configuration registers, in the first slot; the second is empty.
    zt::testing::PcscdFixture fixture({{kAbsentCard, zt::testing::kAtrT1, "rutoken"}}, kAbsentReader,
                                      {kAbsentCard, ""});
    ASSERT_TRUE(fixture.ok());
    // The rows in order: those that need pcscd first.
    for (size_t row = 0; row < std::size(kAbsentRows); ++row) {
        const AbsentRow &r = kAbsentRows[row];
        SCOPED_TRACE(r.name);
        std::string phase = std::to_string(row) + "|" +
                            (r.reader == AbsentReader::Empty     ? fixture.readerName(1)
                             : r.reader == AbsentReader::Unknown ? std::string("No Such Reader 00 00")
                                                                 : fixture.readerName(0));
        if (r.reader == AbsentReader::StoppedUnderOpen)
            phase += "|" + std::to_string(fixture.pcscdPid()) + "|" + fixture.folder() + "/pcscd.comm";
        capi_phases::Run(tree.path(), kAbsentPhase, phase.c_str());
        // The child stopped pcscd; the fixture reaps it.
        if (r.reader == AbsentReader::StoppedUnderOpen) fixture.stopPcscd();
        const std::string stem = tree.path() + "/absent-" + std::to_string(row);
        EXPECT_EQ(AbsentRead(stem + ".code"), std::to_string(r.code));
        const std::string traced = AbsentRead(stem + ".trace");
        EXPECT_NE(traced.find(r.traced), std::string::npos) << traced;
    }
}

}  // namespace
