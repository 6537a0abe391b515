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
# -noreset: the server keeps running as it is when its last client leaves, so a program started
# just after another one ended never meets a server that is starting over.
# The server loads every cookie of its authority file whatever display the entry names; the entry
# for the display it chose is added once that number is known, for the clients.
cookie=$(mcookie)
export XAUTHORITY="$folder/Xauthority"
xauth -q -f "$XAUTHORITY" add :0 . "$cookie" 2>/dev/null
Xvfb -displayfd 3 -noreset -auth "$XAUTHORITY" -screen 0 1600x1000x24 -nolisten tcp \
  3>"$folder/display" >"$folder/server.log" 2>&1 &
server=$!
until grep -qE '^[0-9]+$' "$folder/display" 2>/dev/null; do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "virtual display: Xvfb ended before it was ready" >&2
    cat "$folder/server.log" >&2
    exit 1
  fi
  sleep 0.05
done
export DISPLAY=":$(head -n1 "$folder/display")"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
status=0
"$@" || status=$?
exit "$status"
