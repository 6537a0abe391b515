#!/usr/bin/env bash
# Builds the C libraries of the Windows build with mingw-w64, statically, from Debian's own source
# packages: OpenSSL, libcurl (HTTP only, TLS through OpenSSL) and the nghttp2 library. They go into
# a cache outside the clone, one folder per set of source versions, compiler and build recipe, so a
# second run only looks the versions up and finds the folder. Prints that folder on standard output
# (CMake takes it as VANTRO_WINDOWS_DEPS); progress goes to standard error. Runs as root (apt).
#   bash tools/build-windows-deps.sh
#   VANTRO_WINDOWS_DEPS_CACHE=/some/folder bash tools/build-windows-deps.sh
set -euo pipefail
# (All in one function: bash reads it whole before running it.)
main() {
  cd "$(dirname "$0")/.."
  repo=$PWD

  cache=${VANTRO_WINDOWS_DEPS_CACHE:-/var/cache/vantro-windows-deps}
  host=x86_64-w64-mingw32
  cc=$host-gcc-posix
  jobs=$(nproc)
  started=$SECONDS

  say() { printf '%s\n' "$*" >&2; }
  fail() {
    say "build-windows-deps: $*"
    exit 1
  }

  for tool in "$cc" "$host-g++-posix" "$host-ar" "$host-ranlib" "$host-windres" dpkg-source perl \
    cmake ninja flock; do
    command -v "$tool" >/dev/null || fail "$tool is missing (bash tools/install-packages.sh installs it)"
  done

  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  if ! flock -n 9; then
    say "==> Another run is building the Windows dependencies; waiting for it"
    flock 9
  fi

  # A private apt state that knows the source packages of the Debian release whose binary packages
  # this machine installs (same registry, same suites), so the system's own sources stay as they are.
  # Its lists are kept in the cache: refreshing them again only asks whether they changed.
  apt_dir=$cache/.apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
    'Created-By: Packages' 'Origin: Debian' | sort -u | sed 's/^/deb-src /' >"$apt_dir/sources.list.new"
  [[ -s $apt_dir/sources.list.new ]] || fail "no Debian package source is configured for apt"
  mv "$apt_dir/sources.list.new" "$apt_dir/sources.list"
  apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/none"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir" -o "Dir::Cache::archives=$apt_dir/archives"
  )
  if ! apt-get "${apt_options[@]}" update -qq >&2; then
    compgen -G "$apt_dir/lists/*Sources*" >/dev/null ||
      fail "cannot read the list of Debian source packages"
    say "==> The package registry did not answer; using the source package lists fetched before"
  fi

  # Each library comes from the newest source version that the registry really serves: a registry may
  # list a version whose files it does not have (yet). Fetched sources are kept in the cache, and a
  # version that could not be fetched is not asked for again for a day, so a second run needs no
  # download at all.
  store=$cache/.sources
  mkdir -p "$store"
  rm -rf "$store"/.fetching-*
  versions_newest_first() {
    local source=$1 version sorted=() i
    while read -r version; do
      for ((i = ${#sorted[@]}; i > 0; i--)); do
        dpkg --compare-versions "${sorted[i - 1]}" ge "$version" && break
        sorted[i]=${sorted[i - 1]}
      done
      sorted[i]=$version
    done < <(apt-cache "${apt_options[@]}" showsrc --only-source "$source" |
      awk '$1 == "Version:" { print $2 }' | sort -u)
    printf '%s\n' "${sorted[@]}"
  }
  fetch_source() { # source version -> the store's folder of that version, or failure
    local name=${1}_${2#*:} fetching
    [[ -d $store/$name ]] && return 0
    [[ -n $(find "$store" -maxdepth 1 -name "$name.unavailable" -mmin -1440) ]] && return 1
    say "==> Fetching the source package $name"
    fetching=$(mktemp -d "$store/.fetching-XXXXXX")
    # apt downloads as its own unprivileged user where it can write
    chmod 755 "$fetching" && { chown _apt "$fetching" 2>/dev/null || true; }
    if (cd "$fetching" && apt-get "${apt_options[@]}" source --download-only -qq "$1=$2") >&2 &&
      compgen -G "$fetching/*.dsc" >/dev/null; then
      mv -T "$fetching" "$store/$name"
      rm -f "$store/$name.unavailable"
      return 0
    fi
    rm -rf "$fetching"
    touch "$store/$name.unavailable"
    say "==> $name is listed but cannot be fetched; trying the version before it"
    return 1
  }
  sources=(openssl curl nghttp2)
  declare -A dsc
  for source in "${sources[@]}"; do
    dsc[$source]=
    mapfile -t versions < <(versions_newest_first "$source")
    for version in "${versions[@]}"; do
      if fetch_source "$source" "$version"; then
        dsc[$source]=${source}_${version#*:}
        break
      fi
    done
    [[ -n ${dsc[$source]} ]] || fail "no version of the source package $source can be fetched"
  done
  compiler=$(dpkg-query -W -f='gcc-${Version} ' "gcc-mingw-w64-x86-64-posix")
  compiler+=$(dpkg-query -W -f='crt-${Version}' "mingw-w64-x86-64-dev")
  recipe=$(sha256sum "$repo/tools/build-windows-deps.sh" | cut -c1-12)
  key="${dsc[openssl]}_${dsc[curl]}_${dsc[nghttp2]}_mingw-${compiler// /_}_recipe-$recipe"
  prefix=$cache/$key

  if [[ -f $prefix/versions.txt ]]; then
    say "==> Windows dependencies found in $prefix ($((SECONDS - started)) s)"
    printf '%s\n' "$prefix"
    exit 0
  fi

  # Only a run holding the lock builds, so anything left next to the finished folders is what an
  # interrupted run left behind.
  rm -rf "$cache"/.partial-*
  work=$(mktemp -d "$cache/.partial-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  trap 'exit 130' INT TERM
  # Everything is installed for its final folder but below $stage, which moves there at the end in
  # one rename: an interrupted run never leaves a folder that looks finished.
  stage=$work/stage
  staged=$stage$prefix
  mkdir -p "$work/src" "$work/build"

  for source in "${sources[@]}"; do
    dpkg-source -x "$store/${dsc[$source]}/${dsc[$source]}.dsc" "$work/src/$source" >"$work/build.log" 2>&1 ||
      { cat "$work/build.log" >&2; fail "cannot unpack ${dsc[$source]}"; }
  done

  export CC=$cc AR=$host-ar RANLIB=$host-ranlib RC=$host-windres
  cross=(
    -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
    "-DCMAKE_C_COMPILER=$cc" "-DCMAKE_CXX_COMPILER=$host-g++-posix" "-DCMAKE_RC_COMPILER=$host-windres"
    "-DCMAKE_FIND_ROOT_PATH=$staged;/usr/$host" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY "-DCMAKE_INSTALL_PREFIX=$prefix" -DCMAKE_INSTALL_LIBDIR=lib
  )

  step() {
    say "==> $1 ($((SECONDS - started)) s)"
  }
  # Runs a build command with its output in a log, shown only when it fails.
  logged() {
    "$@" >>"$work/build.log" 2>&1 || {
      tail -n 60 "$work/build.log" >&2
      fail "failed: $*"
    }
  }

  step "Building OpenSSL (${dsc[openssl]})"
  mkdir "$work/build/openssl"
  (
    cd "$work/build/openssl"
    # Static libraries only, with the providers built in. The folders compiled in for the
    # configuration file, engines and provider modules are OpenSSL's Windows defaults, which only
    # administrators can write: folders of this build machine would name paths such as C:\var\cache
    # that any user of a Windows machine may create, to plant a configuration or a DLL there.
    logged perl "$work/src/openssl/Configure" mingw64 no-shared no-module no-tests \
      "--prefix=$prefix" --libdir=lib
    logged make -j "$jobs" build_libs "OPENSSLDIR=C:/Program Files/Common Files/SSL" \
      "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3" \
      "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules"
    logged make install_dev "DESTDIR=$stage"
  )

  step "Building nghttp2 (${dsc[nghttp2]}, library only)"
  # Its clock is GetTickCount64 on Windows: with winpthreads' clock_gettime also found, this
  # version's time source calls a fallback that it then leaves out, and the link fails.
  logged cmake -S "$work/src/nghttp2" -B "$work/build/nghttp2" "${cross[@]}" -DENABLE_LIB_ONLY=ON \
    -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF \
    -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DHAVE_CLOCK_GETTIME=0
  logged cmake --build "$work/build/nghttp2" --parallel "$jobs"
  DESTDIR=$stage logged cmake --install "$work/build/nghttp2"
  # The library is static only, so every user must see its declarations without dllimport.
  sed -i 's/^Cflags: .*/& -DNGHTTP2_STATICLIB/' "$staged/lib/pkgconfig/libnghttp2.pc"

  step "Building libcurl (${dsc[curl]}, HTTP only, OpenSSL)"
  # CMake rather than the autotools files: Debian's patches rename the autotools library for its
  # other TLS flavours.
  logged cmake -S "$work/src/curl" -B "$work/build/curl" "${cross[@]}" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON "-DOPENSSL_ROOT_DIR=$staged" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_USE_SCHANNEL=OFF
  logged cmake --build "$work/build/curl" --parallel "$jobs"
  DESTDIR=$stage logged cmake --install "$work/build/curl"

  # Boost (Asio, Beast) and nlohmann-json are header-only and the same files on every system: the
  # folder shows the build machine's boost/ and nlohmann/ folders and nothing else of /usr/include,
  # and describes nlohmann-json to CMake (its own CMake file would name /usr/include).
  for headers in boost nlohmann; do
    [[ -d /usr/include/$headers ]] || fail "/usr/include/$headers is missing (bash tools/install-packages.sh)"
    ln -s "/usr/include/$headers" "$staged/include/$headers"
  done
  mkdir -p "$staged/lib/cmake/nlohmann_json"
  cat >"$staged/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<'CMAKE'
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  get_filename_component(_nlohmann_json_include "${CMAKE_CURRENT_LIST_DIR}/../../../include" ABSOLUTE)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES "${_nlohmann_json_include}")
endif()
CMAKE
  cat >"$staged/lib/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake" <<'CMAKE'
# The version of the headers the folder shows, read from them when asked.
set(_nlohmann_json_lines "")
foreach(_file json.hpp detail/abi_macros.hpp)
  set(_file "${CMAKE_CURRENT_LIST_DIR}/../../../include/nlohmann/${_file}")
  if(EXISTS "${_file}")
    file(STRINGS "${_file}" _lines REGEX "#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+")
    list(APPEND _nlohmann_json_lines ${_lines})
  endif()
endforeach()
set(PACKAGE_VERSION "")
foreach(_part MAJOR MINOR PATCH)
  string(REGEX MATCH "_${_part} +([0-9]+)" _match "${_nlohmann_json_lines}")
  string(APPEND PACKAGE_VERSION "${CMAKE_MATCH_1}.")
endforeach()
string(REGEX REPLACE "\\.$" "" PACKAGE_VERSION "${PACKAGE_VERSION}")
set(PACKAGE_VERSION_COMPATIBLE FALSE)
if(PACKAGE_FIND_VERSION_MAJOR STREQUAL "" OR PACKAGE_VERSION MATCHES "^${PACKAGE_FIND_VERSION_MAJOR}\\.")
  if(NOT PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)
    set(PACKAGE_VERSION_COMPATIBLE TRUE)
    if(PACKAGE_VERSION VERSION_EQUAL PACKAGE_FIND_VERSION)
      set(PACKAGE_VERSION_EXACT TRUE)
    endif()
  endif()
endif()
CMAKE

  # Whatever a build recorded of the staging folder (pkg-config and CMake files) names the final one.
  mapfile -d '' recorded < <(grep -rlIF --null "$stage" "$staged" || true)
  if ((${#recorded[@]})); then
    STAGE=$stage perl -pi -e 's/\Q$ENV{STAGE}\E//g' "${recorded[@]}"
  fi
  {
    printf 'source %s\n' "${dsc[@]}"
    printf 'compiler %s\n' "$compiler"
    printf 'recipe %s\n' "$recipe"
  } >"$staged/versions.txt"
  rm -rf "$prefix"
  mv -T "$staged" "$prefix"
  say "==> Windows dependencies built into $prefix in $((SECONDS - started)) s"
  printf '%s\n' "$prefix"
}
main "$@"
