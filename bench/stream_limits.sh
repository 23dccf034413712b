#!/usr/bin/env bash
# Stream sessions at their limits, run by hand: durations a file cannot hold, a picture far larger than
# the video, and clips whose picture and sound end apart (bench/stream_limits.py). Everything runs inside a
# private network namespace that has only loopback.
#   bench/stream_limits.sh [BUILD_DIR]     (default: build/bench, built in Release when missing)
# Environment: PLAYS (default 15), SCENARIOS (default "claims picture ends").
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
PLAYS="${PLAYS:-15}"
SCENARIOS="${SCENARIOS:-claims picture ends}"

if [ -z "${CALVORO_BENCH_INSIDE:-}" ]; then
  for tool in ffmpeg python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
  [ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j 3 --target calvoro >/dev/null
  exec unshare -rn env CALVORO_BENCH_INSIDE=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$BUILD"
fi

# ---- inside the namespace
echo "# Calvoro stream limits, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for scenario in $SCENARIOS; do
  if [ "$scenario" = ends ]; then
    python3 "$ROOT/bench/stream_limits.py" "$BUILD/bin/calvoro" ends "$PLAYS"
  else
    python3 "$ROOT/bench/stream_limits.py" "$BUILD/bin/calvoro" "$scenario"
  fi
done
