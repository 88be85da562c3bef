#!/usr/bin/env bash
# Installs the Debian packages the build, tests and tools need (only what is missing).
set -euo pipefail
# libclang-rt-dev: clang's sanitizer runtimes and libFuzzer
pkgs=(build-essential cmake ninja-build pkg-config clang libclang-rt-dev llvm libgtest-dev libgmock-dev
      libbenchmark-dev libsndfile1-dev libasound2-dev binutils libcli11-dev libtomlplusplus-dev
      lv2-dev liblilv-dev lilv-utils sordi)
# orv-pedal: Boost.Beast and Asio (header-only; Debian's default Boost, whose headers the ARM
# cross build uses as well), nlohmann's JSON, and its tests' WebSocket client
pkgs+=(libboost-dev nlohmann-json3-dev python3-websockets)
# the Python package, its tests, batch rendering and plots, all on Debian's /usr/bin/python3
pkgs+=(python3-dev pybind11-dev python3-pybind11 python3-numpy python3-soundfile python3-dask
       python3-distributed python3-tqdm python3-matplotlib python3-pytest python3-hypothesis)
# the pedal's tuner: aubio's pitch detection
pkgs+=(libaubio-dev)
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

# JACK's server, ALSA's JACK plugin and the jalv plugin host, for the live tests through JACK's dummy backend:
# without recommends (they bring a desktop), and without the real-time question.
jack=()
for p in jackd2 libasound2-plugins jalv; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || jack+=("$p")
done
if ((${#jack[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $sudo debconf-set-selections 2>/dev/null || true
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${jack[@]}"
fi

# The 64-bit ARM stage: Debian's cross compiler, qemu's user-mode emulator, and the arm64
# libraries the build links, through multiarch (libc6:arm64 brings the loader qemu runs).
arm=(qemu-user g++-aarch64-linux-gnu libc6:arm64 libstdc++6:arm64 libgtest-dev:arm64 libgmock-dev:arm64
     libbenchmark-dev:arm64 libsndfile1-dev:arm64 libasound2-dev:arm64 libtomlplusplus-dev:arm64
     libaubio-dev:arm64)
missing=()
for p in "${arm[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  dpkg --print-foreign-architectures | grep -qx arm64 || $sudo dpkg --add-architecture arm64
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
