#!/bin/bash
# Installs the newest yt-dlp release into the program's tools folder when it is newer
# than the copy in use, and prints one status line for the user.
#
#   update-ytdlp.sh TOOLS_FOLDER CURRENT_YTDLP
#
# TOOLS_FOLDER receives copies named "yt-dlp-YYYY.MM.DD[.N]"; CURRENT_YTDLP is the
# copy in use, or an empty argument.
#
# Nothing downloaded is run or installed before it is proven genuine: the release's
# checksum list must carry a valid signature by the yt-dlp release key pinned beside
# this script, the file's SHA-256 must be the one that list gives, and the version
# read from inside the file must look like a release version. Every transfer is
# HTTPS only, with connection, stall, time and size limits; redirects are followed
# only to the release host itself or GitHub's download hosts, and all three files
# are taken from the one release that "latest" named first.
#
# Exit status 0 with the verdict (installed, up to date, refused, or what is wrong
# on this computer) on standard output; exit status 1 when the release could not be
# fetched (the program then shows its own advice to check the connection). Details
# go to standard error.
#
# QM_YTDLP_RELEASE_URL replaces the release location (tests point it at a loopback
# server); QM_YTDLP_MAX_TIME replaces the longest time, in seconds, one transfer may
# take.

set -u
umask 077

readonly release_url="${QM_YTDLP_RELEASE_URL:-https://github.com/yt-dlp/yt-dlp/releases/latest/download}"
readonly max_time="${QM_YTDLP_MAX_TIME:-300}"
key_file="$(dirname -- "$0")/yt-dlp-release-signing.asc"
readonly key_file
readonly version_pattern='^[0-9]{4}\.[0-9]{2}\.[0-9]{2}(\.[0-9]+)?$'
# GitHub answers release downloads with redirects to these hosts.
readonly github_hosts="github.com objects.githubusercontent.com release-assets.githubusercontent.com"
readonly most_redirects=5

tools_dir="${1:-}"
current="${2:-}"
work=""

finish() {
  if [ -n "$work" ]; then
    rm -rf -- "$work"
  fi
}
trap finish EXIT

# One status line on standard output, then the exit status.
say() {
  printf '%s\n' "$2"
  exit "$1"
}

fail_fetch() {
  echo "$1" >&2
  say 1 "Couldn’t download the yt-dlp update. Check your internet connection and try again."
}

# A release that fails a check: the reason, and that nothing was installed.
refuse() {
  say 0 "$1, so nothing was installed."
}

# The host of an https URL, lower-cased; empty for anything else.
host_of() {
  local rest="${1#https://}"
  [ "$rest" != "$1" ] || return 0
  rest="${rest%%[/?#]*}"
  rest="${rest##*@}"
  rest="${rest%:*}"
  printf '%s' "${rest,,}"
}

host_allowed() {
  local host="$1" allowed
  [ -n "$host" ] || return 1
  [ "$host" = "$(host_of "$release_url")" ] && return 0
  for allowed in $github_hosts; do
    [ "$host" = "$allowed" ] && return 0
  done
  return 1
}

# fetch URL FILE LIMIT_BYTES: follows redirects one at a time so each hop's host is
# checked before it is contacted; refuses anything but https.
fetch() {
  local url="$1" file="$2" limit="$3" status next
  for _ in $(seq 0 "$most_redirects"); do
    host_allowed "$(host_of "$url")" || refuse "The yt-dlp download was sent to an unexpected site"
    # The body goes through head, which caps the bytes kept when no size was
    # announced; the status and the next location come out on standard error last.
    if ! (
      set -o pipefail
      curl --silent --show-error --proto '=https' --proto-redir '=https' \
        --connect-timeout 15 --max-time "$max_time" --speed-limit 1024 --speed-time 30 \
        --max-filesize "$limit" --write-out '%{stderr}%{http_code} %{redirect_url}\n' \
        --output - -- "$url" 2>"$work/curl.log" | head -c "$((limit + 1))" >"$file"
    ); then
      cat "$work/curl.log" >&2
      fail_fetch "could not fetch $url"
    fi
    status="$(tail -n 1 "$work/curl.log")"
    next="${status#* }"
    case "${status%% *}" in
      200)
        [ "$(stat -c %s -- "$file")" -le "$limit" ] || fail_fetch "$url is larger than $limit bytes"
        return 0
        ;;
      301 | 302 | 303 | 307 | 308)
        [ -n "$next" ] || fail_fetch "redirect without a location from $url"
        # "latest" names whatever release is newest at each request. The first hop
        # that stays on the release host names the release itself; later files are
        # taken from there, so all three come from one release.
        if [ -z "$release_base" ] && [ "$(host_of "$next")" = "$(host_of "$release_url")" ] &&
          [ "${next##*/}" = "${url##*/}" ]; then
          release_base="${next%/*}"
        fi
        url="$next"
        ;;
      *)
        fail_fetch "$url answered ${status%% *}"
        ;;
    esac
  done
  fail_fetch "too many redirects"
}

# The version written inside a yt-dlp zip build, without running it.
version_inside() {
  bsdtar -xOf "$1" yt_dlp/version.py 2>/dev/null |
    sed -n "s/^__version__ = '\([^']*\)'.*/\1/p" | head -n 1
}

# The version of the copy in use: from its name when it is one of ours, else asked.
current_version() {
  local name
  [ -n "$current" ] || return 0
  name="$(basename -- "$current")"
  if [[ "${name#yt-dlp-}" =~ $version_pattern ]]; then
    printf '%s' "${name#yt-dlp-}"
  elif [ -x "$current" ]; then
    timeout 30 "$current" --version 2>/dev/null </dev/null | head -n 1
  fi
}

# Sorted last by version order: 0 when $1 is newer than $2.
newer() {
  [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]
}

# The armoured key as the binary keyring gpgv reads.
dearmor() {
  tr -d '\r' <"$1" |
    sed -e '0,/^-----BEGIN PGP PUBLIC KEY BLOCK-----/d' -e '/^-----END PGP PUBLIC KEY BLOCK-----/,$d' |
    sed -e '0,/^$/d' -e '/^=/d' | base64 -d
}

[ -n "$tools_dir" ] || say 0 "No tools folder was given."
case "$release_url" in
  https://*) ;;
  *) say 0 "The yt-dlp release location must use https." ;;
esac
for tool in curl gpgv bsdtar sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || say 0 "The yt-dlp update needs $tool, which is not installed."
done
[ -r "$key_file" ] || say 0 "The yt-dlp release key is missing from this app."

work="$(mktemp -d "${TMPDIR:-/tmp}/qm-ytdlp-XXXXXX")" || say 0 "Couldn’t make a temporary folder."

release_base=""
fetch "$release_url/SHA2-256SUMS" "$work/SHA2-256SUMS" $((1024 * 1024))
[ -n "$release_base" ] || release_base="$release_url"
fetch "$release_base/SHA2-256SUMS.sig" "$work/SHA2-256SUMS.sig" $((64 * 1024))

dearmor "$key_file" >"$work/release-key.gpg" 2>/dev/null || say 0 "The yt-dlp release key of this app cannot be read."
mkdir -m 0700 "$work/gnupg"
# A home of its own, so no keyring of the user's is ever consulted.
gpgv --homedir "$work/gnupg" --keyring "$work/release-key.gpg" -- "$work/SHA2-256SUMS.sig" "$work/SHA2-256SUMS" >&2 2>&1 ||
  refuse "The yt-dlp update is not signed by the yt-dlp release key"

expected="$(awk '$2 == "yt-dlp" || $2 == "*yt-dlp" { print $1; exit }' "$work/SHA2-256SUMS")"
[[ "$expected" =~ ^[0-9a-f]{64}$ ]] || refuse "The signed yt-dlp checksum list names no yt-dlp"

fetch "$release_base/yt-dlp" "$work/yt-dlp" $((64 * 1024 * 1024))
actual="$(sha256sum -- "$work/yt-dlp" | cut -d ' ' -f 1)"
[ "$actual" = "$expected" ] || refuse "The yt-dlp download does not match its signed checksum"

version="$(version_inside "$work/yt-dlp")"
[[ "$version" =~ $version_pattern ]] || refuse "The yt-dlp download carries no valid version"

in_use="$(current_version)"
if [ -n "$in_use" ] && ! newer "$version" "$in_use"; then
  say 0 "yt-dlp $in_use is up to date."
fi
target="$tools_dir/yt-dlp-$version"
if [ -f "$target" ] && [ ! -L "$target" ]; then
  say 0 "yt-dlp $version is up to date."
fi

# Into a private folder through an exclusive temporary file and one rename, so a
# reader never sees a half-written copy and nothing else can swap it in between.
# umask 077 makes every folder created here private; an existing one is made so.
if ! mkdir -p -- "$tools_dir" || ! chmod 0700 -- "$tools_dir"; then
  say 0 "Couldn’t create the yt-dlp tools folder."
fi
partial="$(mktemp "$tools_dir/.yt-dlp-XXXXXX")" || say 0 "Couldn’t write into the yt-dlp tools folder."
if ! cat -- "$work/yt-dlp" >"$partial" || ! chmod 0755 -- "$partial" || ! mv -fT -- "$partial" "$target"; then
  rm -f -- "$partial"
  say 0 "Couldn’t install the yt-dlp update."
fi
say 0 "yt-dlp $version installed."
