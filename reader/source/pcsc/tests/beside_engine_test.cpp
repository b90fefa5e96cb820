// A program that links libzentaro.so and pcsc-lite: the engine exports no SCard* function, so the program's
// PC/SC calls are pcsc-lite's own and answer as pcsc-lite does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <winscard.h>

#include <cstdio>
#include <string>

namespace {

std::string LibraryOf(const char *symbol) {
    void *address = dlsym(RTLD_DEFAULT, symbol);
    Dl_info info{};
    if (!address || !dladdr(address, &info) || !info.dli_fname) return "";
    return info.dli_fname;
}

TEST(PcscBesideTheEngine, PcscLitesOwnCallsAnswerInAProgramThatLinksTheEngine) {
    std::string engine = LibraryOf("support_print_is");
    ASSERT_NE(engine.find("libzentaro.so"), std::string::npos) << engine;
    EXPECT_NE(LibraryOf("SCardEstablishContext").find("libpcsclite"), std::string::npos);

    std::string defined;
    FILE *symbols = popen(("nm -D --defined-only '" + engine + "'").c_str(), "r");
    ASSERT_NE(symbols, nullptr);
    char line[1024];
    while (std::fgets(line, sizeof(line), symbols)) {
        if (std::string(line).find(" SCard") != std::string::npos ||
            std::string(line).find(" g_rgSCard") != std::string::npos) {
            defined += line;
        }
    }
    pclose(symbols);
    EXPECT_EQ(defined, "");

    // No service on a socket nobody serves: pcsc-lite's own answer (the engine never answers this code itself).
    char folder[] = "/tmp/zt-beside-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    setenv("PCSCLITE_CSOCK_NAME", (std::string(folder) + "/pcscd.comm").c_str(), 1);
    SCARDCONTEXT context = 0x1234;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_E_NO_SERVICE);
    rmdir(folder);
}

}  // namespace
