#!/usr/bin/env bash
# Installs the Debian packages the builds need, fetches EDK II 2022.11 from
# Debian's edk2 source package into an untracked cache and builds BaseTools
# there. Prints the EDK II tree on stdout.
#   setup-edk2.sh
#   EDK2_DIR=/path/to/edk2 setup-edk2.sh   use an existing tree (BaseTools built if needed)
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib/progress.sh
. "$top/tools/lib/progress.sh"
cache=${TOLVANE_CACHE:-$top/.cache}
log() { echo "[setup-edk2] $*" >&2; }
takes_no_arguments 2,6 "$@"

# Within one command the first call's answer stands (tools/run.sh passes it on).
if [ -n "${TOLVANE_EDK2_READY:-}" ] && [ -x "$TOLVANE_EDK2_READY/BaseTools/Source/C/bin/GenFw" ]; then
  echo "$TOLVANE_EDK2_READY"
  exit 0
fi

# clang, lld and llvm (llvm-ar, llvm-rc, lld-link, llvm-lib): EDK II's CLANGDWARF
# and CLANGPDB tool chains; clang 14's sanitizer runtimes: the sanitized host
# suite. pesign: the release's Authenticode digests checked.
need_pkgs=(build-essential nasm acpica-tools uuid-dev python3 dpkg-dev cmake ninja-build
           libgtest-dev libgmock-dev clang clang-14 libclang-rt-14-dev lld llvm pesign)
installed=" $(dpkg-query -W -f='${Package}:${db:Status-Status} ' "${need_pkgs[@]}" 2>/dev/null || true)"
missing=()
for p in "${need_pkgs[@]}"; do
  [[ $installed == *" $p:installed "* ]] || missing+=("$p")
done
apt_updated=0
if [ ${#missing[@]} -gt 0 ]; then
  install() { apt_get update && apt_get install "${missing[@]}"; }
  long_step setup-edk2 "installing ${missing[*]}" "$cache/apt-install.log" install \
    || { tail -20 "$cache/apt-install.log" >&2; exit 1; }
  apt_updated=1
fi

if [ -n "${EDK2_DIR:-}" ]; then
  edk2=$EDK2_DIR
  for f in edksetup.sh MdePkg/MdePkg.dec BaseTools/GNUmakefile; do
    if [ ! -e "$edk2/$f" ]; then
      log "EDK2_DIR=$EDK2_DIR is not an EDK II tree: it has no $f."
      log "Point EDK2_DIR at the top of an EDK II checkout, or unset it to use Debian's EDK II in $cache."
      exit 1
    fi
  done
else
  edk2=$cache/edk2-2022.11
  if [ ! -d "$edk2" ]; then
    mkdir -p "$cache"
    # Source entries derived from the binary ones, without naming a host.
    if ! apt-get source --print-uris edk2 >/dev/null 2>&1; then
      src=/etc/apt/sources.list.d/tolvane-deb-src.sources
      log "apt knows no source packages: adding $src, deb-src entries copied from the"
      log "deb entries of /etc/apt/sources.list.d/*.sources (delete the file to undo)"
      : >"$src.tmp"
      for f in /etc/apt/sources.list.d/*.sources; do
        [ "$f" = "$src" ] && continue
        sed -n -e 's/^Types:.*\bdeb\b.*/Types: deb-src/p' -e '/^Types:/!p' "$f" >>"$src.tmp"
        echo >>"$src.tmp"
      done
      if [ -f /etc/apt/sources.list ] && grep -qE '^deb ' /etc/apt/sources.list; then
        list=/etc/apt/sources.list.d/tolvane-deb-src.list
        log "adding $list, the deb-src twins of /etc/apt/sources.list's deb lines (delete it to undo)"
        grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$list"
      fi
      mv "$src.tmp" "$src"
      apt_updated=0
    fi
    if [ $apt_updated = 0 ]; then
      long_step setup-edk2 "apt-get update" "$cache/apt-update.log" apt_get update \
        || { tail -20 "$cache/apt-update.log" >&2; exit 1; }
    fi
    fetch() {
      cd "$cache"
      apt_get source --only-source edk2=2022.11-6+deb12u2 || apt_get source --only-source edk2
    }
    long_step setup-edk2 "fetching Debian's edk2 source package" "$cache/edk2-source.log" fetch \
      || { tail -20 "$cache/edk2-source.log" >&2; exit 1; }
    d=$(ls -d "$cache"/edk2-2022.11* | head -n1)
    [ "$d" = "$edk2" ] || mv "$d" "$edk2"
  fi
fi

# The C tools only: BaseTools' Python tools run from their sources, and its
# own self-tests (the top makefile's Tests) are no check of this project.
if [ ! -x "$edk2/BaseTools/Source/C/bin/GenFw" ]; then
  long_step setup-edk2 "building BaseTools' C tools in $edk2/BaseTools" "$cache/basetools.log" \
    make -C "$edk2/BaseTools/Source/C" -j"$(nproc)" || { tail -40 "$cache/basetools.log" >&2; exit 1; }
fi
echo "$edk2"
