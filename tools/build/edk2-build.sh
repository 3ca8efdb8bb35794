#!/usr/bin/env bash
# Runs EDK II's build (X64) in the project's workspace, quietly: the log goes
# to Build/build-NAME.log and only its errors are shown when the build fails.
# Skips the build when nothing it reads changed since it last succeeded.
# Checks the driver's image in the output tree once for each build
# (tools/check/check-image.py), whichever platform built it.
#   edk2-build.sh NAME DSC TARGET TOOLCHAIN [build arguments...]
#   edk2-build.sh --sources-hash   the part of that check that all builds share
# TOOLCHAIN is GCC5, CLANGDWARF or CLANGPDB. Each NAME has its own configuration folder
# (Build/Conf/NAME) and lock, so builds of different output trees can run side
# by side while two builds of one tree take turns. EDK2_WORKSPACE (a folder
# under the root) makes that folder the workspace, which DSC is relative to,
# ahead of the root and EDK II on PACKAGES_PATH; EDK2_BUILD_RULE (a file)
# replaces EDK II's stock build rules.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
if { [ $# -lt 4 ] || [[ $1 == -* ]]; } && [ "${1:-}" != --sources-hash ]; then
  [ "${1:-}" = --help ] && { sed -n '2,14s/^# \{0,1\}//p' "$0"; exit 0; }
  if [[ ${1:-} == -* ]]; then
    echo "edk2-build.sh: unknown option '$1' (see --help)" >&2
  else
    echo "edk2-build.sh: $# arguments, it takes NAME DSC TARGET TOOLCHAIN first (see --help)" >&2
  fi
  exit 2
fi
# shellcheck source=../lib/paths.sh
. "$top/tools/lib/paths.sh"
# shellcheck source=../lib/progress.sh
. "$top/tools/lib/progress.sh"
edk2=$("$top/tools/build/setup-edk2.sh")

# EDK II's build takes 15 s and more to find nothing to do. What it reads:
# the EDK II tree (BaseTools included), the workspace's packages, its Conf/
# folder and a DSC generated under Build/ with what lies beside it (not build
# outputs), its command line and the compilers. Each file counts by path, size
# and modification time.
# What in the workspace no EDK II build reads: outputs, the host side, docs;
# nor the EDK II tree's own Conf/ (each build has its CONF_PATH), which
# another build in that tree may write.
not_read=("$EDK2_BUILD" "$HOST_BUILD" .git .cache .ci Host tools docs CMakeLists.txt README.md
          CONTRIBUTING.md LICENSE .clang-format .editorconfig .gitignore)
sources() {
  local skip=(-path "$edk2/Conf" -o) name
  for name in "${not_read[@]}"; do skip+=(-path "$top/$name" -o); done
  find "$edk2" "$top" \( "${skip[@]}" -name __pycache__ \) -prune -o \( -type f -o -type l \) \
       -printf '%p %s %T@\n' | LC_ALL=C sort | sha256sum
}
if [ "$1" = --sources-hash ]; then
  sources
  exit 0
fi

name=$1 dsc=$2 target=$3 toolchain=$4
shift 4
case $toolchain in
  GCC5) ;;
  CLANGDWARF|CLANGPDB)
    # EDK II calls clang, llvm-ar and ld.lld (CLANGPDB: lld-link, llvm-lib)
    # through the prefix CLANG_BIN;
    # Debian keeps one version's set together in that version's own folder.
    clang=$(command -v clang || true)
    [ -n "$clang" ] || { echo "edk2-build.sh: no clang; run tools/build/setup-edk2.sh" >&2; exit 1; }
    export CLANG_BIN
    CLANG_BIN=$(dirname "$(readlink -f "$clang")")/
    ;;
  *) echo "edk2-build.sh: unknown tool chain '$toolchain' (GCC5, CLANGDWARF or CLANGPDB)" >&2; exit 2 ;;
esac

ws=$top
[ -z "${EDK2_WORKSPACE:-}" ] || ws=$top/$EDK2_WORKSPACE
export WORKSPACE=$ws
export PACKAGES_PATH=$top:$edk2
[ "$ws" = "$top" ] || PACKAGES_PATH=$ws:$PACKAGES_PATH
export EDK_TOOLS_PATH=$edk2/BaseTools
export CONF_PATH=$top/$EDK2_BUILD/Conf/$name
mkdir -p "$CONF_PATH"
exec 9>"$CONF_PATH/.lock"
flock 9
# Conf/ is EDK II's stock one, as edksetup.sh creates it from BaseTools/Conf.
# edksetup.sh keeps files that exist, so what differs (an older checkout's
# derived rules) is put back here; a build that needs rules of its own names
# them in EDK2_BUILD_RULE.
for file in build_rule tools_def; do
  stock=$EDK_TOOLS_PATH/Conf/$file.template
  [ $file = tools_def ] || stock=${EDK2_BUILD_RULE:-$stock}
  cmp -s "$stock" "$CONF_PATH/$file.txt" || cp "$stock" "$CONF_PATH/$file.txt"
done
log=$top/$EDK2_BUILD/build-$name.log
stamp=$top/$EDK2_BUILD/.inputs-$name
checked=$top/$EDK2_BUILD/.checked-$name
platform_out=$(sed -n 's/^[[:space:]]*OUTPUT_DIRECTORY[[:space:]]*=[[:space:]]*\([^[:space:]]*\).*/\1/p' \
  "$ws/$dsc" | head -n1)
if [ "$dsc" = "$PLATFORM_DSC" ] && [ "$platform_out" != "$PLATFORM_BUILD" ]; then
  echo "edk2-build.sh: $dsc builds into $platform_out, tools/lib/paths.sh says $PLATFORM_BUILD" >&2
  exit 2
fi
outdir=$ws/$platform_out/${target}_$toolchain
build_args=(-p "$dsc" -a X64 -t "$toolchain" -b "$target" "$@")

inputs() {
  printf '%s\n' "$edk2" "$ws" "${build_args[@]}" "${CLANG_BIN:-}" "$PYTHON_COMMAND"
  for tool in gcc g++ cpp ld as nasm iasl make clang ld.lld llvm-ar "$PYTHON_COMMAND"; do
    stat -L -c '%n %s %Y' "$(command -v "$tool" || echo "/nonexistent-$tool")" 2>/dev/null || true
  done
  # The builds of one command share the walk (tools/run.sh): no build writes
  # where it walks.
  echo "${TOLVANE_SOURCES_HASH:-$(sources)}"
  local generated=("$CONF_PATH")
  [[ $ws/$dsc != "$top/$EDK2_BUILD"/* ]] || generated+=("$ws/$(dirname "$dsc")")
  # Below the folders only: a configuration folder may itself be named DEBUG_GCC5.
  find "${generated[@]}" -mindepth 1 \( -name 'DEBUG_*' -o -name 'RELEASE_*' -o -name 'NOOPT_*' \
       -o -path "$CONF_PATH/.cache" \) -prune -o \( -type f -o -type l \) \
       ! -name .AutoGenIdFile.txt ! -name BuildEnv.sh ! -name .lock -printf '%p %s %T@\n' \
       | LC_ALL=C sort
}
# ...and what it left: a removed or touched image is built again.
outputs() {
  find "$outdir" -maxdepth 2 -type f -printf '%p %s %T@\n' 2>/dev/null | LC_ALL=C sort
}

# The driver's image checks, once for each build: an image that passed needs
# no second look.
check_image() {
  cmp -s "$stamp" "$checked" && return 0
  rm -f "$checked"
  python3 "$top/tools/check/check-image.py" "$outdir/$DRIVER_MODULE" >&2
  cp "$stamp" "$checked"
}

# EDK II's build runs under PYTHON_COMMAND (edksetup.sh keeps a set one): one
# interpreter, whichever python3 comes first on PATH, so that neither the build
# nor this check changes with it.
export PYTHON_COMMAND=${PYTHON_COMMAND:-/usr/bin/python3}
# BaseTools' Python compiled once, not again at each start of build and of
# every Trim it runs for an assembly source, where an environment says not to
# write bytecode: an image's build took a fifth more processor time.
unset PYTHONDONTWRITEBYTECODE
export PYTHONPYCACHEPREFIX=$top/$BASETOOLS_PYCACHE
setup_edk2_env() {
  cd "$edk2"
  set +u --  # edksetup.sh parses its caller's arguments and reads unset variables
  # shellcheck disable=SC1091
  . ./edksetup.sh >/dev/null
  set -u
  cd "$ws"
}
# edksetup.sh writes target.txt and tools_def.txt into Conf/ the first time:
# listed before they exist, the next call would see a change.
[ -f "$CONF_PATH/target.txt" ] && [ -f "$CONF_PATH/tools_def.txt" ] || setup_edk2_env
now_in=$(inputs | sha256sum)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$now_in $(outputs | sha256sum)" ]; then
  echo "[edk2-build] $dsc $target $toolchain: no input changed since the last build" >&2
  check_image
  exit 0
fi
rm -f "$stamp"

setup_edk2_env
long_step edk2-build "$dsc $target $toolchain" "$log" build "${build_args[@]}" -n "$(nproc)" \
  || { grep -E -i 'error|warning' -A3 "$log" | head -60 >&2; exit 1; }
# The inputs as they were before the build: an edit made during it counts next time.
echo "$now_in $(outputs | sha256sum)" >"$stamp"
check_image
