#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds what the suite needs (on a
# clean clone too: what scripts/setup.sh built is reused, not required), and runs the
# host tests under both sanitizers and the Windows tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh tests

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}

# Tests run side by side, one per core: most of the longest wait on a card's seconds.
# Those that share something the machine has once (merloxd's one service and default
# pipe under Wine) say so with a resource lock; one that must run alone, with RUN_SERIAL.
jobs=${MERLOX_TEST_JOBS:-$(nproc)}

status=0
# The host trees' tests wait on the simulated cards' seconds far more than they
# compute (at one per core the cores were busy a third of the time): two per core.
for dir in build/host-asan build/host-tsan; do
  echo "== testing $dir"
  (cd "$dir" && ctest -j "$((jobs * 2))" --output-on-failure --no-tests=error) || status=1
done
# Under Wine a test program now and then fails to start at all (no output, in a few
# hundredths of a second), when it starts just as the Wine server of the test before
# it is shutting down. A test that fails is run once more; one that fails twice fails.
echo "== testing build/windows"
(cd build/windows && ctest -j "$jobs" --output-on-failure --no-tests=error --repeat until-pass:2) ||
  status=1
echo "== testing build/host (the bindings, the docs' examples, the benchmark's smoke run, monitoring with Prometheus, Alertmanager and Chromium, the rules' promtool tests)"
(cd build/host && ctest -j "$jobs" --output-on-failure --no-tests=error \
  -L 'bindings|docs|benchmark|monitoring') || status=1
echo "== testing build/fuzz (each fuzzer's kept corpus, then a short run of each)"
(cd build/fuzz && ctest -j "$jobs" --output-on-failure --no-tests=error -L fuzz) || status=1
exit $status
