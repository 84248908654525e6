#!/usr/bin/env bash
# Input path delay on a virtual display. Usage: bench/input/run.sh [build-folder]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
bin="$build/bench/input/hp_bench_input"
[[ -x "$bin" ]] || { echo "build $bin first (cmake -DHP_BENCH=ON; target hp_bench_input)"; exit 1; }
source "$here/../../scripts/lib/services.sh"
hp_services_start
"$bin"
