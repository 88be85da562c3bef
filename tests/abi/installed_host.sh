#!/bin/sh
# Installs the build into a scratch prefix, with its licence beside it, and builds a C host
# against it twice: through pkg-config and through CMake's find_package. A cross build passes its C compiler,
# its emulator and its toolchain file.
set -eu
build=$1 host=$2 work=$3 cc=${4:-cc} run=${5:-} toolchain=${6:-}
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
lib=$(ls -d "$work"/prefix/lib*/ | head -n 1)

export PKG_CONFIG_PATH="$lib/pkgconfig"
grep -qx 'License: GPL-3.0-or-later' "$lib/pkgconfig/orv.pc"
cmp -s "$(dirname "$0")/../../LICENSE" "$work/prefix/share/doc/orv/LICENSE"
"$cc" -std=c99 -Wall -Werror "$host" $(pkg-config --cflags --libs orv) -lm -o "$work/host_pc"
LD_LIBRARY_PATH="$lib" $run "$work/host_pc"

mkdir -p "$work/cm"
cat >"$work/cm/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(host C)
find_package(orv REQUIRED)
add_executable(host_cm $host)
target_link_libraries(host_cm PRIVATE orv::orv m)
CM
cmake -S "$work/cm" -B "$work/cm/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >/dev/null
cmake --build "$work/cm/build" >/dev/null
LD_LIBRARY_PATH="$lib" $run "$work/cm/build/host_cm"
