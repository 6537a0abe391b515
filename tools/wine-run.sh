#!/usr/bin/env bash
# Runs one Windows program under Wine and exits with its exit status: a fresh Wine prefix in a
# temporary folder, removed afterwards; no Wine debug output; every Wine call under a timeout; no
# wineserver or debugger left behind. The Windows build's ctest runs every test through it.
#   bash tools/wine-run.sh program.exe [arguments...]
#   VANTRO_WINE_TIMEOUT=600 bash tools/wine-run.sh ...   # seconds the program may run (300)
set -uo pipefail

if (($# == 0)); then
  echo "usage: wine-run.sh program.exe [arguments...]" >&2
  exit 2
fi
limit=${VANTRO_WINE_TIMEOUT:-300}

prefix=$(mktemp -d "${TMPDIR:-/tmp}/vantro-wine.XXXXXX") || exit 125
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# A prefix that never shows a web page or runs .NET code needs no Gecko or Mono installer; no
# menu entries are written for the desktop; and a crashing program ends at once with its
# exception code instead of waiting in the debugger.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d"

finish() {
  # Ends whatever the program left running in this prefix (services, a debugger), then the
  # prefix's wineserver; only this prefix is touched.
  timeout -k 5 30 wineserver -k >/dev/null 2>&1
  timeout -k 5 30 wineserver -w >/dev/null 2>&1
  rm -rf "$prefix"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ! timeout -k 10 180 wine wineboot --init >/dev/null 2>&1; then
  echo "wine-run: cannot prepare a Wine prefix in $prefix" >&2
  exit 125
fi

timeout -k 10 "$limit" wine "$@"
status=$?
if ((status == 124)); then
  echo "wine-run: $1 did not end within $limit s" >&2
fi
exit "$status"
