#!/usr/bin/env bash
# Renders the built-in demo riff through the engine: demo.wav (default settings: a digital
# delay) and demo-plate.wav (drive into a plate reverb). Extra arguments go to orv-render.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target orv-render -j "$(nproc)"
./build/tools/orv-render -o demo.wav "$@"
./build/tools/orv-render -o demo-plate.wav --set drv_type=drive --set drv_amt=0.5 --set drv_tone=0.6 \
  --set rev_type=plate --set rev_decay=0.6 --set rev_mix=0.3 "$@"
