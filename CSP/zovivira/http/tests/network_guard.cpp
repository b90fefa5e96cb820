// The network guard of the HTTP tests: they reach only servers they start on loopback. No proxy comes
// from the environment, and the process's name service knows the loopback names alone: every other name
// fails as unknown here, so that no test sends a name query off this machine.
#include <dlfcn.h>
#include <netdb.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

bool IsLoopbackName(const char *name) {
    return strcasecmp(name, "localhost") == 0 || strcasecmp(name, "127.0.0.1") == 0 || strcmp(name, "::1") == 0;
}

const bool kNoEnvironmentProxy = [] {
    for (const char *name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        unsetenv(name);
    }
    return true;
}();

}  // namespace

// Takes the place of the C library's resolver for this executable and the libraries it loads (libcurl's
// resolver threads included).
extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **result) {
    using Resolver = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    static const Resolver next = reinterpret_cast<Resolver>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node != nullptr && !IsLoopbackName(node)) return EAI_NONAME;
    return next(node, service, hints, result);
}
