#!/usr/bin/env bash
# Measures what a clean CI-like build costs: the default preset on a fresh clone of one commit,
# built with 2 jobs and no compiler cache. Prints the wall and CPU time of the configure and build
# steps, the compile time by area, and the slowest steps.
#
#   scripts/build-cost.sh [revision] [jobs]     (defaults: HEAD, 2)
#
# Only committed code is measured. ZT_BUILD_COST_DIR chooses where the clone goes (default: a new
# temporary folder, removed afterwards unless ZT_BUILD_COST_KEEP=1).
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD

revision=$(git rev-parse --verify "${1:-HEAD}^{commit}")
jobs=${2:-2}
keep=${ZT_BUILD_COST_KEEP:-0}
if [ -n "${ZT_BUILD_COST_DIR:-}" ]; then
  work=$ZT_BUILD_COST_DIR
  [ ! -e "$work" ] || { echo "build-cost: $work exists; give a new folder" >&2; exit 2; }
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/zt-build-cost.XXXXXX")
fi
[ "$keep" = 1 ] || trap 'rm -rf "$work"' EXIT

# No compiler cache of any kind: a cache hit would measure nothing.
export CCACHE_DISABLE=1
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER

git clone -q --no-checkout "$here" "$work/src"
git -C "$work/src" -c advice.detachedHead=false checkout -q "$revision"
cd "$work/src"

# Seconds of wall, user and system time of one command (its children included).
measure() {
  local label=$1 times wall user sys TIMEFORMAT='%R %U %S'
  shift
  if ! times=$( { time "$@" >"$work/$label.log" 2>&1; } 2>&1 ); then
    tail -n 40 "$work/$label.log" >&2
    echo "build-cost: $label failed (log: $work/$label.log)" >&2
    trap - EXIT
    exit 1
  fi
  read -r wall user sys <<<"$times"
  printf '%-10s wall %8.1f s   cpu %8.1f s (user %.1f, sys %.1f)\n' "$label" "$wall" \
    "$(awk "BEGIN { print $user + $sys }")" "$user" "$sys"
}

echo "Commit $(git rev-parse --short HEAD), $jobs jobs, $(nproc) cores on the machine, load $(cut -d' ' -f1-3 /proc/loadavg)"
measure configure cmake --preset default -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=
measure build cmake --build build -j "$jobs"
echo "Load after the build: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$here/scripts/build_cost_report.py" build/.ninja_log
