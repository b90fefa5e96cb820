#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh             the default (RelWithDebInfo) build in build/
#   scripts/test.sh sanitize    the ASan + UBSan build in build-sanitize/
#   scripts/test.sh tsan        the ThreadSanitizer build in build-tsan/ (by hand, for code shared between threads)
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-default}
# Every independent peer (OpenSSL's GOST engine ...) must load: a broken one fails its tests, never skips them.
export ZT_REQUIRE_PEERS=${ZT_REQUIRE_PEERS:-1}
scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
