#!/usr/bin/env bash
# The local separation engine.
#
#   start-local-stems.sh INPUT STAGE EXT MODELDIR LAYOUT
#
# INPUT     the song (or passage clip) to split
# STAGE     an existing folder that receives one <Name>.<EXT> file per stem
# EXT       "wav" or "mp3"
# MODELDIR  the folder of Demucs models (a Demucs model repository)
# LAYOUT    "best4", "fast4" or "six"
#
# Runs Demucs when the system's Python can import it and MODELDIR holds the
# layout's model; otherwise the spectral separator shipped beside this script.
# Progress goes to STAGE/.status, replaced whole on every update. Exits 0 only
# when every stem file was written and decodes to the song's length; otherwise
# the last line printed says what went wrong. SIGTERM stops the engine and
# everything it started (the app also sends it when it dies).
set -u

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

fail() {
    printf '%s\n' "$1"
    exit 1
}

if [ "$#" -ne 5 ]; then
    fail "The local engine needs five arguments: song, staging folder, format, model folder and layout."
fi
input=$1
stage=$2
ext=$3
modeldir=$4
layout=$5

case "$layout" in
best4) model=htdemucs_ft stems=4 ;;
fast4) model=htdemucs stems=4 ;;
six) model=htdemucs_6s stems=6 ;;
*) fail "Unknown stem layout “$layout”." ;;
esac
if [ "$stems" -eq 6 ]; then
    names=(Vocals Guitar Piano Bass Drums Other)
else
    names=(Vocals Bass Drums Other)
fi
case "$ext" in
wav | mp3) ;;
*) fail "Unknown stem format “$ext”." ;;
esac
[ -d "$stage" ] || fail "The staging folder “$stage” does not exist."
[ -f "$input" ] && [ -r "$input" ] || fail "Cannot read the song “${input##*/}”."

demucs_out="$stage/.demucs"
demucs_output="$stage/.demucs-output.txt"

write_status() {
    printf '%s' "$1" >"$stage/.status.tmp" && mv -f -- "$stage/.status.tmp" "$stage/.status"
}

# Every process below a pid, read from /proc before any is signalled
# (a signalled parent's children would be handed to init and lost from view).
descendants() {
    local child
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        printf '%s\n' "$child"
        descendants "$child"
    done
}

remove_partial_files() {
    local name
    for name in "${names[@]}"; do
        rm -f -- "$stage/.$name.$ext.part"
    done
    rm -rf -- "$demucs_out" "$demucs_output" "$stage/.status.tmp" "$stage/.check.txt"
}

# Signals a process and everything below it, then reaps it if it is our child.
stop_tree() {
    local pids=("$1")
    while read -r pid; do pids+=("$pid"); done < <(descendants "$1")
    kill -TERM "${pids[@]}" 2>/dev/null
    wait "$1" 2>/dev/null
}

on_stop() {
    trap '' TERM INT
    local pids=() job
    for job in $(jobs -p); do
        pids+=("$job")
        while read -r pid; do pids+=("$pid"); done < <(descendants "$job")
    done
    if [ "${#pids[@]}" -gt 0 ]; then
        kill -TERM "${pids[@]}" 2>/dev/null
    fi
    wait
    remove_partial_files
    printf '%s\n' "Separation stopped."
    exit 143
}
trap on_stop TERM INT

# The system's Python: Debian's own, else whichever python3 comes first on PATH.
if [ -x /usr/bin/python3 ]; then
    python=/usr/bin/python3
else
    python=$(command -v python3 || true)
fi

# True when that Python can import Demucs and MODELDIR holds every checkpoint of the
# model: either "<model>.th" or the "<model>.yaml" bag and each "<signature>*.th"
# that it lists. Imports nothing heavy, so it costs a fraction of a second.
demucs_ready() {
    [ -n "$python" ] || return 1
    "$python" - "$model" "$modeldir" >/dev/null 2>&1 <<'PY'
import importlib.util, os, re, sys

name, repo = sys.argv[1], sys.argv[2]
if importlib.util.find_spec("demucs") is None:
    sys.exit(1)
try:
    files = os.listdir(repo)
except OSError:
    sys.exit(1)

def has_checkpoint(signature):
    return any(f == signature + ".th" or (f.startswith(signature + "-") and f.endswith(".th")) for f in files)

if has_checkpoint(name):
    sys.exit(0)
try:
    with open(os.path.join(repo, name + ".yaml"), encoding="utf-8") as f:
        lines = f.read().splitlines()
except OSError:
    sys.exit(1)
signatures = []
for i, line in enumerate(lines):
    m = re.match(r"models:\s*(.*)$", line)
    if not m:
        continue
    rest = m.group(1).strip()
    if rest.startswith("["):
        signatures = [s.strip().strip("'\"") for s in rest.strip("[]").split(",") if s.strip()]
    else:
        for item in lines[i + 1:]:
            im = re.match(r"\s*-\s*(\S+)", item)
            if not im:
                break
            signatures.append(im.group(1).strip("'\""))
    break
sys.exit(0 if signatures and all(has_checkpoint(s) for s in signatures) else 1)
PY
}

# Last non-empty line of Demucs's output; progress bars end in carriage returns.
demucs_message() {
    tr '\r' '\n' <"$demucs_output" 2>/dev/null | grep -v '^[[:space:]]*$' | tail -n 1
}

run_demucs() {
    write_status "Starting Demucs ($model)…"
    rm -rf -- "$demucs_out"
    local format_args=(--int24)
    [ "$ext" = mp3 ] && format_args=(--mp3 --mp3-bitrate 320)
    # --repo points Demucs at the local model folder only, so it never downloads.
    "$python" -u -m demucs.separate --repo "$modeldir" -n "$model" -o "$demucs_out" \
        --filename "{stem}.{ext}" "${format_args[@]}" -- "$input" >"$demucs_output" 2>&1 &
    local child=$!
    # Demucs draws progress bars; a ticker turns the latest percentage into status.
    (
        while sleep 1; do
            percent=$(tail -c 400 "$demucs_output" 2>/dev/null | tr '\r' '\n' | grep -oE '[0-9]{1,3}%\|' | tail -n 1)
            [ -n "$percent" ] && write_status "Separating with Demucs… ${percent%|}"
        done
    ) &
    local ticker=$!
    wait "$child"
    local status=$?
    stop_tree "$ticker"
    rm -f -- "$stage/.status.tmp"
    cat -- "$demucs_output" 2>/dev/null
    if [ "$status" -ne 0 ]; then
        local message
        message=$(demucs_message)
        remove_partial_files
        if [ -n "$message" ]; then
            fail "Demucs failed: $message"
        fi
        fail "Demucs failed with exit code $status."
    fi
    local name
    for name in "${names[@]}"; do
        local produced="$demucs_out/$model/${name,,}.$ext"
        if [ -f "$produced" ]; then
            mv -f -- "$produced" "$stage/$name.$ext" || fail "Could not move the $name stem into place."
        fi
    done
    rm -rf -- "$demucs_out" "$demucs_output"
}

find_ffmpeg() {
    if [ -x "$here/ffmpeg" ]; then
        printf '%s\n' "$here/ffmpeg"
    else
        command -v ffmpeg
    fi
}

run_spectral() {
    local separator="$here/quillmarsh-separate"
    [ -x "$separator" ] || fail "The spectral separator is missing from this copy of Quillmarsh."
    local args=(--stems "$stems" --format "$ext" --status "$stage/.status")
    if [ "$ext" = mp3 ]; then
        local ffmpeg
        ffmpeg=$(find_ffmpeg) || fail "MP3 stems need ffmpeg, which is not installed."
        args+=(--ffmpeg "$ffmpeg")
    fi
    write_status "Separating stems… 0%"
    "$separator" "${args[@]}" -- "$input" "$stage" &
    local child=$!
    wait "$child"
    local status=$?
    if [ "$status" -gt 128 ]; then
        fail "The spectral separator was stopped by signal $((status - 128))."
    fi
    # Otherwise the separator's own last line already says what went wrong.
    [ "$status" -eq 0 ] || exit "$status"
}

if demucs_ready; then
    printf 'Separating with Demucs (%s).\n' "$model"
    run_demucs
else
    printf 'Separating with the spectral separator (%s stems).\n' "$stems"
    run_spectral
fi

# A stem counts only when it decodes, all of it, to the song's length: an encoder
# that ran out of disk can exit 0 and leave a file that stops early.
files=()
for name in "${names[@]}"; do
    file="$stage/$name.$ext"
    [ -f "$file" ] || fail "The engine did not write the $name stem."
    files+=("$file")
done
checker="$here/quillmarsh-separate"
[ -x "$checker" ] || fail "The spectral separator is missing from this copy of Quillmarsh."
write_status "Checking the stems…"
check_output="$stage/.check.txt"
# In the background and waited for, so that a stop is handled at once.
"$checker" --verify -- "$input" "${files[@]}" >"$check_output" 2>&1 &
wait "$!"
check_status=$?
if [ "$check_status" -ne 0 ]; then
    message=$(grep -v '^[[:space:]]*$' "$check_output" 2>/dev/null | tail -n 1)
    rm -f -- "$check_output"
    fail "${message:-The engine could not check the stems.}"
fi
rm -f -- "$check_output"
write_status "Stems ready."
exit 0
