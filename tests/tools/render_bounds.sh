#!/bin/sh
# orv-render's outside inputs are bounded: a WAV header that claims 4 GiB of data (on a pipe or
# in a file) and a tail of ten minutes at the highest rate run in a 2 GB address space, and the
# output ends where the input's data does; a preset that is not a readable file is a usage error.
# Usage: render_bounds.sh ORV_RENDER WORKDIR [no-limits]
# (no-limits: a sanitizer or an emulator owns the address space, so the memory bound is left out)
set -u
render=$1
cd "$2" || exit 1
limits=${3:-}
fail() { echo "render_bounds: $*" >&2; exit 1; }

# 48 kHz 16-bit stereo; the data chunk's size is 0xFFFFFFF0 bytes, a second of silence follows
wav() {
  printf 'RIFF\377\377\377\377WAVEfmt \020\000\000\000\001\000\002\000\200\273\000\000\000\356\002\000\004\000\020\000'
  printf 'data\360\377\377\377'
  head -c 192000 /dev/zero
}
bounded() { if [ -z "$limits" ]; then ulimit -v 2000000; fi; "$@"; }

if [ -z "$limits" ]; then
  wav > claims.wav
  for mode in "" "--drift 100"; do
    for from in pipe file; do
      rm -f out.wav
      # shellcheck disable=SC2086
      if [ $from = pipe ]; then
        wav | (bounded $render --quiet $mode --tail 0.5 --format s16 -o out.wav -)
      else
        (bounded $render --quiet $mode --tail 0.5 --format s16 -o out.wav claims.wav)
      fi || fail "$from input $mode failed"
      size=$(wc -c < out.wav)
      # 1.5 s of 16-bit stereo and a header: the input ends where its data does, not its header
      [ "$size" -ge 288000 ] && [ "$size" -le 289000 ] || fail "$from input $mode: $size bytes out"
    done
  done
  (bounded timeout 2 $render --quiet --tail 600 --rate 768000 --format s16 -o /dev/null)
  rc=$?
  [ $rc -eq 124 ] || fail "a ten-minute tail at 768 kHz ended with status $rc before its time was up"
fi

mkdir -p presets.d
for p in presets.d/ presets.d/. presets.d/missing.toml /dev/null; do
  $render --preset "$p" --show-params > /dev/null 2> err.txt
  rc=$?
  [ $rc -eq 2 ] || fail "--preset $p: status $rc, not 2"
  grep -q "$p" err.txt || fail "--preset $p: the message does not name it"
done
echo "render_bounds: ok"
