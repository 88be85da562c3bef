#!/usr/bin/env bash
# Builds everything and passes every test: a normal build; a 64-bit ARM cross build with its
# suite under emulation; the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer; every multi-threaded test under ThreadSanitizer; and a bounded
# fuzzing run (ORV_FUZZ_SECONDS, default 180). The build folders are build, build-arm64,
# build-asan, build-tsan and build-fuzz; ORV_BUILD renames the first, and the others take its
# name as their stem. Longer runs than these, by hand:
#   build/tests/soak/orv_soak --minutes 60 --seed 7        (automation soak, audio minutes)
#   build-fuzz/tests/fuzz/orv_fuzz -max_total_time=3600 build-fuzz/corpus tests/fuzz/corpus
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
b=${ORV_BUILD:-build}

cmake -S . -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$b" -j "$jobs"
ctest --test-dir "$b" -j "$jobs" --output-on-failure

# --- Python package: pytest on Debian's interpreter, against the build tree ---
if [ -d "$b/python/orv" ]; then
  ORV_BUILD="$PWD/$b" PYTHONPATH="$PWD/$b/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests \
    || { rc=$?; echo "Python tests failed (pytest exit status $rc)" >&2; exit "$rc"; }
else
  echo "Python tests skipped: $b was configured with ORV_PYTHON=OFF"
fi
# --- end of the Python package's block ---

# ---- 64-bit ARM (Raspberry Pi 4 and 5 class boards), under qemu-aarch64 ----------------------
# The cross build of everything, benchmarks included, and the whole suite run by the emulator
# (ctest runs each program through the toolchain's emulator), golden renders bit for bit as on
# x86. Sanitizers and fuzzing stay on x86. Left out, because they cannot work under emulation:
#  - the soak's resident-memory check (ORV_SOAK_RSS=OFF): it would measure the emulator, whose
#    memory grows with the code it translates; the soak still checks allocations and output.
#  - vcard.Jack.*: it needs ALSA's JACK plugin for arm64 (libasound2-plugins:arm64, which
#    brings an arm64 media stack), and an x86 JACK server serving an emulated client.
# Two audio minutes of soak: the emulator runs it at a tenth of native speed.
cmake -S . -B "$b-arm64" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" -DORV_SOAK_RSS=OFF -DORV_LV2=OFF -DORV_PYTHON=OFF -DORV_SOAK_CI_MINUTES=2
cmake --build "$b-arm64" -j "$jobs"
ctest --test-dir "$b-arm64" -j "$jobs" --output-on-failure -E '^vcard\.Jack\.'
# ---- end of the ARM stage ---------------------------------------------------------------------

# clang for the sanitizer runs: it also checks float-to-int conversions for overflow
CC=clang CXX=clang++ cmake -S . -B "$b-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_BENCH=OFF \
  -DORV_SANITIZE="address,undefined,float-cast-overflow"
cmake --build "$b-asan" -j "$jobs"
# Left out here: the stop of real-time threads pinned to one core. ASan's runtime takes spin
# locks of its own; a FIFO thread spinning on one that the preempted host holds keeps the core
# until the kernel's real-time throttling (about 1 s), which is the sanitizer's timing, not the
# library's. The test runs in the plain, ARM and TSan stages.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$b-asan" -j "$jobs" --output-on-failure -E '^vcard\.Host\.StopOnOneCoreWithRealTimeThreads'

# ThreadSanitizer on every multi-threaded test: the live I/O program, the engine under
# concurrent use, and everything on the virtual sound card. Races inside
# ALSA's JACK plugin and libjack are suppressed by the card's list.
CC=clang CXX=clang++ cmake -S . -B "$b-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BENCH=OFF \
  -DORV_SANITIZE=thread
cmake --build "$b-tsan" -j "$jobs"
tsan="halt_on_error=1 second_deadlock_stack=1"
if [ -f tests/vcard/tsan.supp ]; then tsan="$tsan suppressions=$PWD/tests/vcard/tsan.supp"; fi
TSAN_OPTIONS="$tsan" "$b-tsan"/tests/test_live
TSAN_OPTIONS="$tsan" ctest --test-dir "$b-tsan" -j "$jobs" --output-on-failure -R '^(safety|vcard|live)\.'

# Fuzzing: the library instrumented for coverage under ASan and UBSan, the seed corpus of the
# repository plus whatever this run finds (kept in the build tree).
CC=clang CXX=clang++ cmake -S . -B "$b-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BENCH=OFF \
  -DORV_TOOLS=OFF -DORV_FUZZ=ON -DORV_SANITIZE="fuzzer-no-link,address,undefined,float-cast-overflow"
cmake --build "$b-fuzz" -j "$jobs" --target orv_fuzz
mkdir -p "$b-fuzz"/corpus "$b-fuzz"/artifacts
ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16:allocator_release_to_os_interval_ms=-1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$b-fuzz"/tests/fuzz/orv_fuzz -fork="$jobs" -max_total_time="${ORV_FUZZ_SECONDS:-180}" -timeout=30 \
    -rss_limit_mb=4096 -artifact_prefix="$b-fuzz"/artifacts/ "$b-fuzz"/corpus tests/fuzz/corpus
