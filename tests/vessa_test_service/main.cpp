// The loopback Vessa test service: a program of its own, linking none of the project's libraries, so that
// its checks are independent of the code under test. It listens on 127.0.0.1 at a port the kernel chooses,
// prints "READY <port>", serves each connection on a thread of its own and takes one JSON command per line
// on its standard input, answering one JSON line on its standard output. It ends when its standard input
// ends or its parent dies.
//
//   vessa_test_service <parent pid>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <json/json.h>

#include "json_lines.h"
#include "service.h"

namespace {

int Listen(uint16_t *port) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

void Accept(int listener, vessa_service::Service *service) {
    for (;;) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
            std::_Exit(3);
        }
        std::thread([service, connection] { service->Serve(connection); }).detach();
    }
}

}  // namespace

int main(int argc, char **argv) {
    // The test process may end without stopping the service: its death ends the service too.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (argc > 1 && getppid() != static_cast<pid_t>(std::atol(argv[1]))) return 2;
    signal(SIGPIPE, SIG_IGN);

    uint16_t port = 0;
    int listener = Listen(&port);
    if (listener < 0) {
        std::perror("vessa_test_service: listen");
        return 1;
    }
    static vessa_service::Service service(port);
    std::thread(Accept, listener, &service).detach();
    std::cout << "READY " << port << std::endl;

    zt::testing::ServeJsonLines([](const Json::Value &command) { return service.Control(command); });
    // Connections still being served end with the process.
    std::_Exit(0);
}
