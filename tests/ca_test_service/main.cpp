// The loopback CA test service: a program of its own, linking none of the project's libraries, so that its
// checks are independent of the code under test. It makes its CA hierarchy, listens on 127.0.0.1 at a port the
// kernel chooses, prints "READY <port>" and takes one JSON command per line on its standard input, answering one
// JSON line on its standard output. SIGTERM, its parent's death or the end of its standard input end it.
//
//   ca_test_service <parent pid>      (OPENSSL_CONF names a configuration that loads the GOST engine)
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include <json/json.h>

#include "authority.h"
#include "json_lines.h"
#include "service.h"

int main(int argc, char **argv) {
    // The test process may end without stopping the service: its death ends the service too.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (argc > 1 && getppid() != static_cast<pid_t>(std::atol(argv[1]))) return 2;
    signal(SIGPIPE, SIG_IGN);

    static ca_service::Authority authority;
    std::string error;
    if (!authority.Start(&error)) {
        std::cout << "FAILED " << error << std::endl;
        return 1;
    }
    static ca_service::Service service(authority);
    // The server's accept thread started with its base, before the service was whole; it takes the server's
    // lock for every connection, so taking it here once orders the finished service before all of them (the
    // connections come after READY, but through sockets, which no thread checker sees).
    service.Accepted();
    std::cout << "READY " << service.port() << std::endl;

    zt::testing::ServeJsonLines([](const Json::Value &command) { return service.Control(command); });
    // Connections still being served end with the process.
    std::_Exit(0);
}
