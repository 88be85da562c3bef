#!/usr/bin/env bash
# Runs the engine live for about ten seconds on the virtual sound card built with the tests,
# so it can be seen working on a machine without a sound card: a 220 Hz tone goes in, through
# a tape delay and a plate reverb, and out to the card. Extra arguments go to orv-live.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target orv-live vcard_pcm -j "$(nproc)"
# The stock ALSA configuration, then the card's, generated in the build tree.
export ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$PWD/build/tests/vcard/vcard.conf"
echo "ALSA devices (the virtual card is \"vcard\"):"
./build/tools/orv-live --list | grep -E '^(vcard|default|null) ' || true
./build/tools/orv-live --seconds 10 --frames 256 \
  --play "vcard:BUS=demo,ELASTIC=1" \
  --capture "vcard:BUS=demo_in,SRC=sine,FREQ=220,AMP=0.3,ELASTIC=1" \
  --set dly_type=tape --set time=0.3 --set mix=0.35 --set rev_type=plate --set rev_mix=0.3 "$@"
