#!/usr/bin/env bash
# The whole application, run as a user never would: offscreen, driven by its timing
# self-test, under a time limit.
#   window_selftest.sh <quillmarsh binary> play   the song plays, the log is written, exit 0
#   window_selftest.sh <quillmarsh binary> zoom   "ZOOMTEST START", exactly 360 "Z" lines, exit 0
# Playback needs a paced sound device: the JACK dummy server that ./test starts. Without
# one the playback run is skipped (status 77).
set -uo pipefail

app="$1"
mode="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/qm-window-XXXXXX")"
trap 'rm -rf "$work"' EXIT

if [ "$mode" = play ] && [ -z "${QM_JACK_SERVER:-}" ]; then
  echo "No JACK dummy server (run ./test): the playback run is skipped."
  exit 77
fi

# A home of its own, so the run neither reads nor writes the user's sessions and stems.
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME/Downloads"
export QT_QPA_PLATFORM=offscreen

# The song: six seconds of clicks at 120 BPM, 44.1 kHz stereo, 16-bit.
python3 - "$work/song.wav" <<'PY'
import math, struct, sys, wave
rate, seconds = 44100, 6
frames = bytearray()
for i in range(rate * seconds):
    t = (i % (rate // 2)) / rate          # time since the last beat
    v = math.sin(2 * math.pi * 1000 * t) * math.exp(-t * 400) if t < 0.005 else 0.0
    s = int(v * 0.8 * 32767)
    frames += struct.pack('<hh', s, s)
with wave.open(sys.argv[1], 'wb') as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate)
    w.writeframes(bytes(frames))
PY

export QMH_SYNC_TEST="$work/song.wav"
export QMH_SYNC_LOG="$work/sync.log"
[ "$mode" = zoom ] && export QMH_SYNC_ZOOMTEST=1

timeout 60 "$app" >"$work/out" 2>"$work/err"
status=$?
fail() {
  echo "FAIL: $*"
  echo "--- standard output"; cat "$work/out"
  echo "--- standard error"; tail -n 40 "$work/err"
  [ -f "$QMH_SYNC_LOG" ] && { echo "--- log (head)"; head -n 20 "$QMH_SYNC_LOG"; }
  exit 1
}
[ "$status" -eq 0 ] || fail "the run ended with status $status (124: it did not end by itself)"
[ -s "$QMH_SYNC_LOG" ] || fail "no timing log was written"

case "$mode" in
  play)
    grep -q '^D ' "$QMH_SYNC_LOG" || fail "the song never started playing (no D line)"
    echo "played: $(grep -c '^C ' "$QMH_SYNC_LOG") clicks heard, $(grep -c '^D ' "$QMH_SYNC_LOG") start(s)"
    ;;
  zoom)
    grep -qx 'ZOOMTEST START' "$work/out" || fail "no ZOOMTEST START line"
    z=$(grep -c '^Z ' "$QMH_SYNC_LOG")
    [ "$z" -eq 360 ] || fail "$z Z lines instead of 360"
    grep -q '^D ' "$QMH_SYNC_LOG" && fail "the zoom run played audio"
    echo "zoomed: 360 frames"
    ;;
  *) fail "unknown mode $mode" ;;
esac
