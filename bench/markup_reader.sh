#!/usr/bin/env bash
# One command for the rule-table parser benchmark: installs parsel (the peer) if missing, builds
# bench_markup_reader and runs it. Arguments go to the benchmark (--rounds N, --batches 50,200,800).
# The build folder is ./build unless GLEANSTACK_BUILD_DIR says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GLEANSTACK_BUILD_DIR:-build}"
bench/markup_reader_setup.sh
cmake --build "$build" --target bench_markup_reader
exec "$build/bin/bench_markup_reader" "$@"
