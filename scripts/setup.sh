#!/usr/bin/env bash
# Installs the Debian packages the build, tests and tools need (only what is missing).
set -euo pipefail
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# install [apt-get options --] PACKAGES: installs those not installed yet
install() {
  local opts=() missing=() p
  if [ "${1:-}" = "--no-install-recommends" ]; then opts+=("$1"); shift; fi
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${opts[@]}" "${missing[@]}"
}

# libclang-rt-dev: clang's sanitizer runtimes and libFuzzer
pkgs=(build-essential cmake ninja-build pkg-config clang libclang-rt-dev llvm libgtest-dev libgmock-dev
      libbenchmark-dev libsndfile1-dev libasound2-dev binutils libcli11-dev libtomlplusplus-dev
      lv2-dev liblilv-dev lilv-utils sordi)
# orv-pedal: Boost.Beast and Asio (header-only; Debian's default Boost, whose headers the ARM
# cross build uses as well), nlohmann's JSON, and its tests' WebSocket client
pkgs+=(libboost-dev nlohmann-json3-dev python3-websockets)
# the pedal's file digests: nettle's SHA-256
pkgs+=(nettle-dev)
# the Python package, its tests, batch rendering and plots, all on Debian's /usr/bin/python3
pkgs+=(python3-dev pybind11-dev python3-pybind11 python3-numpy python3-soundfile python3-dask
       python3-distributed python3-tqdm python3-matplotlib python3-pytest python3-hypothesis)
# the pedal's tuner: aubio's pitch detection
pkgs+=(libaubio-dev)
# the amp and cabinet stages: FFTs, and resampling of captures and impulse responses
pkgs+=(libfftw3-dev libsamplerate0-dev)
install "${pkgs[@]}"

# JACK's server, ALSA's JACK plugin and the jalv plugin host, for the live tests through JACK's dummy backend:
# without recommends (they bring a desktop), and without the real-time question.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $sudo debconf-set-selections 2>/dev/null || true
install --no-install-recommends jackd2 libasound2-plugins jalv

# The pedal's page tests: headless Chromium driven through Selenium, and one plain font family
# (without recommends: those bring a desktop's services).
install --no-install-recommends chromium chromium-driver python3-selenium fonts-liberation

# The 64-bit ARM stage: Debian's cross compiler, qemu's user-mode emulator, and the arm64
# libraries the build links, through multiarch (libc6:arm64 brings the loader qemu runs).
dpkg --print-foreign-architectures | grep -qx arm64 || $sudo dpkg --add-architecture arm64
install qemu-user g++-aarch64-linux-gnu libc6:arm64 libstdc++6:arm64 libgtest-dev:arm64 libgmock-dev:arm64 \
  libbenchmark-dev:arm64 libsndfile1-dev:arm64 libasound2-dev:arm64 libtomlplusplus-dev:arm64 libaubio-dev:arm64 \
  libfftw3-dev:arm64 libsamplerate0-dev:arm64 nettle-dev:arm64
