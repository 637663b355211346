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
# The separator shipped beside this script splits the song with the layout's
# Demucs model from MODELDIR, downloading the model's released files into it on
# first use; when the model cannot be had it uses its built-in spectral separator
# and the status says why; so does STAGE/.notice, which the app reads and removes.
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
best4 | fast4) stems=4 ;;
six) stems=6 ;;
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
    rm -f -- "$stage/.status.tmp" "$stage/.check.txt" "$stage/.notice" "$stage/.notice.tmp"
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

find_ffmpeg() {
    if [ -x "$here/ffmpeg" ]; then
        printf '%s\n' "$here/ffmpeg"
    else
        command -v ffmpeg
    fi
}

run_separator() {
    local separator="$here/quillmarsh-separate"
    [ -x "$separator" ] || fail "The separator is missing from this copy of Quillmarsh."
    local args=(--models "$modeldir" --layout "$layout" --notice "$stage/.notice" --format "$ext"
        --status "$stage/.status")
    if [ "$ext" = mp3 ]; then
        local ffmpeg
        ffmpeg=$(find_ffmpeg) || fail "MP3 stems need ffmpeg, which is not installed."
        args+=(--ffmpeg "$ffmpeg")
    fi
    write_status "Preparing the separation…"
    "$separator" "${args[@]}" -- "$input" "$stage" &
    local child=$!
    wait "$child"
    local status=$?
    if [ "$status" -gt 128 ]; then
        fail "The separator was stopped by signal $((status - 128))."
    fi
    # Otherwise the separator's own last line already says what went wrong.
    [ "$status" -eq 0 ] || exit "$status"
}

printf 'Separating into %s stems.\n' "$stems"
run_separator

# A stem counts only when it decodes, all of it, to the song's length: an encoder
# that ran out of disk can exit 0 and leave a file that stops early.
files=()
for name in "${names[@]}"; do
    file="$stage/$name.$ext"
    [ -f "$file" ] || fail "The engine did not write the $name stem."
    files+=("$file")
done
checker="$here/quillmarsh-separate"
[ -x "$checker" ] || fail "The separator is missing from this copy of Quillmarsh."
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
