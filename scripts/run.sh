#!/usr/bin/env bash
# Installs what is missing, builds the service, makes sure a broker runs, and starts
# vaultkeeper-http in the foreground.
#   scripts/run.sh                    against a local broker (started when none answers)
#   scripts/run.sh --embedded-broker  with the in-process broker: nothing else to run
# Environment: VK_CONFIG_DIR  use this configuration directory instead of writing one
#              VK_PORT        HTTP port of the written configuration (default 8080)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
VK_TARGETS=vaultkeeper-http ./scripts/build.sh release

embedded=0
for arg in "$@"; do [ "$arg" = "--embedded-broker" ] && embedded=1; done

config_dir=${VK_CONFIG_DIR:-}
if [ -z "$config_dir" ]; then
  config_dir=build/run
  mkdir -p "$config_dir"
  cat >"$config_dir/config.ini" <<CONF
; Written by scripts/run.sh; see config.example.ini for every key.
[application]
port = ${VK_PORT:-8080}

[rabbitmq]
host = 127.0.0.1
port = 5672
username = guest
password = guest
reconnectinterval = 5s
CONF
  echo "run.sh: configuration written to $config_dir/config.ini" >&2
fi

if [ "$embedded" = 0 ]; then
  ./scripts/rabbitmq.sh start
fi

exec build/release/service/app/vaultkeeper-http --config-dir "$config_dir" "$@"
