#!/usr/bin/env bash
# Thumbnails from pictures and large videos, run by hand (bench/pictures_bench.py): requests whose clients
# leave a backlog of pictures, then another device's thumbnail and a SIGTERM; a backlog whose clients
# stay, then a SIGTERM; pictures and a video too large to decode, all at once, with the summed resident
# size of the server and its children; grabs of videos just under the pixel limit, all at once, with the
# same sum; a photo and a 1080p video. Everything runs inside a private network namespace that has only
# loopback.
#   bench/pictures_bench.sh [BUILD_DIR]     (default: build/bench, built in Release when missing)
# Environment: ABANDONED (default "png12000 40 jpeg4000 100": kind and count pairs), REPEATS (default 3).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
ABANDONED="${ABANDONED:-png12000 40 jpeg4000 100}"
REPEATS="${REPEATS:-3}"

if [ -z "${CALVORO_BENCH_INSIDE:-}" ]; then
  for tool in ffmpeg ffprobe python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
  [ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j 3 --target calvoro >/dev/null
  exec unshare -rn env CALVORO_BENCH_INSIDE=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$BUILD"
fi

# ---- inside the namespace
ulimit -n 8192
echo "# Calvoro pictures, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
set -- $ABANDONED
for repeat in $(seq "$REPEATS"); do
  pairs=("$@")
  for ((i = 0; i < ${#pairs[@]}; i += 2)); do
    python3 "$ROOT/bench/pictures_bench.py" "$BUILD/bin/calvoro" abandoned "${pairs[i]}" "${pairs[i + 1]}"
    python3 "$ROOT/bench/pictures_bench.py" "$BUILD/bin/calvoro" queued "${pairs[i]}" "${pairs[i + 1]}"
  done
  python3 "$ROOT/bench/pictures_bench.py" "$BUILD/bin/calvoro" memory
  python3 "$ROOT/bench/pictures_bench.py" "$BUILD/bin/calvoro" grabs
  python3 "$ROOT/bench/pictures_bench.py" "$BUILD/bin/calvoro" photos
done
