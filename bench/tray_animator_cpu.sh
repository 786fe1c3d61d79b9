#!/usr/bin/env bash
# Measures the tray animator's CPU while spinning. Needs a built tree: BUILD (default build).
# Usage: bench/tray_animator_cpu.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
g++ -std=c++23 -O2 -Isrc bench/tray_animator_cpu.cpp "$build/libharborkeep_core.a" \
  -lfmt -lcrypto -pthread -o "$out/tray_animator_cpu"
"$out/tray_animator_cpu" "${1:-20}"
