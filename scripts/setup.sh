#!/usr/bin/env bash
# Shared by ./run and ./test: install what is missing, then configure and build.
set -euo pipefail

QM_PACKAGES=(
  cmake ninja-build g++ pkg-config ccache
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webchannel-dev libqt6svg6-dev
  qtkeychain-qt6-dev libgl-dev
  portaudio19-dev libsndfile1-dev librubberband-dev libsamplerate0-dev libfftw3-dev
  libssl-dev libcurl4-openssl-dev
  ffmpeg yt-dlp libarchive-tools openssl python3
  libgtest-dev libgmock-dev libbenchmark-dev
  jackd2 dbus dbus-x11 gnome-keyring libsecret-tools rubberband-cli
)

qm_install_missing() {
  local missing=()
  for p in "${QM_PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

qm_build() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  QM_BUILD_DIR="${QM_BUILD_DIR:-$root/build}"
  cmake -S "$root" -B "$QM_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$QM_BUILD_DIR" --parallel "${QM_JOBS:-$(nproc)}"
}
