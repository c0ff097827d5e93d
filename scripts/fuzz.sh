#!/usr/bin/env bash
# Builds the libFuzzer targets (the clang flavour, build/fuzz) and runs each one for a bounded
# time over a scratch copy of its seed corpus in fuzz/corpus/<target>/.
#   FUZZ_SECONDS  seconds per target (default 30)
#   FUZZ_TARGETS  space-separated subset of targets to run (default: every seeded target)
# Exits non-zero when a target finds a crash (the input is kept in build/fuzz/artifacts/<target>/)
# or is missing. Without clang it only says so and exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "fuzz: clang not found, skipping the fuzz targets"
  exit 0
fi
seconds=${FUZZ_SECONDS:-30}
scripts/build.sh fuzz "$@"

targets=${FUZZ_TARGETS:-$(for d in fuzz/corpus/*/; do basename "$d"; done)}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=()
for target in $targets; do
  binary=$(find build/fuzz -type f -name "$target" -perm -u+x | head -n 1)
  if [[ -z "$binary" ]]; then
    echo "fuzz: no binary for $target" >&2
    failed+=("$target")
    continue
  fi
  artifacts=build/fuzz/artifacts/$target
  mkdir -p "$artifacts" "$scratch/$target"
  cp -r "fuzz/corpus/$target/." "$scratch/$target/"
  echo "fuzz: $target for ${seconds}s"
  if ! "$binary" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$scratch/$target" >"$scratch/$target.log" 2>&1; then
    tail -n 40 "$scratch/$target.log" >&2
    failed+=("$target")
    continue
  fi
  grep -E "^(Done|stat::number_of_executed_units|stat::peak_rss_mb)" "$scratch/$target.log" |
    sed "s/^/  /"
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets ran clean"
