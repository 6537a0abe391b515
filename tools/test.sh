#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (as root, tests that bind port 443 or
# mount over system files run in private namespaces of their own).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-packages.sh
bash tools/build.sh
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600
