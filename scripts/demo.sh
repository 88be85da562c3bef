#!/usr/bin/env bash
# Renders the built-in demo riff through the engine: demo.wav (default settings: a digital
# delay), demo-plate.wav (drive into a plate reverb) and demo-cab.wav (drive, with no amp, into
# the built-in closed 4x12 cabinet and a small room). Extra arguments go to orv-render.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target orv-render -j "$(nproc)"
./build/tools/orv-render -o demo.wav "$@"
./build/tools/orv-render -o demo-plate.wav --set drv_type=drive --set drv_amt=0.5 --set drv_tone=0.6 \
  --set rev_type=plate --set rev_decay=0.6 --set rev_mix=0.3 "$@"
./build/tools/orv-render -o demo-cab.wav --set drv_type=drive --set drv_amt=0.7 --set drv_tone=0.5 \
  --set cab_type=closed_4x12 --set dly_type=off --set rev_type=room --set rev_mix=0.12 "$@"
