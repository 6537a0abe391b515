#!/usr/bin/env bash
# Configures build/ (Release) and builds the given targets, or everything (application, tests and
# benchmarks) when none is given. Prints each step and how long the build took.
#   bash tools/build.sh                      # everything
#   bash tools/build.sh VantroAccelerator    # the application folder only
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
started=$SECONDS
echo "==> Configuring build/ (Release)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release

if (($#)); then
  echo "==> Building $* with $jobs parallel jobs"
  targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  cmake --build build --parallel "$jobs" "${targets[@]}"
else
  echo "==> Building the application, the tests and the benchmarks with $jobs parallel jobs"
  cmake --build build --parallel "$jobs"
fi
elapsed=$((SECONDS - started))
printf '==> Build done in %dm%02ds\n' $((elapsed / 60)) $((elapsed % 60))
