#!/usr/bin/env bash
# HTTP load benchmarks of vaultkeeper-http (expects a Release build: scripts/build.sh release).
#   1. the 404 path: wrk, 2 threads, 64 connections, access log to a file (in-process broker)
#   2. end to end on the local broker: wrk POSTing archive requests at 1, 16 and 64 connections,
#      beside a bare publish-and-confirm loop and the service's producer alone; memory of the
#      service over a 60 s run
# Starts the local broker when none answers (scripts/rabbitmq.sh) and stops it if it did.
# Publishes to archive_queue and purges it before each run: never point it at a broker whose
# queue matters. Environment: BENCH_SECONDS (per wrk run, default 10), BENCH_MEMORY_SECONDS
# (the memory run, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${BENCH_SECONDS:-10}
MEM_SECS=${BENCH_MEMORY_SECONDS:-60}
BIN=build/release/service/app/vaultkeeper-http
OUT=build/bench-run
mkdir -p "$OUT"

service_pid=""
stop_service() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  service_pid=""
}
trap 'stop_service; ./scripts/rabbitmq.sh stop || true' EXIT

start_service() {  # start_service <port> [args...]
  local port=$1
  shift
  mkdir -p "$OUT/config"
  printf '[application]\nport = %s\n[rabbitmq]\nusername = guest\npassword = guest\n' "$port" >"$OUT/config/config.ini"
  "$BIN" --config-dir "$OUT/config" "$@" >"$OUT/access.log" 2>"$OUT/service.err" &
  service_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  echo "bench: the service did not start (see $OUT/service.err)" >&2
  exit 1
}

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

echo "=== HTTP 404 path (wrk, 2 threads, 64 connections, ${SECS}s, access log to a file)"
start_service 18090 --embedded-broker
wrk -t2 -c64 -d"${SECS}s" --latency http://127.0.0.1:18090/x | grep -E 'Requests/sec|Latency|50%|99%'
stop_service

./scripts/rabbitmq.sh start
# Every run starts on an empty queue: a long queue makes the broker page to disk and slows
# whichever run comes later.
purge() { rabbitmqctl purge_queue archive_queue >/dev/null 2>&1 || true; }
purge
echo "=== bare publish-and-confirm loop (${SECS}s)"
build/release/bench/vk_bare_publish "$SECS"
purge
echo "=== the service's producer alone, same loop (${SECS}s)"
VK_BENCH_PRODUCER=1 build/release/bench/vk_bare_publish "$SECS"
start_service 18091
for c in 1 16 64; do
  purge
  echo "=== service end to end: POST /enqueue/archive, $c connections, ${SECS}s"
  wrk -t1 -c"$c" -d"${SECS}s" --latency -s bench/archive_post.lua http://127.0.0.1:18091/enqueue/archive \
    | grep -E 'Requests/sec|Non-2xx|50%|99%' || true
done
purge
echo "=== memory over ${MEM_SECS} s at 16 connections"
before=$(rss_kib "$service_pid")
wrk -t1 -c16 -d"${MEM_SECS}s" -s bench/archive_post.lua http://127.0.0.1:18091/enqueue/archive | grep -E 'Requests/sec'
after=$(rss_kib "$service_pid")
echo "service RSS: ${before} KiB before, ${after} KiB after"
stop_service
purge
