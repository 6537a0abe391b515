#!/usr/bin/env bash
# The Windows build and its tests: builds the libraries (cached outside the clone, see
# tools/build-windows-deps.sh), configures build-windows/ with the mingw-w64 toolchain, builds it
# and runs its tests under Wine (tools/wine-run.sh). tools/test.sh runs it after the Linux tests.
#   bash tools/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."

deps=$(bash tools/build-windows-deps.sh)
# A build folder made for other libraries starts afresh, so that no search result points there.
fresh=()
if [[ -f build-windows/CMakeCache.txt ]] &&
  ! grep -qxF "VANTRO_WINDOWS_DEPS:UNINITIALIZED=$deps" build-windows/CMakeCache.txt &&
  ! grep -qxF "VANTRO_WINDOWS_DEPS:PATH=$deps" build-windows/CMakeCache.txt; then
  fresh=(--fresh)
fi
echo "==> Configuring build-windows/ (Release, mingw-w64)"
cmake "${fresh[@]}" -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/mingw-w64-x86_64.cmake" "-DVANTRO_WINDOWS_DEPS=$deps"
echo "==> Building the Windows programs and tests"
cmake --build build-windows --parallel "$(nproc)"
echo "==> Running the Windows tests under Wine"
cd build-windows
ctest --output-on-failure -j "$(nproc)" --timeout 900
