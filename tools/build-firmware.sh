#!/usr/bin/env bash
# Builds TolvaneDxe.efi with EDK II's own build (GCC5, X64).
#   build-firmware.sh [DEBUG|RELEASE] [extra build arguments...]
# Prints the path of the image on stdout.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-DEBUG}
shift || true
"$top/tools/edk2-build.sh" "$target" ServerPlatformPkg/ServerPlatformPkg.dsc "$target" "$@"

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
