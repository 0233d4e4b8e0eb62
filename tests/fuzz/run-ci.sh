#!/usr/bin/env bash
# Bounded fuzzing: builds the fuzz targets with clang, libFuzzer, ASan and
# UBSan in build-fuzz/, then runs each from its seed corpus for a fixed time.
# FUZZ_SECONDS (default 40) sets the time per target (five targets: about
# 200 s in all); names given as arguments run only those targets.
# bench/fuzz-long.sh runs the same for longer.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
seconds=${FUZZ_SECONDS:-40}
cxx=${FUZZ_CXX:-clang++-16}
cc=${FUZZ_CC:-clang-16}

# libstdc++ 12 offers <expected> only when the compiler reports the C++20
# concepts of conditionally trivial members; clang 16 implements them but
# still reports the older value.
flags="-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined"
flags="$flags -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_TESTS=OFF -DCORVANE_FUZZ=ON \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="-g -O1 -fsanitize=address,undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
targets=(pop3_session smtp_session config_loader store_mail form_query)
if [ $# -gt 0 ]; then targets=("$@"); fi
cmake --build build-fuzz -j "${FUZZ_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

status=0
for t in "${targets[@]}"; do
  # Absolute paths: the targets change their working folder.
  work="$root/build-fuzz/corpus/$t"
  mkdir -p "$work" "$root/build-fuzz/crashes/$t"
  echo "== fuzz $t (${seconds} s)"
  # New inputs go to the scratch corpus; the committed seeds stay as they are.
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "build-fuzz/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$root/build-fuzz/crashes/$t/" "$work" "$root/tests/fuzz/corpus/$t" \
      >"build-fuzz/fuzz-$t.log" 2>&1; then
    status=1
    echo "fuzz $t FAILED; input(s) in build-fuzz/crashes/$t/"
    tail -n 60 "build-fuzz/fuzz-$t.log"
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "build-fuzz/fuzz-$t.log" || true
  fi
done
exit $status
