// https through the engine's retriever as an installed system runs it, for the tests that reach the Vessa test
// service's TLS listeners.
#pragma once

namespace engine_tls {

// Registers the TLS back end for the retriever's https and applies the settings of engine_tls_settings.h (so
// before the process's first provider call). False when a step fails.
bool Use();

}  // namespace engine_tls
