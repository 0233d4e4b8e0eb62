#!/usr/bin/env bash
# The long fuzz run: the same clang/libFuzzer/ASan/UBSan build in build-fuzz/
# as the bounded run in CI (tests/fuzz/run-ci.sh), each target for
# FUZZ_SECONDS (default 600). New inputs collect in build-fuzz/corpus/<target>/
# and stay there, so every run starts where the last one ended; crashing
# inputs land in build-fuzz/crashes/<target>/.
#
#     bench/fuzz-long.sh                    # all targets, 600 s each
#     FUZZ_SECONDS=1800 bench/fuzz-long.sh form_query smtp_session
#
# FUZZ_JOBS (default 3) bounds the build's parallel jobs. Run it by hand,
# not in CI; `taskset -c 0-2` keeps it off the others' cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export FUZZ_SECONDS=${FUZZ_SECONDS:-600}
export FUZZ_JOBS=${FUZZ_JOBS:-3}
exec "$root/tests/fuzz/run-ci.sh" "$@"
