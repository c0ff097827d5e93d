#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh release   -> build/release   (optimised, for running and benchmarks; no tests)
#   scripts/build.sh asan      -> build/asan      (ASan + UBSan, all tests)
#   scripts/build.sh tsan      -> build/tsan      (ThreadSanitizer, all tests)
#   scripts/build.sh fuzz      -> build/fuzz      (clang, libFuzzer targets)
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
jobs=${JOBS:-$(nproc)}
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release -DVK_BUILD_BENCH=ON -DVK_BUILD_TESTS=OFF) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=Debug -DVK_SANITIZE=ON) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_TSAN=ON) ;;
  fuzz) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
              -DVK_BUILD_FUZZ=ON -DVK_BUILD_TESTS=OFF -DVK_BUILD_SERVICE=OFF) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" "${gen[@]}" "${args[@]}" "${@:2}" >/dev/null
# VK_TARGETS: build only these targets (space-separated).
cmake --build "build/$flavour" -j "$jobs" ${VK_TARGETS:+--target $VK_TARGETS}
