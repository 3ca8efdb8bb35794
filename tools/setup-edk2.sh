#!/usr/bin/env bash
# Fetches EDK II 2022.11 from Debian's edk2 source package into an untracked
# cache and builds BaseTools there. Prints the EDK II tree on stdout.
#   EDK2_DIR=/path/to/edk2   use an existing checkout instead
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cache=${TOLVANE_CACHE:-$top/.cache}
log() { echo "[setup-edk2] $*" >&2; }

# clang, lld and llvm (llvm-ar, llvm-rc): EDK II's CLANGDWARF tool chain.
need_pkgs=(build-essential nasm acpica-tools uuid-dev python3 dpkg-dev cmake
           libgtest-dev libgmock-dev clang lld llvm)
missing=()
for p in "${need_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
apt_updated=0
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  apt-get -o DPkg::Lock::Timeout=600 update -qq >&2 && apt_updated=1
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    "${missing[@]}" >&2
fi

if [ -n "${EDK2_DIR:-}" ]; then
  edk2=$EDK2_DIR
else
  mkdir -p "$cache"
  edk2=$(ls -d "$cache"/edk2-2022.11 2>/dev/null || true)
  if [ -z "$edk2" ]; then
    # Source entries derived from the binary ones, without naming a host.
    if ! apt-get source --print-uris edk2 >/dev/null 2>&1; then
      src=/etc/apt/sources.list.d/tolvane-deb-src.sources
      log "adding deb-src entries to $src"
      : >"$src.tmp"
      for f in /etc/apt/sources.list.d/*.sources; do
        [ "$f" = "$src" ] && continue
        sed -n -e 's/^Types:.*\bdeb\b.*/Types: deb-src/p' -e '/^Types:/!p' "$f" >>"$src.tmp"
        echo >>"$src.tmp"
      done
      if [ -f /etc/apt/sources.list ]; then
        grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
          >/etc/apt/sources.list.d/tolvane-deb-src.list || true
      fi
      mv "$src.tmp" "$src"
      apt_updated=0
    fi
    [ $apt_updated = 1 ] || apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
    log "fetching Debian's edk2 source package"
    (cd "$cache" && apt-get source -qq --only-source edk2=2022.11-6+deb12u2 >&2 \
      || apt-get source -qq --only-source edk2 >&2)
    d=$(ls -d "$cache"/edk2-2022.11* | head -n1)
    [ "$d" = "$cache/edk2-2022.11" ] || mv "$d" "$cache/edk2-2022.11"
    edk2=$cache/edk2-2022.11
  fi
fi

if [ ! -x "$edk2/BaseTools/Source/C/bin/GenFw" ]; then
  log "building BaseTools"
  make -C "$edk2/BaseTools" -j"$(nproc)" >"$cache/basetools.log" 2>&1 \
    || { tail -40 "$cache/basetools.log" >&2; exit 1; }
fi
echo "$edk2"
