#!/usr/bin/env bash
# Installs what is needed, builds, and runs the accelerator (headless on Linux; needs root for
# port 443 and /etc/hosts). Arguments replace the default "--headless --start".
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-packages.sh
bash tools/build.sh
if (($#)); then
  exec ./build/VantroAccelerator/VantroAccelerator "$@"
fi
exec ./build/VantroAccelerator/VantroAccelerator --headless --start
