#!/usr/bin/env bash
# Shared by ./run and ./test: install what is missing, then configure and build.
set -euo pipefail

QM_PACKAGES=(
  cmake ninja-build g++ pkg-config ccache
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webchannel-dev qt6-svg-dev
  qtkeychain-qt6-dev libgl-dev
  portaudio19-dev libsndfile1-dev librubberband-dev libsamplerate0-dev libfftw3-dev libopenblas-dev
  libssl-dev libcurl4-openssl-dev
  libzip-dev
  ffmpeg yt-dlp libarchive-tools openssl python3 curl gnupg gpgv
  libgtest-dev libgmock-dev libbenchmark-dev
  jackd2 dbus dbus-x11 gnome-keyring libsecret-tools rubberband-cli
  fonts-dejavu-core
  clang libclang-rt-14-dev
  python3-botocore nodejs
)

# Prints the listed packages that are not installed, one a line. Only a real package
# name can ever be installed: a virtual name would be printed every time, and every
# start would then ask the package manager (and fail without a network).
qm_missing_packages() {
  local p status
  for p in "${QM_PACKAGES[@]}"; do
    status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
    [ "$status" = "install ok installed" ] || echo "$p"
  done
}

qm_install_missing() {
  local missing=()
  mapfile -t missing < <(qm_missing_packages)
  # Debian ships npm as a package of its own; NodeSource's nodejs carries it and
  # conflicts with that package, so ask for it only when there is no npm at all.
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# s3rver, the object store the cloud tests run against, at a pinned version in the
# project's own .cache/node (never globally). Install scripts of the packages are not
# run. Without npm the s3rver tests skip and say why.
QM_S3RVER_VERSION=3.7.1
qm_install_s3rver() {
  local root prefix
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  prefix="$root/.cache/node"
  if [ "$(cd "$prefix" 2>/dev/null && node -p 'require("s3rver/package.json").version' 2>/dev/null)" = "$QM_S3RVER_VERSION" ]; then
    return 0
  fi
  command -v npm >/dev/null 2>&1 || { echo "No npm: the s3rver tests will skip."; return 0; }
  mkdir -p "$prefix"
  npm install --prefix "$prefix" --no-audit --no-fund --ignore-scripts --no-save \
    "s3rver@$QM_S3RVER_VERSION" >/dev/null || echo "s3rver could not be installed: its tests will skip."
}

qm_build() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  QM_BUILD_DIR="${QM_BUILD_DIR:-$root/build}"
  # Compiler cache entries keyed on paths relative to the checkout, so that a
  # second clone or worktree of the same sources reuses them.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  # QM_CMAKE_ARGS adds configure options, split at spaces (-DQM_SANITIZE=ON).
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$QM_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QM_CMAKE_ARGS:-} >/dev/null
  cmake --build "$QM_BUILD_DIR" --parallel "${QM_JOBS:-$(nproc)}"
}

# The keychain tests need a Secret Service. They get a private session bus with an
# unlocked gnome-keyring of their own in a temporary home, so the user's bus and
# keyrings are never touched; without it they skip. Stopped by process id.
qm_start_private_keyring() {
  QM_KEYRING_HOME="$(mktemp -d "${TMPDIR:-/tmp}/qm-keyring-XXXXXX")"
  mkdir -m 700 "$QM_KEYRING_HOME/run"
  local bus
  if ! bus="$(HOME="$QM_KEYRING_HOME" XDG_RUNTIME_DIR="$QM_KEYRING_HOME/run" dbus-launch --sh-syntax 2>/dev/null)"; then
    echo "No private D-Bus session: the keychain tests will skip."
    return 0
  fi
  eval "$bus"
  export DBUS_SESSION_BUS_ADDRESS
  QM_DBUS_PID="$DBUS_SESSION_BUS_PID"
  printf 'quillmarsh-tests' | HOME="$QM_KEYRING_HOME" XDG_DATA_HOME="$QM_KEYRING_HOME/share" \
    XDG_RUNTIME_DIR="$QM_KEYRING_HOME/run" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  QM_KEYRING_PID=$!
  # The daemon claims its bus name shortly after it starts.
  local i
  for i in $(seq 1 50); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; then
      export QM_PRIVATE_KEYRING=1
      return 0
    fi
    sleep 0.1
  done
  echo "The private keyring did not start: the keychain tests will skip."
}

qm_stop_private_keyring() {
  [ -n "${QM_KEYRING_PID:-}" ] && kill "$QM_KEYRING_PID" 2>/dev/null && wait "$QM_KEYRING_PID" 2>/dev/null
  [ -n "${QM_DBUS_PID:-}" ] && kill "$QM_DBUS_PID" 2>/dev/null
  [ -n "${QM_KEYRING_HOME:-}" ] && rm -rf "$QM_KEYRING_HOME"
  return 0
}
