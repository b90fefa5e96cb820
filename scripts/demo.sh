#!/usr/bin/env bash
# Installs, builds and runs the examples of what the libraries do.
# The engine's working tree goes below build/demo unless ZENTARO_BASE_DIR names another base folder.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target examples
export ZENTARO_BASE_DIR="${ZENTARO_BASE_DIR:-$PWD/build/demo}"
for example in build/examples/*; do
  [ -x "$example" ] && [ -f "$example" ] || continue
  echo "== $(basename "$example")"
  "$example"
done
