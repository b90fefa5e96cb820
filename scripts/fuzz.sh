#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and runs the function-codec
# decoders' target for a while. Not part of the tests or CI.
#   scripts/fuzz.sh [seconds]      default 60
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
command -v clang++ >/dev/null || { echo "clang++ is needed to build the fuzz targets" >&2; exit 1; }
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_FUZZ=ON >/dev/null
cmake --build build-fuzz --target asn1fn_fuzz
corpus=build-fuzz/fuzz/corpus-asn1fn
mkdir -p "$corpus"
build-fuzz/fuzz/asn1fn_fuzz -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
  -artifact_prefix=build-fuzz/fuzz/ "$corpus" fuzz/corpus/asn1fn
