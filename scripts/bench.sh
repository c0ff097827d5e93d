#!/usr/bin/env bash
# Builds Release and runs every benchmark:
#   1. the Google Benchmark micro-benchmarks (build/release/bench/*_bench)
#   2. bench/http_load.sh: HTTP load on the 404 path, and the service end to end on the local
#      broker beside a bare publish-and-confirm loop (see that script; it purges archive_queue)
# Environment: BENCH_SECONDS (per wrk run, default 10), BENCH_SKIP_MICRO=1 to skip step 1.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh release
if [ "${BENCH_SKIP_MICRO:-0}" != 1 ]; then
  for b in build/release/bench/*_bench; do
    echo "=== $b"
    "$b" --benchmark_min_time=0.5 2>/dev/null
  done
fi

exec bench/http_load.sh
