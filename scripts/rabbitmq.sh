#!/usr/bin/env bash
# Runs a local broker for the tests and for running the service by hand.
#   scripts/rabbitmq.sh start    start one unless something already answers on 127.0.0.1:5672
#   scripts/rabbitmq.sh stop     stop the broker, but only when `start` launched it
#   scripts/rabbitmq.sh status   say whether the port answers and who started the broker
# Installs nothing (scripts/setup.sh does). Needs root, or the rabbitmq user, to launch the node.
# Environment: VK_RABBITMQ_WAIT (seconds to wait for start-up, default 90).
set -euo pipefail

HOST=127.0.0.1
PORT=5672
MARKER=${VK_RABBITMQ_MARKER:-/tmp/vaultkeeper-rabbitmq.started}
WAIT=${VK_RABBITMQ_WAIT:-90}
# A dedicated account for the tests, so tests that lock it out never disturb the guest account.
TEST_USER=vktest
TEST_PASSWORD=vktest

log() { echo "rabbitmq.sh: $*" >&2; }

port_answers() { (exec 3<>"/dev/tcp/$HOST/$PORT") 2>/dev/null; }

ctl() {
  if command -v rabbitmqctl >/dev/null; then
    timeout 60 rabbitmqctl "$@"
  else
    timeout 60 /usr/lib/rabbitmq/bin/rabbitmqctl "$@"
  fi
}

launch() {
  if [ "$(id -u)" -ne 0 ] && [ "$(id -un)" != rabbitmq ]; then
    log "must run as root (or as the rabbitmq user) to start the broker"
    exit 1
  fi
  if command -v rabbitmq-server >/dev/null; then
    rabbitmq-server -detached
  elif [ -x /usr/lib/rabbitmq/bin/rabbitmq-server ]; then
    su rabbitmq -s /bin/sh -c "/usr/lib/rabbitmq/bin/rabbitmq-server -detached"
  else
    log "rabbitmq-server is not installed; run scripts/setup.sh first"
    exit 1
  fi
}

wait_for_port() {
  local deadline=$((SECONDS + WAIT))
  until port_answers; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      log "the broker did not open $HOST:$PORT within ${WAIT}s (see /var/log/rabbitmq/)"
      exit 1
    fi
    sleep 1
  done
  if ! ctl await_startup --timeout "$WAIT" >/dev/null; then
    log "the broker opened its port but did not finish starting within ${WAIT}s"
    exit 1
  fi
}

ensure_test_user() {
  if ! ctl list_users --silent 2>/dev/null | awk '{print $1}' | grep -qx "$TEST_USER"; then
    ctl add_user "$TEST_USER" "$TEST_PASSWORD" >/dev/null
  fi
  ctl set_permissions -p / "$TEST_USER" ".*" ".*" ".*" >/dev/null
}

start() {
  if port_answers; then
    log "a broker already answers on $HOST:$PORT"
  else
    log "starting the broker"
    launch
    date -u +"started %Y-%m-%dT%H:%M:%SZ" >"$MARKER"
    wait_for_port
    log "the broker is up on $HOST:$PORT"
  fi
  # Only a node on this machine can be administered; a remote one keeps its own accounts.
  if ! ensure_test_user 2>/dev/null; then
    log "warning: could not make sure the account $TEST_USER exists"
  fi
}

stop() {
  if [ ! -e "$MARKER" ]; then
    log "not started by this script; leaving it alone"
    return 0
  fi
  log "stopping the broker"
  ctl stop >/dev/null || log "warning: rabbitmqctl stop failed"
  local deadline=$((SECONDS + WAIT))
  while port_answers; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      log "the broker still answers on $HOST:$PORT after ${WAIT}s"
      exit 1
    fi
    sleep 1
  done
  rm -f "$MARKER"
}

status() {
  if port_answers; then
    echo "running on $HOST:$PORT"
  else
    echo "not running"
  fi
  if [ -e "$MARKER" ]; then echo "started by scripts/rabbitmq.sh"; fi
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *)
    echo "usage: $0 start|stop|status" >&2
    exit 2
    ;;
esac
