#!/usr/bin/env bash
# Builds TolvaneDxe.efi with EDK II's own build (GCC5, X64).
#   build-firmware.sh [DEBUG|RELEASE] [extra build arguments...]
# Prints the path of the image on stdout.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-DEBUG}
shift || true
edk2=$("$top/tools/setup-edk2.sh")

export WORKSPACE=$top
export PACKAGES_PATH=$top:$edk2
export EDK_TOOLS_PATH=$edk2/BaseTools
export CONF_PATH=$top/Build/Conf
mkdir -p "$CONF_PATH"
# One build at a time in the shared output tree.
exec 9>"$top/Build/.lock"
flock 9
(
  cd "$edk2"
  set +u --  # edksetup.sh parses its caller's arguments and reads unset variables
  # shellcheck disable=SC1091
  . ./edksetup.sh >/dev/null
  cd "$top"
  build -p ServerPlatformPkg/ServerPlatformPkg.dsc -a X64 -t GCC5 -b "$target" \
    -n "$(nproc)" "$@" >"$top/Build/build-$target.log" 2>&1 \
    || { grep -E -i 'error|warning' -A3 "$top/Build/build-$target.log" | head -60 >&2
         echo "build failed: see $top/Build/build-$target.log" >&2; exit 1; }
)

out=$top/Build/ServerPlatformPkg/${target}_GCC5/X64
map=$out/ServerPlatformPkg/Features/Bmc/Tolvane/Dxe/TolvaneDxe/DEBUG/TolvaneDxe.map
# The image's linker script drops .init_array: a dynamic initialiser would
# link cleanly and never run.
if grep -q '\.init_array' "$map"; then
  echo "error: TolvaneDxe has dynamic initialisers (.init_array in $map)" >&2
  grep -n -B2 -A2 '\.init_array' "$map" >&2
  exit 1
fi
echo "$out/TolvaneDxe.efi"
