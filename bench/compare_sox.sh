#!/bin/bash
# CPU time of orv-render against sox on the same 60-second stereo 48 kHz file, each as a whole
# process: orv-render with all five slots active (drive, chorus, tape delay with modulation,
# plate reverb, three EQ bands), sox with a comparable chain (overdrive, chorus, phaser,
# tremolo, echos, reverb, bass/equalizer/treble). Prints both CPU times (user + system, the
# median of several runs) and their ratio; the target is a ratio of at least 3.
#
# usage: bench/compare_sox.sh [BUILD_DIR] [RUNS]   (defaults: build, 5)
# needs sox (Debian: apt-get install -y sox)
set -euo pipefail

build=${1:-build}
runs=${2:-5}
render="$build/tools/orv-render"
[ -x "$render" ] || { echo "compare_sox: no $render; build first" >&2; exit 2; }
command -v sox >/dev/null 2>&1 || { echo "compare_sox: sox is not installed (apt-get install -y sox)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 60 s of plucked strings, a different pair of notes on each side, as 32-bit float WAV
sox -n -r 48000 -b 32 -e floating-point "$work/in.wav" synth 60 pluck 110 pluck 164.8 \
    tremolo 2 60 remix 1 2 gain -6

orv() {
    "$render" "$work/in.wav" -o "$work/orv.wav" --quiet --tail 0 \
        --set drv_type=drive --set drv_amt=0.5 --set drv_tone=0.5 \
        --set mod_type=chorus --set mod_rate=0.8 --set mod_depth=0.6 --set mod_mix=0.5 \
        --set dly_type=tape --set moddepth=0.3 --set modrate=0.7 \
        --set rev_type=plate --set rev_decay=0.6 --set rev_damp=0.3 --set rev_mod=0.3 --set rev_mix=0.3 \
        --set eq_type=on --set eq_low=3 --set eq_lowf=120 --set eq_mid=-4 --set eq_midf=800 --set eq_q=1 \
        --set eq_high=2 --set eq_highf=5000
}

soxchain() {
    sox "$work/in.wav" -b 32 -e floating-point "$work/sox.wav" \
        overdrive 10 40 chorus 0.7 0.9 55 0.4 0.25 2 -t phaser 0.8 0.74 3 0.4 0.5 -t tremolo 6 40 \
        echos 0.8 0.7 375 0.4 750 0.2 reverb 50 50 100 bass +3 equalizer 800 1q -4 treble +2
}

# median CPU seconds (user + system) of RUNS runs of a shell function
cpu() {
    local TIMEFORMAT='%3U %3S'
    for _ in $(seq "$runs"); do
        { time "$1" >/dev/null 2>&1; } 2>&1
    done | awk '{print $1 + $2}' | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

o=$(cpu orv)
s=$(cpu soxchain)
awk -v o="$o" -v s="$s" 'BEGIN {
    printf "orv-render: %.3f s CPU for 60 s of audio (%.1f ns per stereo frame)\n", o, o * 1e9 / 2880000
    printf "sox:        %.3f s CPU for 60 s of audio (%.1f ns per stereo frame)\n", s, s * 1e9 / 2880000
    if (o > 0) printf "ratio sox / orv-render: %.2f (target: at least 3)\n", s / o
}'
