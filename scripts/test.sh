#!/usr/bin/env bash
# Installs what is missing, starts the broker the tests need, builds and runs every test:
#   1. all tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   2. all tests again under ThreadSanitizer (the engine's and the service's threads)
#   3. each fuzzer for a bounded time (when clang is available)
# Stops the broker afterwards if it started it. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
export JOBS=${JOBS:-$(nproc)}

./scripts/setup.sh

cleanup() { ./scripts/rabbitmq.sh stop || true; }
trap cleanup EXIT
./scripts/rabbitmq.sh start

status=0
step() {
  echo "=== $*" >&2
  if ! "$@"; then
    echo "=== FAILED: $*" >&2
    status=1
  fi
}

run_ctest() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 300 "$@"
}

step ./scripts/build.sh asan
step run_ctest build/asan
step ./scripts/build.sh tsan
step run_ctest build/tsan
if [ -x scripts/fuzz.sh ]; then
  step ./scripts/fuzz.sh
fi

if [ "$status" -ne 0 ]; then
  echo "test.sh: FAILED" >&2
else
  echo "test.sh: all passed" >&2
fi
exit "$status"
