#!/usr/bin/env bash
# Installs, builds and runs the examples of what the libraries do.
# The engine's working tree goes below build/demo unless ZENTARO_BASE_DIR names another base folder.
set -euo pipefail
cd "$(dirname "$0")/.."
cd "$(pwd -P)"

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target examples
# Canonical, so that what the examples print has no ".." and no doubled slashes.
ZENTARO_BASE_DIR=$(realpath -m "${ZENTARO_BASE_DIR:-$PWD/build/demo}")
export ZENTARO_BASE_DIR
for example in build/examples/*; do
  [ -x "$example" ] && [ -f "$example" ] || continue
  echo "== $(basename "$example")"
  "$example"
done
