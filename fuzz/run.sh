#!/usr/bin/env bash
# Builds the fuzz targets (clang, build-fuzz/) and runs each for a fixed time on a temporary
# copy of its seed corpus, so the repository is not changed. Fails when a target finds a crash,
# a leak, a hang or a UBSan report; its input is then kept in the results folder.
#   bash fuzz/run.sh [--seconds S] [--parallel N] [--out DIR] [--keep-corpus] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=20 PARALLEL=1 OUT='' TARGETS=() KEEP=0
while (($#)); do
  case $1 in
    --seconds) SECONDS_EACH=$2; shift ;;
    --parallel) PARALLEL=$2; shift ;;
    --out) OUT=$2; shift ;;
    --keep-corpus) KEEP=1 ;;
    *) TARGETS+=("$1") ;;
  esac
  shift
done
((${#TARGETS[@]})) || mapfile -t TARGETS < <(ls fuzz/corpus)
OUT=$(realpath -m "${OUT:-${TMPDIR:-/tmp}/vantro-fuzz/$(date +%Y%m%d-%H%M%S)}")
mkdir -p "$OUT"

if [[ ! -f build-fuzz/CMakeCache.txt ]]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLUMORA_FUZZ=ON -DLUMORA_BUILD_TESTS=OFF >"$OUT/configure.log"
fi
started=$SECONDS
cmake --build build-fuzz --parallel "$(nproc)" --target lumora_fuzz >"$OUT/build.log" ||
  { tail -50 "$OUT/build.log"; exit 1; }
echo "    fuzz targets built in $((SECONDS - started)) s"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
run_one() {
  local name=$1 corpus
  corpus=$(mktemp -d "${TMPDIR:-/tmp}/vantro-corpus.XXXXXX")
  cp -a "fuzz/corpus/$name/." "$corpus/"
  local rc=0
  (cd "$OUT" && "$OLDPWD/build-fuzz/fuzz/${name}_fuzz" -max_total_time="$SECONDS_EACH" \
    -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$OUT/$name-" \
    "$corpus" >"$OUT/$name.log" 2>&1) || rc=$?
  if ((KEEP)); then mkdir -p "$OUT/corpus/$name" && cp -a "$corpus/." "$OUT/corpus/$name/"; fi
  rm -rf "$corpus"
  local runs cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$OUT/$name.log" | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$OUT/$name.log" | tail -1 | cut -d' ' -f2 || true)
  if ((rc == 0)); then
    printf '    %-20s ok      %10s runs  cov %s\n' "$name" "${runs:-?}" "${cov:-?}"
  else
    printf '    %-20s FAILED  (exit %d; log %s)\n' "$name" "$rc" "$OUT/$name.log"
    grep -E 'ERROR|SUMMARY|runtime error|property failed|Test unit written' "$OUT/$name.log" |
      head -8 | sed 's/^/      /'
    return 1
  fi
}

status=0 running=0
for name in "${TARGETS[@]}"; do
  if ((running >= PARALLEL)); then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
echo "    logs in $OUT"
exit "$status"
