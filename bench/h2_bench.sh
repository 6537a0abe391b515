#!/usr/bin/env bash
# HTTP/2 keep-alive requests per second through the accelerator's proxy and through nginx as the
# same kind of TLS-terminating reverse proxy (HTTP/2 to the client, HTTP/1.1 keep-alive to the
# origin), measured with h2load (Debian's nghttp2-client) side by side in one run. Uses the
# setup of the shared TLS proxy benchmark (its certificate and nginx configuration helpers):
#
#   127.0.0.2:443  origin: nginx, HTTP/1.1 keep-alive
#   127.0.0.3:443  nginx peer with "http2" on its listener
#   127.0.0.1:443  the accelerator (the application folder given), its rule pinned to the origin
#
#   sudo bench/h2_bench.sh APP_DIR [--reps N] [--duration S] [--path /small] [--streams M]
#
# Everything runs in private network, mount and PID namespaces. Prints one row per path with the
# medians of the repetitions (nginx and the accelerator alternate: A B B A ...) and the ratio.
# SHARED_BENCH names the shared benchmark's folder (default /work/shared/bench).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SHARED_BENCH=${SHARED_BENCH:-/work/shared/bench}

if [[ ${H2_STAGE:-} != inner ]]; then
  (($# >= 1)) || { sed -n 's/^# \{0,1\}//p' "$0" | sed -n 1,16p; exit 2; }
  ((EUID == 0)) || { echo "run as root (unshare needs it)" >&2; exit 1; }
  for tool in nginx h2load openssl unshare ip; do
    command -v $tool >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
  done
  WORK=$(mktemp -d /tmp/h2-bench.XXXXXX)
  chmod 755 "$WORK"
  rc=0
  H2_STAGE=inner H2_WORK=$WORK VANTRO_APP_DIR=$(realpath "$1") timeout -k 10 1800 \
    unshare --net --mount --pid --fork --kill-child --mount-proc "$0" "$@" || rc=$?
  rm -rf "$WORK"
  exit $rc
fi

shift  # the application folder
REPS=3 DURATION=10 PATHS=(/small /page) STREAMS=10 CLIENTS=16
custom_paths=()
while (($#)); do
  case $1 in
    --reps) REPS=$2 ;;
    --duration) DURATION=$2 ;;
    --path) custom_paths+=("$2") ;;
    --streams) STREAMS=$2 ;;
    --clients) CLIENTS=$2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
((${#custom_paths[@]})) && PATHS=("${custom_paths[@]}")

WORK=$H2_WORK HOST=store.steampowered.com EDGE=edge.example.test ORIGIN_IP=127.0.0.2
export WORK PKI=$WORK/pki HOST EDGE ORIGIN_IP
. "$SHARED_BENCH/lib/nginx-conf.sh"
PIDS=() CAND_PID=''
cleanup() {
  set +e
  [[ -n $CAND_PID ]] && kill -TERM -- "-$CAND_PID"
  for p in "${PIDS[@]}"; do kill -TERM "$p"; done
} 2>/dev/null
trap cleanup EXIT

wait_port() {
  for _ in $(seq 150); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.2
  done
  echo "nothing listens on $1:$2" >&2
  return 1
}

ip link set lo up
mkdir -p "$WORK"/{www,logs,run,tmp/origin,tmp/peer,candidate}
printf '127.0.0.1 localhost\n' >"$WORK/hosts"
mount --bind "$WORK/hosts" /etc/hosts
"$SHARED_BENCH/lib/certs.sh" "$PKI" ec "$HOST" "$EDGE"
python3 - "$WORK/www" <<'PY'
import random, sys
d, rnd = sys.argv[1], random.Random(1)
words = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor".split()
def html(size, title):
    out = f"<!doctype html><html><head><title>{title}</title></head><body>\n"
    while len(out) < size - 20:
        out += "<p>" + " ".join(rnd.choice(words) for _ in range(10)) + "</p>\n"
    return (out[:size - 15] + "</body></html>\n").encode()
open(f"{d}/small", "wb").write(html(1024, "small"))
open(f"{d}/page", "wb").write(html(60 * 1024, "page"))
PY
chmod 644 "$WORK"/www/*
nginx_origin >"$WORK/origin.conf"
nginx_peer peer 127.0.0.3:443 | sed 's/listen 127.0.0.3:443 ssl;/listen 127.0.0.3:443 ssl http2;/' \
  >"$WORK/peer.conf"
for name in origin peer; do
  nginx -c "$WORK/$name.conf" -e "$WORK/logs/$name.err" -g 'daemon off;' &
  PIDS+=($!)
done
wait_port 127.0.0.2 443
wait_port 127.0.0.3 443

BENCH_HOST=$HOST BENCH_LISTEN_IP=127.0.0.1 BENCH_LISTEN_PORT=443 BENCH_UPSTREAM_IP=$ORIGIN_IP \
BENCH_UPSTREAM_PORT=443 BENCH_UPSTREAM_CA=$PKI/upstream-ca.crt BENCH_CERT=$PKI/proxy.crt \
BENCH_KEY=$PKI/proxy.key BENCH_LOCAL_CA_CERT=$PKI/local-ca.crt BENCH_LOCAL_CA_KEY=$PKI/local-ca.key \
BENCH_CLIENT_BUNDLE=$PKI/client-bundle.pem BENCH_WORK=$WORK/candidate BENCH_HOME=$SHARED_BENCH \
  setsid bash "$SHARED_BENCH/examples/vantro-app.sh" >"$WORK/logs/candidate.log" 2>&1 &
CAND_PID=$!
wait_port 127.0.0.1 443

# h2load reaches every target by the host name: the private hosts file points it there.
measure() {  # measure IP PATH -> requests per second
  printf '%s %s\n' "$1" "$HOST" >"$WORK/hosts"
  h2load -c "$CLIENTS" -m "$STREAMS" -t 2 -D "$DURATION" --warm-up-time=2 "https://$HOST$2" \
    >"$WORK/logs/h2load.out" 2>&1 || true
  grep -q '^requests: .* 0 failed, 0 errored' "$WORK/logs/h2load.out" ||
    echo "h2load reported failures for $1$2" >&2
  grep -q 'Application protocol: h2' "$WORK/logs/h2load.out" ||
    echo "h2load did not speak h2 to $1" >&2
  sed -n 's/^finished in .*s, \([0-9.]*\) req\/s.*/\1/p' "$WORK/logs/h2load.out"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "h2load -c $CLIENTS -m $STREAMS -t 2 -D $DURATION, $REPS repetitions; $(date -u '+%F %H:%M UTC')"
echo
echo "| HTTP/2 keep-alive | nginx req/s | accelerator req/s | accelerator/nginx |"
echo "|---|---:|---:|---:|"
for path in "${PATHS[@]}"; do
  peer=() cand=() ratios=()
  for rep in $(seq "$REPS"); do
    if ((rep % 2)); then
      p=$(measure 127.0.0.3 "$path") c=$(measure 127.0.0.1 "$path")
    else
      c=$(measure 127.0.0.1 "$path") p=$(measure 127.0.0.3 "$path")
    fi
    peer+=("$p") cand+=("$c")
    ratios+=("$(awk -v c="$c" -v p="$p" 'BEGIN {printf "%.2f", (p > 0 ? c / p : 0)}')")
  done
  printf '| %s | %.0f | %.0f | %s (%s) |\n' "$path" "$(median "${peer[@]}")" \
    "$(median "${cand[@]}")" "$(median "${ratios[@]}")" "${ratios[*]}"
done
