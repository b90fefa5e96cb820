#!/usr/bin/env bash
# Installs, builds and runs the examples of what the libraries do.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target examples
for example in build/examples/*; do
  [ -x "$example" ] && [ -f "$example" ] || continue
  echo "== $(basename "$example")"
  "$example"
done
