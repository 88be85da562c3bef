#!/usr/bin/env bash
# Builds everything and passes every test: a normal build; a 64-bit ARM cross build with its
# suite under emulation; the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer; every multi-threaded test under ThreadSanitizer; and a bounded
# fuzzing run (ORV_FUZZ_SECONDS, default 180), with the line coverage the engine target's corpus
# reaches. The build folders are build, build-arm64, build-asan, build-tsan, build-fuzz and
# build-cov; ORV_BUILD renames the first, and the others take its name as their stem. Longer runs than these, by hand:
#   build/tests/soak/orv_soak --minutes 60 --seed 7        (automation soak, audio minutes)
#   build-fuzz/tests/fuzz/orv_fuzz -max_total_time=3600 build-fuzz/corpus/orv_fuzz tests/fuzz/corpus
set -euo pipefail
cd "$(dirname "$0")/.."
# stage NAME: prints how long the stage that ends here took
stage_t0=$SECONDS
stage() { echo "=== stage $1: $((SECONDS - stage_t0)) s"; stage_t0=$SECONDS; }
bash scripts/setup.sh
stage "setup"
jobs=$(nproc)
b=${ORV_BUILD:-build}

cmake -S . -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$b" -j "$jobs"
ctest --test-dir "$b" -j "$jobs" --output-on-failure
stage "build and test"

# --- Python package: pytest on Debian's interpreter, against the build tree ---
if [ -d "$b/python/orv" ]; then
  ORV_BUILD="$PWD/$b" PYTHONPATH="$PWD/$b/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests \
    || { rc=$?; echo "Python tests failed (pytest exit status $rc)" >&2; exit "$rc"; }
else
  echo "Python tests skipped: $b was configured with ORV_PYTHON=OFF"
fi
# the float64 reference player that the amp's accuracy test compares with, checked on its own
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/amp \
  || { rc=$?; echo "Reference player tests failed (pytest exit status $rc)" >&2; exit "$rc"; }
stage "python"
# --- end of the Python package's block ---

# ---- 64-bit ARM (Raspberry Pi 4 and 5 class boards), under qemu-aarch64 ----------------------
# The cross build of everything but the benchmarks (an emulator times nothing; the README's
# cross build makes them for the board), and the whole suite run by the emulator (ctest runs
# each program through the toolchain's emulator), golden renders bit for bit as on x86; the
# clock simulations take the same part of their tables as under the sanitizers, and the page's
# browser tests stay native. Sanitizers and fuzzing stay on x86. Left out, because they cannot
# work under emulation:
#  - the soak's resident-memory check (ORV_SOAK_RSS=OFF): it would measure the emulator, whose
#    memory grows with the code it translates; the soak still checks allocations and output.
#  - vcard.Jack.*: it needs ALSA's JACK plugin for arm64 (libasound2-plugins:arm64, which
#    brings an arm64 media stack), and an x86 JACK server serving an emulated client.
#  - vcard.JackClient.*: libjack for arm64 (libjack-jackd2-0:arm64) talking to the x86 server
#    through its shared memory, whose layout is the server's build's, not the emulated client's;
#    and a synchronous server would wait on a client running at a tenth of its speed.
# Two audio minutes of soak: the emulator runs it at a tenth of native speed.
cmake -S . -B "$b-arm64" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" -DORV_SOAK_RSS=OFF -DORV_LV2=OFF -DORV_PYTHON=OFF -DORV_SOAK_CI_MINUTES=2 \
  -DORV_BENCH=OFF
cmake --build "$b-arm64" -j "$jobs"
ctest --test-dir "$b-arm64" -j "$jobs" --output-on-failure -E '^vcard\.Jack(Client)?[./]'
stage "arm64"
# ---- end of the ARM stage ---------------------------------------------------------------------

# clang for the sanitizer runs: it also checks float-to-int conversions for overflow
CC=clang CXX=clang++ cmake -S . -B "$b-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_BENCH=OFF \
  -DORV_SANITIZE="address,undefined,float-cast-overflow"
cmake --build "$b-asan" -j "$jobs"
# Left out here: the stop of real-time threads pinned to one core. ASan's runtime takes spin
# locks of its own; a FIFO thread spinning on one that the preempted host holds keeps the core
# until the kernel's real-time throttling (about 1 s), which is the sanitizer's timing, not the
# library's. The test runs in the plain, ARM and TSan stages.
# The elastic card's drift measurements run in the plain and ARM stages only, under neither
# sanitizer: a bound on a mean of clock timing, which a sanitizer's slowed threads (hundreds of
# late captures a run) overstep now and then without any fault of the reader's. The same
# threads and ring run under both in every other card test.
clock_means='^vcard\.Elastic/Drift\.ReaderSettlesOnTheClockDrift'
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$b-asan" -j "$jobs" --output-on-failure \
  -E "^vcard\.Host\.StopOnOneCoreWithRealTimeThreads|$clock_means"
stage "asan"

# ThreadSanitizer on every multi-threaded test: the live I/O program, the engine under
# concurrent use (amp captures loading among them), and everything on the virtual sound card. Races inside
# ALSA's JACK plugin and libjack are suppressed by the card's list.
CC=clang CXX=clang++ cmake -S . -B "$b-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BENCH=OFF \
  -DORV_SANITIZE=thread
# only what this stage runs: the threads' tests and the programs and plug-ins they drive
cmake --build "$b-tsan" -j "$jobs" --target test_live test_safety test_vcard test_standin test_pedal_play orv-live test_amp \
  orv_lv2 orv_lilv_files
tsan="halt_on_error=1 second_deadlock_stack=1"
if [ -f tests/vcard/tsan.supp ]; then tsan="$tsan suppressions=$PWD/tests/vcard/tsan.supp"; fi
TSAN_OPTIONS="$tsan" "$b-tsan"/tests/test_live
# a capture loading on a host thread while the audio thread plays (a few seconds)
TSAN_OPTIONS="$tsan" "$b-tsan"/tests/test_amp --gtest_filter='AmpStage.LoadsRaceTheAudioThread'
# the plugin's run on one thread, its worker loading files on another, the host saving on a third
TSAN_OPTIONS="$tsan" ctest --test-dir "$b-tsan" --output-on-failure -R '^lv2\.files_(thread|bad|state)$'
# Left out: the JACK client's tests on the dummy server. Their clients hand samples to each
# other through JACK's port buffers, ordered by the server across processes, which the
# sanitizer cannot see; the client's own callback work runs here in test_live (JackRun).
TSAN_OPTIONS="$tsan" ctest --test-dir "$b-tsan" -j "$jobs" --output-on-failure \
  -R '^(safety|vcard|live)\.|^pedal\.play\.(CcThrottle|MidiReader)\.' -E "$clock_means|^vcard\.JackClient[./]"
stage "tsan"

# Fuzzing: the library and the tools instrumented for coverage under ASan and UBSan; each target
# starts from its kept corpus (tests/fuzz/corpus*) plus what earlier runs here found (kept in the
# build tree). The targets run side by side, one per core: the engine's alone on the first,
# the others sharing the rest in turn, so the stage takes about ORV_FUZZ_SECONDS whatever the
# number of cores. Each fuzzer's log is in $b-fuzz/logs; the summary gives its inputs per second.
CC=clang CXX=clang++ cmake -S . -B "$b-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BENCH=OFF \
  -DORV_LV2=OFF -DORV_FUZZ=ON -DORV_SANITIZE="fuzzer-no-link,address,undefined,float-cast-overflow"
cmake --build "$b-fuzz" -j "$jobs" --target orv_fuzz orv_fuzz_preset orv_fuzz_audio orv_fuzz_pedal orv_fuzz_amp
stage "fuzz build"
fuzz_seconds=${ORV_FUZZ_SECONDS:-180}
mkdir -p "$b-fuzz"/artifacts "$b-fuzz"/logs
# name, corpus kept in the repository, options
fuzz_targets=(
  "orv_fuzz|tests/fuzz/corpus|-timeout=30 -rss_limit_mb=4096"
  "orv_fuzz_preset|tests/fuzz/corpus_preset|-timeout=10 -rss_limit_mb=512 -max_len=4096 -dict=tests/fuzz/preset.dict"
  "orv_fuzz_audio|tests/fuzz/corpus_audio|-timeout=10 -rss_limit_mb=512 -max_len=16384 -dict=tests/fuzz/audio.dict"
  "orv_fuzz_pedal|tests/fuzz/corpus_pedal|-timeout=10 -rss_limit_mb=512 -max_len=4096"
  "orv_fuzz_amp|tests/fuzz/corpus_amp|-timeout=10 -rss_limit_mb=1024 -max_len=65536"
)
run_fuzzer() { # name kept-corpus seconds options...
  local name=$1 kept=$2 secs=$3
  shift 3
  mkdir -p "$b-fuzz/corpus/$name"
  ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16:allocator_release_to_os_interval_ms=-1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$b-fuzz/tests/fuzz/$name" -max_total_time="$secs" -print_final_stats=1 "$@" \
      -artifact_prefix="$b-fuzz/artifacts/$name-" "$b-fuzz/corpus/$name" "$kept" > "$b-fuzz/logs/$name.log" 2>&1
}
# lanes: one per core; with two or more, the engine's target has the first to itself
lanes=$(( jobs < 1 ? 1 : jobs ))
declare -a lane_of
for i in "${!fuzz_targets[@]}"; do
  if (( lanes == 1 )); then lane_of[i]=0
  elif (( i == 0 )); then lane_of[i]=0
  else lane_of[i]=$(( 1 + (i - 1) % (lanes - 1) )); fi
done
fuzz_pids=()
for ((l = 0; l < lanes; l++)); do
  mine=()
  for i in "${!fuzz_targets[@]}"; do (( lane_of[i] == l )) && mine+=("$i"); done
  (( ${#mine[@]} )) || continue
  (
    for i in "${mine[@]}"; do
      IFS='|' read -r name kept opts <<< "${fuzz_targets[i]}"
      # shellcheck disable=SC2086
      run_fuzzer "$name" "$kept" $(( fuzz_seconds / ${#mine[@]} )) $opts || exit 1
    done
  ) &
  fuzz_pids+=($!)
done
fuzz_failed=0
for pid in "${fuzz_pids[@]}"; do wait "$pid" || fuzz_failed=1; done
for t in "${fuzz_targets[@]}"; do
  name=${t%%|*}
  log="$b-fuzz/logs/$name.log"
  runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 \2/p' "$log" | tail -1)
  if [ -n "$runs" ]; then
    set -- $runs
    echo "fuzz $name: $1 inputs in $2 s, $(( $1 / ($2 > 0 ? $2 : 1) )) inputs/s"
  else
    echo "fuzz $name: FAILED, the end of its log ($log):"
    tail -n 40 "$log"
  fi
done
stage "fuzz run"
if (( fuzz_failed )); then echo "a fuzzer failed: inputs in $b-fuzz/artifacts" >&2; exit 1; fi

# Line coverage of the signal path's layers (everything but live I/O) that the engine target's
# corpus reaches: the kept seeds and what this run found, replayed by a build that counts lines.
CC=clang CXX=clang++ cmake -S . -B "$b-cov" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_BENCH=OFF -DORV_TOOLS=OFF \
  -DORV_LV2=OFF -DORV_PYTHON=OFF -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate"
cmake --build "$b-cov" -j "$jobs" --target orv_fuzz_replay
rm -rf "$b-cov"/profile && mkdir -p "$b-cov"/profile
LLVM_PROFILE_FILE="$PWD/$b-cov/profile/%p.profraw" "$b-cov"/tests/fuzz/orv_fuzz_replay tests/fuzz/corpus "$b-fuzz"/corpus/orv_fuzz
llvm-profdata merge -sparse "$b-cov"/profile/*.profraw -o "$b-cov"/engine.profdata
llvm-cov report "$b-cov"/tests/fuzz/orv_fuzz_replay -instr-profile="$b-cov"/engine.profdata \
  native/prim native/effects native/engine native/api | tee "$b-cov"/engine-coverage.txt | tail -1 |
  awk '{ print "engine fuzz corpus: line coverage of prim, effects, engine and api " $(NF-3) }'
stage "fuzz coverage"
