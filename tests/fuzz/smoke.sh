#!/usr/bin/env bash
# smoke.sh <scripts/fuzz> build|<target>: what one fuzz CTest test runs.
set -uo pipefail
script=$1 what=$2
seconds=${HP_FUZZ_SMOKE_SECONDS:-10}
if [[ "$seconds" == 0 ]]; then
  echo "fuzz smoke runs switched off (HP_FUZZ_SMOKE_SECONDS=0)"
  exit 77
fi
if [[ "$what" == build ]]; then
  exec "$script" --build-only
fi
bin=$(find "$(dirname "$script")/../build/fuzz/fuzz" -name "fuzz_$what" -type f 2>/dev/null | head -1)
if [[ -z "$bin" ]]; then
  # The build test skipped (no clang) or this target's module is not built in this tree.
  echo "fuzz_$what was not built; see the fuzz.build test"
  exit 77
fi
exec "$script" --no-build "$seconds" "$what"
