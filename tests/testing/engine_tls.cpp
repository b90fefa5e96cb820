// The set-up of https through the engine's TLS package for tests.
#include "curl_backend.h"

#include "engine_tls.h"
#include "engine_tls_settings.h"

namespace engine_tls {

bool Use() { return zt::ssp::curl::RegisterCurlBackEnd() && Settings(); }

}  // namespace engine_tls
