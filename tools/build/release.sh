#!/usr/bin/env bash
# Builds the driver's images (FIRMWARE_BUILDS in tools/lib/paths.sh) and writes a
# release: each image, its SHA-256 and the Authenticode SHA-256 that measured
# boot records when firmware loads it, with the versions of EDK II and of the
# compilers that built them.
#   release.sh [--out DIR]     default DIR: build/release
# DIR gets TARGET_TOOLCHAIN/TolvaneDxe.efi for each build, SHA256SUMS (for
# sha256sum -c) and RELEASE.txt (versions, then one line per image: build,
# bytes, SHA-256, Authenticode SHA-256). Nothing in them names a folder of
# the build machine, so two checkouts that build the same bytes write the
# same release.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail

usage() { sed -n '2,11s/^# \{0,1\}//p' "$0"; }
top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib/paths.sh
. "$top/tools/lib/paths.sh"
out=$top/$HOST_BUILD/release
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --out)
      [ $# -ge 2 ] && [ -n "$2" ] || { echo "release.sh: --out needs a folder" >&2; exit 2; }
      out=$2
      shift 2
      ;;
    *) echo "release.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
edk2=$("$top/tools/build/setup-edk2.sh")

IFS=, read -r -a builds <<<"$FIRMWARE_BUILDS"
pids=()
for build in "${builds[@]}"; do
  "$top/tools/build/build-firmware.sh" "${build%%_*}" "${build#*_}" >/dev/null &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

first_line() { "$@" 2>&1 | head -n1; }
edk2_version() {
  local version
  version=$(dpkg-parsechangelog -l "$edk2/debian/changelog" -S Version 2>/dev/null || true)
  if [ -n "$version" ]; then
    echo "EDK II $version (Debian's edk2 source package)"
  else
    echo "EDK II $(basename "$edk2") (no Debian changelog)"
  fi
}

rm -rf "$out"
mkdir -p "$out"
{
  echo "TolvaneDxe $(git -C "$top" describe --always --dirty 2>/dev/null || echo '(no git)')"
  edk2_version
  echo "GCC5: $(first_line gcc --version); $(first_line ld --version)"
  echo "CLANGDWARF, CLANGPDB: $(first_line clang --version); $(first_line ld.lld --version);" \
       "lld-link: $(first_line lld-link --version)"
  echo "NASM: $(first_line nasm -v)"
  echo
  printf '%-20s %6s  %-64s  %s\n' build bytes sha256 authenticode-sha256
} >"$out/RELEASE.txt"
for build in "${builds[@]}"; do
  mkdir -p "$out/$build"
  cp "$top/$PLATFORM_BUILD/$build/X64/TolvaneDxe.efi" "$out/$build/"
done
(
  cd "$out"
  for build in "${builds[@]}"; do
    image=$build/TolvaneDxe.efi
    sha=$(sha256sum "$image" | cut -d' ' -f1)
    authenticode=$(python3 "$top/tools/lib/pe_image.py" authenticode "$image" | cut -d' ' -f1)
    echo "$sha  $image" >>SHA256SUMS
    printf '%-20s %6s  %s  %s\n' "$build" "$(stat -c %s "$image")" "$sha" "$authenticode" \
      >>RELEASE.txt
  done
)
cat "$out/RELEASE.txt"
echo "release written to $out" >&2
