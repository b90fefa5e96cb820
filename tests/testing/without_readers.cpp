// Linked into every test executable: what readers the machine has is no business of a test. Before anything runs,
// pcsc-lite (which reads the variable once per process, at the first PC/SC call) is pointed at a socket that does
// not exist, so that the engine finds no PC/SC service, as on a machine without readers, whatever pcscd the machine
// runs and whatever its readers hold; the processes a test starts inherit that. A test that needs readers runs a
// private pcscd (pcscd_fixture.h), whose socket then replaces this one in the test and its children.
#include <cstdlib>
#include <string>

namespace {

[[maybe_unused]] const bool kWithoutTheMachinesReaders = [] {
    // A process started by a test over its private pcscd keeps that pcscd (the folder PcscSocketFolder makes).
    const char *inherited = std::getenv("PCSCLITE_CSOCK_NAME");
    if (inherited != nullptr && std::string(inherited).rfind("/tmp/zt-pcscd-", 0) == 0) return false;
    return setenv("PCSCLITE_CSOCK_NAME", ZT_NO_PCSC_SERVICE, 1) == 0;
}();

}  // namespace
