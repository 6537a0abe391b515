#!/usr/bin/env bash
# Runs a command on a virtual display of its own. Xvfb chooses a free display number itself
# (-displayfd) and writes it only once it accepts connections, so two runs on one machine never
# race for a number (as "xvfb-run -a" can) and the command never starts before the server.
#   tests/support/virtual_display.sh COMMAND [ARGUMENT...]
set -euo pipefail
folder=$(mktemp -d "${TMPDIR:-/tmp}/virtual-display.XXXXXX")
server=''
finish() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$folder"
}
trap finish EXIT
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$folder/display" \
  >"$folder/server.log" 2>&1 &
server=$!
until grep -qE '^[0-9]+$' "$folder/display" 2>/dev/null; do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "virtual display: Xvfb ended before it was ready" >&2
    cat "$folder/server.log" >&2
    exit 1
  fi
  sleep 0.05
done
# No authorisation file: the server accepts local clients only.
unset XAUTHORITY
export DISPLAY=":$(head -n1 "$folder/display")"
status=0
"$@" || status=$?
exit "$status"
