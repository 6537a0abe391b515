#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test the accelerator (run as root).
set -euo pipefail
packages=(
  cmake g++ ninja-build pkg-config
  libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev googletest libgtest-dev
  libtcmalloc-minimal4 libnghttp2-dev nghttp2-client
  ca-certificates curl libnss3-tools e2fsprogs iproute2 wrk nginx
  librsvg2-bin chromium fonts-noto-cjk
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libarchive-dev dpkg-dev fakeroot lintian file desktop-file-utils
  xvfb xauth xdotool webkit2gtk-driver imagemagick dbus
  clang libfuzzer-14-dev libclang-rt-14-dev
  python3-h2
  g++-mingw-w64-x86-64-posix wine wine64
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
# The page tests run on Node.js and npm; a Node.js from elsewhere (with its own npm) will do.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
