#!/bin/bash
# Builds the mask estimator's training set: General MIDI songs from Debian
# packages other than the held-out ones, split into stems by program
# (split_midi.py) and rendered with several General MIDI soundfonts, so the
# estimator learns instruments rather than one soundfont's samples.
#
# Sources, with their licences:
#   python3-numpy, python3-torch, libopenblas0-pthread   for the features and train.py
#   freedoom               67 songs (BSD-style Freedoom licence), read out of the WADs
#   mma                    the example songs and groove demos, GPL-2+
#   openttd-openmsx        the tuning set's 31 songs, GPL-2.0, in the other soundfonts
#   make_songs.py          QM_SYNTH_SONGS (240) made-up songs with bands drawn from
#                          every General MIDI family, melodies on voices and reeds
#   soundfonts             FluidR3_GM (fluid-soundfont-gm, MIT), TimGM6mb
#                          (timgm6mb-soundfont, GPL-2), MuseScore General
#                          (musescore-general-soundfont-small, MIT)
# The held-out sets (planetblupi-music-midi, freedink-data, simutrans-data) are never used here.
#
# Usage: bench/separation_quality/build_training_set.sh [DATA_DIR]
#   (default build/separation-quality, the folder prepare.sh filled; run that first)
# Writes DATA_DIR/train-<font>/<song>.npy: the band amplitudes of the song's
# stems and mixture (make_features.py), from the song's first minute; the audio
# itself is not kept (it would take tens of gigabytes).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
data=${1:-$here/../../build/separation-quality}
mkdir -p "$data"
data=$(cd "$data" && pwd)
jobs=${QM_JOBS:-3}
seconds=60
# Debian's own interpreter, which the python3-* packages install into.
py=${QM_PYTHON:-/usr/bin/python3}

need=""
command -v fluidsynth >/dev/null || need="$need fluidsynth"
[ -f /usr/share/sounds/sf2/FluidR3_GM.sf2 ] || need="$need fluid-soundfont-gm"
[ -f /usr/share/sounds/sf2/TimGM6mb.sf2 ] || need="$need timgm6mb-soundfont"
[ -f /usr/share/sounds/sf3/MuseScore_General.sf3 ] || need="$need musescore-general-soundfont-small"
"$py" -c "import numpy, torch" 2>/dev/null || need="$need python3-numpy python3-torch"
# The trainer's matrix products: OpenBLAS instead of the reference BLAS.
[ -d /usr/lib/x86_64-linux-gnu/openblas-pthread ] || need="$need libopenblas0-pthread"
[ -z "$need" ] || apt-get install -y -qq $need

packages="$data/packages-train"
mkdir -p "$packages"
(cd "$packages" && for p in freedoom mma openttd-openmsx; do
  ls "$p"_*.deb >/dev/null 2>&1 || apt-get download "$p"
  [ -d "x_$p" ] || dpkg -x "$p"_*.deb "x_$p"
done)

# Freedoom keeps its music as standard MIDI files inside the WADs (lumps D_*).
midis="$packages/midi"
mkdir -p "$midis"
"$py" - "$packages/x_freedoom" "$midis" <<'PY'
import glob, struct, sys
for wad in sorted(glob.glob(sys.argv[1] + "/**/*.wad", recursive=True)):
    d = open(wad, "rb").read()
    count, table = struct.unpack("<ii", d[4:12])
    prefix = wad.rsplit("/", 1)[1][:-4]
    for i in range(count):
        pos, size, name = struct.unpack("<ii8s", d[table + 16 * i:table + 16 * i + 16])
        name = name.rstrip(b"\0").decode()
        if name.startswith("D_") and d[pos:pos + 4] == b"MThd":
            open(f"{sys.argv[2]}/{prefix}-{name.lower()}.mid", "wb").write(d[pos:pos + size])
PY
find "$packages/x_mma" -name '*.mid' | sort | while read -r f; do
  rel=${f#"$packages/x_mma/usr/share/"}
  cp -n "$f" "$midis/mma-$(echo "${rel%.mid}" | tr '/' '-').mid"
done
find "$packages/x_openttd-openmsx" -name '*.mid' | sort | while read -r f; do
  cp -n "$f" "$midis/openmsx-$(basename "$f")"
done

"$py" "$here/make_songs.py" "$midis" "${QM_SYNTH_SONGS:-240}" 1

render_song() { # font-name font-file song.mid
  local name=$1 font=$2 midi=$3
  local song out
  song=$(basename "$midi" .mid)
  out="$data/train-$name/$song.npy"
  [ -f "$out" ] && return 0
  # FluidR3 renders of the tuning songs already exist in the tuning set.
  [ "$name" = fluidr3 ] && [[ $song == openmsx-* ]] && return 0
  local work
  work=$(mktemp -d)
  "$py" "$here/cut_midi.py" "$midi" "$seconds" "$work/song.mid"
  "$py" "$here/split_midi.py" "$work/song.mid" "$work" >/dev/null
  for stem in Vocals Guitar Piano Bass Drums Other; do
    timeout 300 fluidsynth -ni -q -g 0.5 -r 44100 -O float -T wav -F "$work/$stem.wav" "$font" "$work/$stem.mid" >/dev/null
  done
  mkdir -p "$(dirname "$out")"
  "$py" "$here/make_features.py" "$work" "$seconds" "$out.tmp.npy" && mv "$out.tmp.npy" "$out"
  rm -rf "$work"
}
export -f render_song
export here data seconds py

# The tuning set's FluidR3 renders, made by prepare.sh, alongside the rendering.
mkdir -p "$data/train-fluidr3"
for song in "$data"/tuning/*/; do
  [ -f "$song/present" ] || continue # not rendered yet: prepare.sh is still running
  out="$data/train-fluidr3/openmsx-$(basename "$song").npy"
  [ -f "$out" ] || "$py" "$here/make_features.py" "$song" 90 "$out"
done &

# Songs in a fixed shuffled order, each in every soundfont in turn, so that a
# set cut short still holds every source and soundfont.
find "$midis" -name '*.mid' | sort | shuf --random-source=<(yes) | while read -r midi; do
  for pair in fluidr3:/usr/share/sounds/sf2/FluidR3_GM.sf2 timgm6mb:/usr/share/sounds/sf2/TimGM6mb.sf2 \
    musescore:/usr/share/sounds/sf3/MuseScore_General.sf3; do
    echo "${pair%%:*} ${pair#*:} $midi"
  done
done | xargs -P "$jobs" -L 1 bash -c 'render_song "$0" "$1" "$2"'
wait
echo "training songs ready in $data"
