#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test (as root, tests that bind port
# 443 or mount over system files run in private namespaces of their own).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "==> Checking the Debian packages (tools/install-packages.sh)"
bash tools/install-packages.sh
echo "==> Building the application, tests and benchmarks (a first build takes about 15 minutes on 2 cores)"
bash tools/build.sh
echo "==> Running the tests"
cd build
started=$SECONDS
status=0
ctest --output-on-failure -j "$(nproc)" --timeout 600 || status=$?
elapsed=$((SECONDS - started))
printf '==> Tests done in %dm%02ds\n' $((elapsed / 60)) $((elapsed % 60))
cd ..
echo "==> Fuzzing every reader of outside input for 20 s each (fuzz/run.sh, clang build in build-fuzz)"
started=$SECONDS
bash fuzz/run.sh --seconds 20 --parallel 2 || status=1
elapsed=$((SECONDS - started))
printf '==> Fuzzing done in %dm%02ds\n' $((elapsed / 60)) $((elapsed % 60))
echo "==> Windows build: libraries, cross-build with mingw-w64 and tests under Wine (tools/test-windows.sh)"
started=$SECONDS
bash tools/test-windows.sh || status=1
elapsed=$((SECONDS - started))
printf '==> Windows build done in %dm%02ds\n' $((elapsed / 60)) $((elapsed % 60))
exit "$status"
