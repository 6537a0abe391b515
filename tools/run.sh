#!/usr/bin/env bash
# Installs what is needed, builds the application alone (no tests or benchmarks) and runs it
# headless (needs root for port 443 and /etc/hosts). Arguments replace the default
# "--headless --start".
set -euo pipefail
cd "$(dirname "$0")/.."
echo "==> Checking the Debian packages (tools/install-packages.sh)"
bash tools/install-packages.sh
echo "==> Building the application and its privileged helper into build/VantroAccelerator/ (a first build takes about 4 minutes on 2 cores)"
# The helper gives a run as a desktop user (not root) its rights through the authentication prompt.
bash tools/build.sh VantroAccelerator vantro-privileged-helper
if (($# == 0)); then
  set -- --headless --start
fi
echo "==> Running: ./build/VantroAccelerator/VantroAccelerator $* (Ctrl+C stops and restores /etc/hosts)"
exec ./build/VantroAccelerator/VantroAccelerator "$@"
