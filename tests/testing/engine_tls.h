// https through the engine's retriever as an installed system runs it, for the tests that reach the Vessa test
// service's TLS listeners.
#pragma once

namespace engine_tls {

// Registers the TLS back end for the retriever's https, switches the GR 34.12 suites on (the provider reads the
// switch when it starts, so only a call before the process's first provider call brings them), turns revocation
// checking off (the test chains name no revocation source) and makes the user's Root store, which an installed
// system has: without its file the chain engine reads no Root at all, not even the machine's, where the
// certificates manager puts the service's roots. False when a step fails.
bool Use();

}  // namespace engine_tls
