#!/bin/sh
# jalv runs the plugin on JACK's dummy backend: it loads a factory preset through its console,
# changes a control, and stops cleanly on SIGINT. Usage: jalv_live.sh URI PRESET SYMBOL VALUE
set -u
uri=$1 preset=$2 sym=$3 val=$4
server=orv_jalv_$$
export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
dir=$(mktemp -d)
jackd --no-realtime -n "$server" -d dummy -r 48000 -p 256 >"$dir/jackd.log" 2>&1 &
jackd_pid=$!
cleanup() { kill "$jackd_pid" 2>/dev/null; wait "$jackd_pid" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
# jalv cannot start without a server: wait until it answers
i=0
until jack_lsp >/dev/null 2>&1; do
  i=$((i + 1))
  [ $i -lt 100 ] || { echo "JACK's dummy server did not come up"; cat "$dir/jackd.log"; exit 1; }
  sleep 0.1
done
mkfifo "$dir/in"
stdbuf -oL jalv -n orv_jalv "$uri" <"$dir/in" >"$dir/out" 2>&1 &
jalv_pid=$!
exec 3>"$dir/in"
wait_for() { # text in jalv's output, within 10 s
  i=0
  until grep -q -- "$1" "$dir/out"; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "no '$1' from jalv:"; cat "$dir/out"; exit 1; }
    sleep 0.1
  done
}
i=0
until jack_lsp 2>/dev/null | grep -q "orv_jalv:out_l"; do
  i=$((i + 1))
  [ $i -lt 100 ] || { echo "jalv's ports did not appear:"; cat "$dir/out"; exit 1; }
  sleep 0.1
done
echo "preset $uri#$(echo "$preset" | tr - _)" >&3
echo "set $sym $val" >&3
echo "controls" >&3
wait_for "^$sym = $val"
sleep 0.5
kill -INT "$jalv_pid"
wait "$jalv_pid"
rc=$?
exec 3>&-
cat "$dir/out"
[ $rc -eq 0 ] || { echo "jalv exited with $rc on SIGINT"; exit 1; }
# jalv names a preset it cannot find or read; its console shows only the controls it set itself
if grep -qi "error\|failed\|warning" "$dir/out"; then echo "jalv complained"; exit 1; fi
echo "jalv ok"
