#!/bin/bash
# Builds the separation evaluation set: General MIDI songs from Debian packages,
# split into stems by program (split_midi.py), each stem rendered with
# fluidsynth and the FluidR3 General MIDI soundfont as 32-bit float WAV. The
# mixture is the sum of the stems, made by the scorer.
#
# Sources, with their licences:
#   openttd-openmsx        31 songs, GPL-2.0         (the tuning set)
#   planetblupi-music-midi 10 songs, GPL-3+          (held out: a second look)
#   freedink-data          12 songs (its copyright file: GPL-2+, CC BY 3.0 and a zlib-style
#                          licence; held out too: a third look)
#   simutrans-data         53 songs, Artistic-1.0    (held out: the largest look, heldout3)
#   fluid-soundfont-gm     the FluidR3 soundfont, MIT
#
# Usage: bench/separation_quality/prepare.sh [DATA_DIR]   (default build/separation-quality)
# Writes DATA_DIR/<set>/<song>/<Stem>.wav and DATA_DIR/<set>/<song>/present.
# Installs the packages it needs (root); nothing here is part of the build or CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
data=${1:-$here/../../build/separation-quality}
mkdir -p "$data"
data=$(cd "$data" && pwd)
jobs=${QM_JOBS:-3}

if ! command -v fluidsynth >/dev/null || [ ! -f /usr/share/sounds/sf2/FluidR3_GM.sf2 ]; then
  apt-get install -y -qq fluidsynth fluid-soundfont-gm
fi
soundfont=/usr/share/sounds/sf2/FluidR3_GM.sf2

packages="$data/packages"
mkdir -p "$packages"
(cd "$packages" && for p in openttd-openmsx planetblupi-music-midi freedink-data simutrans-data; do
  ls "$p"_*.deb >/dev/null 2>&1 || apt-get download "$p"
  [ -d "x_$p" ] || dpkg -x "$p"_*.deb "x_$p"
done)

render_song() { # set song.mid
  local set=$1 midi=$2
  local song out
  song=$(basename "$midi" .mid)
  out="$data/$set/$song"
  [ -f "$out/present" ] && return 0
  mkdir -p "$out"
  python3 "$here/split_midi.py" "$midi" "$out" >"$out/present.tmp"
  for stem in Vocals Guitar Piano Bass Drums Other; do
    fluidsynth -ni -q -g 0.5 -r 44100 -O float -T wav -F "$out/$stem.wav" "$soundfont" "$out/$stem.mid" >/dev/null
  done
  mv "$out/present.tmp" "$out/present"
}
export -f render_song
export here data soundfont

{
  find "$packages/x_openttd-openmsx" -name '*.mid' | sort | sed 's/^/tuning /'
  find "$packages/x_planetblupi-music-midi" -name '*.mid' | sort | sed 's/^/heldout /'
  find "$packages/x_freedink-data" -name '*.mid' | sort | sed 's/^/heldout2 /'
  find "$packages/x_simutrans-data" -name '*.mid' | sort | sed 's/^/heldout3 /'
} | xargs -P "$jobs" -L 1 bash -c 'render_song "$0" "$1"'
echo "songs ready in $data"
