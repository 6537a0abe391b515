#!/usr/bin/env bash
# Soak of the accelerator: its built application folder runs headless for MINUTES (default 30)
# under mixed browser traffic against an upstream that misbehaves on a schedule; its memory,
# descriptors and threads are sampled every 10 s. See README.md.
#   sudo bench/soak/run.sh [MINUTES] [--mix KIND=N,...] [--app DIR] [--out DIR]
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
MINUTES=30 MIX='' APP=$HERE/../../build/VantroAccelerator OUT=''
# Debian's Python, which has the HTTP/2 client library (python3-h2) of the "h2" browsers.
PYTHON=/usr/bin/python3
[[ -x $PYTHON ]] || PYTHON=python3
while (($#)); do
  case $1 in
    --mix) MIX=$2; shift ;;
    --app) APP=$2; shift ;;
    --out) OUT=$2; shift ;;
    -h | --help) sed -n '2,5s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) MINUTES=$1 ;;
  esac
  shift
done

if [[ ${SOAK_STAGE:-} != inner ]]; then
  ((EUID == 0)) || { echo "run as root (unshare needs it)" >&2; exit 1; }
  for tool in "$PYTHON" openssl unshare ip; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
  done
  "$PYTHON" -c 'import h2' 2>/dev/null ||
    { echo "missing the Python HTTP/2 library (Debian package python3-h2)" >&2; exit 1; }
  APP=$(realpath "$APP")
  [[ -x $APP/VantroAccelerator ]] || { echo "no built application folder at $APP" >&2; exit 1; }
  OUT=$(realpath -m "${OUT:-${TMPDIR:-/tmp}/vantro-soak/$(date +%Y%m%d-%H%M%S)}")
  mkdir -p "$OUT"
  WORK=$(mktemp -d /tmp/vantro-soak.XXXXXX)
  echo "results in $OUT"
  rc=0
  # Private network, mount and PID namespaces: only loopback exists, the hosts file and trust
  # store written by the accelerator are private copies, and everything dies with the run.
  SOAK_STAGE=inner SOAK_WORK=$WORK SOAK_OUT=$OUT SOAK_APP_SOURCE=$APP \
    timeout -k 10 $((MINUTES * 60 + 600)) \
    unshare --net --mount --pid --fork --kill-child --mount-proc "$0" "$MINUTES" \
    ${MIX:+--mix "$MIX"} || rc=$?
  rm -rf "$WORK"
  exit $rc
fi

WORK=$SOAK_WORK
ip link set lo up
mkdir -p "$WORK"/{pki,app,localappdata,home,runtime}
printf '127.0.0.1 localhost\n' >"$WORK/hosts"
mount --bind "$WORK/hosts" /etc/hosts
mount -t tmpfs tmpfs /usr/local/share/ca-certificates
cp -a /etc/ssl/certs "$WORK/ssl-certs" && mount --bind "$WORK/ssl-certs" /etc/ssl/certs

# The upstream's root and its certificate for the host.
HOST=store.steampowered.com
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=soak-upstream-root \
  -keyout "$WORK/pki/root.key" -out "$WORK/pki/root.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$HOST" \
  -keyout "$WORK/pki/upstream.key" -out "$WORK/pki/upstream.csr" 2>/dev/null
openssl x509 -req -in "$WORK/pki/upstream.csr" -CA "$WORK/pki/root.pem" -CAkey "$WORK/pki/root.key" \
  -CAcreateserial -days 2 -extfile <(printf 'subjectAltName=DNS:%s\n' "$HOST") \
  -out "$WORK/pki/upstream.pem" 2>/dev/null

# A copy of the application folder with one rule for the host, the upstream as its only pool
# address, no DNS-over-HTTPS resolvers and the upstream's root in its CA bundle.
cp -a "$SOAK_APP_SOURCE"/. "$WORK/app"/
cat "$WORK/pki/root.pem" >>"$WORK/app/cacert.pem"
printf '[{"Host":"%s","Group":"Store","Provider":"Akamai","ProbePath":"/small"}]' "$HOST" \
  >"$WORK/app/steam-rules.json"
printf '{"Akamai":["127.0.0.2"]}' >"$WORK/app/cdn-ip-pools.json"
"$PYTHON" - "$WORK/app/appsettings.json" <<'PY'
import json, sys
p = sys.argv[1]; s = json.load(open(p))
s["Network"]["DnsProviders"] = []
json.dump(s, open(p, "w"), indent=2)
PY
ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true

SOAK_APP=$WORK/app exec "$PYTHON" "$HERE/soak.py" inner $((MINUTES * 60)) ${MIX:+--mix "$MIX"}
