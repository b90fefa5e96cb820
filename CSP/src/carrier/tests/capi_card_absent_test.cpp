// What an application meets when the card it names is not there, through CryptAcquireContext behind a private
// pcscd: a reader without a card, a reader pcscd does not have, and no pcscd at all. Each keeps its code (an empty
// reader holds no key set, an unknown reader no carrier), and the trace log, switched on for the provider and the
// PC/SC modules, names the cause.
#include <fcntl.h>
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

enum class AbsentReader { Empty, Unknown, Stopped };

struct AbsentRow {
    const char *name;
    AbsentReader reader;
    DWORD flags;
    DWORD code;
    const char *traced;  // a piece of the trace line that names the cause
};
const AbsentRow kAbsentRows[] = {
    {"empty reader, open", AbsentReader::Empty, CRYPT_SILENT, NTE_BAD_KEYSET, "No card in the reader"},
    {"empty reader, new", AbsentReader::Empty, CRYPT_NEWKEYSET | CRYPT_SILENT, NTE_BAD_KEYSET,
     "No card in the reader"},
    {"unknown reader, open", AbsentReader::Unknown, CRYPT_SILENT, NTE_KEYSET_ENTRY_BAD, "no reader matches the name"},
    {"no pcscd, open", AbsentReader::Stopped, CRYPT_SILENT, NTE_KEYSET_ENTRY_BAD, "No PC/SC service"},
    {"no pcscd, new", AbsentReader::Stopped, CRYPT_NEWKEYSET | CRYPT_SILENT, NTE_KEYSET_ENTRY_BAD,
     "No PC/SC service"},
};

std::string AbsentStem(size_t row) { return std::string(std::getenv("ZENTARO_BASE_DIR")) + "/absent-" + std::to_string(row); }

// The child: "ROW|READER". Its standard output, where the trace's error lines go, is kept in STEM.trace, and the
// code of the open in STEM.code.
void AbsentStep(const std::string &phase) {
    const size_t bar = phase.find('|');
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
    const std::string container = "\\\\.\\" + phase.substr(bar + 1) + "\\absent";
    HCRYPTPROV provider = 0;
    const DWORD code = CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256,
                                            kAbsentRows[row].flags)
                           ? 0
                           : GetLastError();
    if (provider != 0) CryptReleaseContext(provider, 0);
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
        if (r.reader == AbsentReader::Stopped && fixture.pcscdPid() > 0) fixture.stopPcscd();
        const std::string reader = r.reader == AbsentReader::Empty     ? fixture.readerName(1)
                                   : r.reader == AbsentReader::Unknown ? std::string("No Such Reader 00 00")
                                                                       : fixture.readerName(0);
        capi_phases::Run(tree.path(), kAbsentPhase, (std::to_string(row) + "|" + reader).c_str());
        const std::string stem = tree.path() + "/absent-" + std::to_string(row);
        EXPECT_EQ(AbsentRead(stem + ".code"), std::to_string(r.code));
        const std::string traced = AbsentRead(stem + ".trace");
        EXPECT_NE(traced.find(r.traced), std::string::npos) << traced;
    }
}

}  // namespace
