#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh [preset] [jobs]
#   scripts/test.sh             the default (RelWithDebInfo) build in build/
#   scripts/test.sh sanitize    the ASan + UBSan build in build-sanitize/
#   scripts/test.sh tsan        the ThreadSanitizer build in build-tsan/ (by hand, for code shared between threads)
# With a job count the build and the tests run that many at a time; without one the build takes every core
# and the tests the preset's count.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-default}
jobs=${2:-}
if [ -n "$jobs" ] && ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "the job count must be a positive number: $jobs" >&2
  exit 2
fi
# Every independent peer (OpenSSL's GOST engine ...) must load: a broken one fails its tests, never skips them.
export ZT_REQUIRE_PEERS=${ZT_REQUIRE_PEERS:-1}
scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" ${jobs:+--parallel "$jobs"}
ctest --preset "$preset" ${jobs:+--parallel "$jobs"}
