// Test support for the device layers: a temporary host environment per test process (shared
// with the child processes it starts), and child processes that run a registered body in a
// fresh copy of the test binary.
#pragma once

#include <host/HostEnvironment.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host::testing {

// The environment of this process, set on first call: the folders of the tree named by
// QL_TEST_ROOT, or of a fresh temporary tree (removed when the process that made it ends).
// QL_TEST_BUNDLE names the bundle identifier ("-" for none; "org.quillon.tests" by default),
// QL_TEST_MODEL the hardware model, QL_TEST_SHORT_VERSION the short version.
const HostEnvironment &useTestEnvironment();

// The root of that tree.
std::filesystem::path testRoot();

// A fresh empty folder under the temporary tree.
std::filesystem::path freshFolder(const std::string &name);

using EnvironmentVariables = std::vector<std::pair<std::string, std::string>>;

struct ChildResult {
    int exitCode = -1;
    std::string output;  // what the child wrote to its standard output
};

// Registers a body that a child process can run (see QL_CHILD_BODY).
struct ChildRegistrar {
    ChildRegistrar(const char *name, int (*body)());
};

// Starts the test binary again running body `name` (with this process's QL_TEST_ROOT unless
// `variables` name another) and returns its pid; `output` receives the read end of its stdout.
int startChild(const std::string &name, const EnvironmentVariables &variables, int &output);
ChildResult waitChild(int pid, int output);
ChildResult runChild(const std::string &name, const EnvironmentVariables &variables = {});

// Runs `body` in a forked child (no new program) and gives its exit code.
int runForked(const std::function<int()> &body);

// What a shell command writes to its standard output.
std::string shellOutput(const std::string &command);

// Lower-case hexadecimal text of bytes, and bytes of such text (the shared test support's, under this layer's
// names).
std::string hex(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> fromHex(const std::string &text);

// The bytes a secret holder keeps, to compare with expected values (absent stays absent), and a
// holder of a text's bytes.
std::vector<std::uint8_t> plain(const zt::SecretBytes &secret);
std::optional<std::vector<std::uint8_t>> plain(const std::optional<zt::SecretBytes> &secret);
zt::SecretBytes secret(std::string_view text);

// Watches the heap for a secret while it lives: every block handed back through operator delete is
// searched for `pattern`, and a block that still holds it counts as a sighting, a secret freed unwiped.
// One watch at a time; the pattern itself must not live on the heap.
class FreedMemoryWatch {
public:
    explicit FreedMemoryWatch(std::span<const std::uint8_t> pattern);
    ~FreedMemoryWatch();
    FreedMemoryWatch(const FreedMemoryWatch &) = delete;
    FreedMemoryWatch &operator=(const FreedMemoryWatch &) = delete;

    int sightings() const;
};

}  // namespace host::testing

// Defines a child body: `QL_CHILD_BODY(Name) { ...; return 0; }`.
#define QL_CHILD_BODY(name)                                                    \
    static int name();                                                         \
    static const ::host::testing::ChildRegistrar name##Registrar(#name, name); \
    static int name()
