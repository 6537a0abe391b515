#!/usr/bin/env bash
# Page-load benchmark: a store-like page in headless Chromium, directly from a CDN-like origin
# behind a delay relay, through the accelerator, and through nginx in its place. Runs in private
# network, mount and PID namespaces; every process started here dies with the run. See README.md.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

## usage: sudo [VANTRO_APP_DIR=build/VantroAccelerator] ./run.sh [options]
##   --reps N            browser sessions per mode and RTT (default 3)
##   --rtts LIST         round-trip times in ms, comma-separated (default 0,50,200)
##   --modes LIST        direct,nginx,accelerator (default all; accelerator needs VANTRO_APP_DIR)
##   --scenarios LIST    main,slow-default (default both)
##   --pause-ms MS       pause between the cold and the warm visit (default 2000)
##   --seed N            seed of the page generator (default 1)
##   --out DIR           results folder (default /tmp/page-load-bench/DATE-TIME)
##   --max-seconds S     hard time limit of the whole run (default 1800)
##   --nice N            run everything at this niceness, e.g. -10 on a busy machine (default 0)
##   --smoke             one quick pass: --reps 1 --rtts 0 --pause-ms 200
usage() { sed -n 's/^## \{0,1\}//p' "$0"; exit "${1:-0}"; }

PASS=() OUT='' MAX_SECONDS=1800 NICE=0
while (($#)); do
  case $1 in
    --reps|--rtts|--modes|--scenarios|--pause-ms|--seed) PASS+=("$1" "$2"); shift ;;
    --out)         OUT=$2; shift ;;
    --max-seconds) MAX_SECONDS=$2; shift ;;
    --nice)        NICE=$2; shift ;;
    --smoke)       PASS+=(--reps 1 --rtts 0 --pause-ms 200) ;;
    -h|--help)     usage ;;
    *)             echo "unknown option $1" >&2; usage 2 ;;
  esac
  shift
done

((EUID == 0)) || { echo "run as root (the namespaces need it)" >&2; exit 1; }
for tool in nginx openssl certutil python3 node unshare ip /usr/bin/chromium; do
  command -v $tool >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
if [[ ! -d $HERE/node_modules/playwright-core ]]; then
  (cd "$HERE" && npm ci --no-audit --no-fund --silent)
fi
if [[ -n ${VANTRO_APP_DIR:-} ]]; then
  VANTRO_APP_DIR=$(realpath "$VANTRO_APP_DIR")
  [[ -x $VANTRO_APP_DIR/VantroAccelerator ]] || { echo "no application in $VANTRO_APP_DIR" >&2; exit 1; }
  export VANTRO_APP_DIR
fi
OUT=$(realpath -m "${OUT:-${TMPDIR:-/tmp}/page-load-bench/$(date +%Y%m%d-%H%M%S)}")
mkdir -p "$OUT"
WORK=$(mktemp -d /tmp/page-load-bench.XXXXXX)
chmod 755 "$WORK"  # nginx workers (user nobody) read the served files
echo "results in $OUT; hard limit ${MAX_SECONDS}s" >&2
rc=0
timeout -k 10 "$MAX_SECONDS" nice -n "$NICE" unshare --net --mount --pid --fork --kill-child --mount-proc \
  python3 "$HERE/bench.py" --work "$WORK" --out "$OUT" "${PASS[@]}" || rc=$?
cp "$WORK"/logs/*.err "$OUT"/ 2>/dev/null || true
rm -rf "$WORK"
((rc == 124)) && echo "killed after the ${MAX_SECONDS}s limit" >&2
exit $rc
