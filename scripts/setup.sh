#!/usr/bin/env bash
# Installs the Debian packages the build, tests and tools need (only what is missing).
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config clang libgtest-dev libgmock-dev libbenchmark-dev
      libsndfile1-dev libasound2-dev binutils)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
