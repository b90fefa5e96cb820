// What every harness that reaches the engine's provider shares.
#pragma once

namespace fuzz_support {

// Stops the fuzzer at start-up unless the engine's provider opens through the CryptoAPI: a harness whose
// provider is missing still runs, but every input then ends at the first call that needs a key or a hash.
// Called from LLVMFuzzerInitialize, after the harness has chosen its working tree.
void RequireProvider();

}  // namespace fuzz_support
