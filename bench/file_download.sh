#!/usr/bin/env bash
# The download benchmark in one command: installs curl and aria2c when missing, builds the
# benchmark into the build folder (default ./build) and runs it. Extra arguments go to the
# benchmark program (e.g. --benchmark_filter=large).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GLEANSTACK_BUILD_DIR:-build}"
bench/file_download_setup.sh
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target bench_file_download -j "${GLEANSTACK_BUILD_JOBS:-$(nproc)}"
exec "$build/bin/bench_file_download" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true "$@"
