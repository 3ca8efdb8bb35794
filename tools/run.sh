#!/usr/bin/env bash
# The main job: boots the driver, shows what every sink received and judges
# it. Checks every option before it builds anything, then builds only what
# changed.
# tools/run.sh --help says it all.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
caller=$PWD
cd "$top"

# Every option, once: NAME|PATHS|KIND|VALUE|DEFAULT|HELP. PATHS: qemu (the
# virtual server), model (--model) or both. KIND: u8, u32, u64 (decimal or 0x
# hex of that many bits), aperture (u32 or "ovmf"), on-off, svg (a file name
# ending in .svg), seconds, flag (no value), port? (an optional PORT, as
# --NAME PORT or --NAME=PORT). DEFAULT is the value an option not given
# takes (a port? given bare); {default} in HELP stands for it. A new option
# is one more line; it reaches tools/run/qemu-boot.py or tolvane-boot as
# --NAME [VALUE], and an option with a default always does, so that they keep
# none of their own (tools/lib/run_options.py reads this table for the
# Python tools).
OPTIONS=(
  "identity|both|u8|0xNN|0x26|the BMC SIO's identity byte (default {default}; 0x26 selects handshake register 0x21)"
  "level|both|u32|0xNNNNNNNN|0x80000042|the print level in CMOS 0x7A..0x7D (default {default})"
  "usb-serial|both|on-off||on|PcdDebugToUsbSerialEnable, the USB-serial sink (default {default})"
  "timeline|both|svg|FILE.svg||draw the boot as a timeline into FILE.svg: the driver's load and start-up, each message on each sink with its time on the wire, the signals and the handshake"
  "level-hob|qemu|u32|0xNNNNNNNN||hand off a level HOB with this level too"
  "efidebug|qemu|u64|0xN||store an 8-byte \"EFIDebug\" variable before the driver loads"
  "pci-mmio32-base|qemu|aperture|0xNNNNNNNN||start the firmware's 32-bit PCI aperture here, which gives the BMC device its BAR0 (default 0x94000000, where a real board keeps it; ovmf: OVMF's own aperture, BAR0 elsewhere)"
  "follow|qemu|flag|||print each sink's lines as they arrive while the guest boots"
  "replug|qemu|flag|||signal after-console again with the USB-serial adapter bound, unplugged, plugged back"
  "gdb|qemu|port?|PORT|1234|start the guest halted with QEMU's gdb stub on PORT (default {default}); once the driver is loaded, says how to load its symbols and every loaded image's"
  "interactive|qemu|flag|||COM1 on this terminal; the guest stays on after its checks (Ctrl-A X quits QEMU)"
  "timeout|qemu|seconds|S||stop a guest that has not powered off after S seconds (default 60; none with --gdb or --interactive)"
  "sio-kind|model|u32|N||link a board GetBmcSioKind answering N (16: the handshake runs); without it the driver's own answers 0"
)

usage() {
  cat <<'EOF'
usage: tools/run.sh [OPTION...] [-- QEMU-ARGUMENT...]
       tools/run.sh --model [OPTION...]

Builds what changed, then boots the driver and shows every sink.

By default it boots the virtual server: QEMU q35 with OVMF, the board package and
TolvaneDxe. It prints the DXE core's and the board's lines of the firmware's debug
log, what COM1 and COM2 showed, what the USB-serial adapter received, the bytes
written to the BMC SIO's ports, the BMC log as bmc-log-reader decodes it and the
in-guest checks. Arguments after -- are added to QEMU's command line.

With --model it boots the driver on the host's board model instead (fast, no QEMU):
what COM1 and COM2 put on the wire, what each set-up step of the module entry left,
what the USB-serial adapter received, the BMC SIO port trace after the signal and
the BMC log window as bmc-log-reader decodes it.

Options (numbers: decimal, or hex after 0x):
EOF
  local group title row name paths kind value default help
  for group in both qemu model; do
    case $group in
      both) title="Both paths:" ;;
      qemu) title="The virtual server only:" ;;
      model) title="--model only:" ;;
    esac
    echo "$title"
    for row in "${OPTIONS[@]}"; do
      IFS='|' read -r name paths kind value default help <<<"$row"
      [ "$paths" = $group ] || continue
      help=${help//\{default\}/$default}
      case $kind in
        flag) name="--$name" ;;
        port?) name="--$name [$value]" ;;
        on-off) name="--$name on|off" ;;
        aperture) name="--$name $value|ovmf" ;;
        *) name="--$name $value" ;;
      esac
      echo "$help" | fold -s -w 60 | sed 's/ *$//' | {
        read -r line
        printf '  %-34s %s\n' "$name" "$line"
        while read -r line; do printf '  %-34s %s\n' "" "$line"; done
      }
    done
  done
  cat <<'EOF'
Others:
  --model                            boot on the host's board model
  --help                             this text

It ends with a verdict line naming each sink's result, judged by the boot test's
own oracle (tools/lib/qemu_test_oracle.py) against what the options make expected: the
handshake register the identity selects, written 0 then 1; each sink's lines at the
level set; the BMC log; the in-guest checks.

Exit status: 0 when the driver did its job, 1 when it did not (the first difference
is shown), 2 on a usage error; a failed build exits non-zero with its log named.
EOF
}

die() {
  echo "run.sh: $*" >&2
  echo "run.sh: see tools/run.sh --help" >&2
  exit 2
}

# Decimal or 0x hex, at most BITS bits.
check_number() {
  local value=$1 bits=$2 digits
  if [[ $value =~ ^0[xX]([0-9a-fA-F]+)$ ]]; then
    digits=${BASH_REMATCH[1]}
    digits=${digits##+(0)}
    [ ${#digits} -le $((bits / 4)) ]
  elif [[ $value =~ ^(0|[1-9][0-9]*)$ ]]; then
    if [ "$bits" = 64 ]; then
      # 20 digits against 2^64 as text: equal lengths compare as numbers do.
      # shellcheck disable=SC2071
      [ ${#value} -lt 20 ] || { [ ${#value} = 20 ] && [[ $value < 18446744073709551616 ]]; }
    else
      [ ${#value} -le 10 ] && [ "$value" -le $(((1 << bits) - 1)) ]
    fi
  else
    return 1
  fi
}

check_value() {
  local name=$1 kind=$2 value=$3
  case $kind in
    u8 | u32 | u64)
      local bits=${kind#u} max
      max=0x$(printf 'F%.0s' $(seq $((bits / 4))))
      check_number "$value" "$bits" || die "--$name: '$value' is not a number from 0 to $max (decimal or 0x hex)" ;;
    aperture) [ "$value" = ovmf ] || check_number "$value" 32 \
      || die "--$name: '$value' is neither a number from 0 to 0xFFFFFFFF nor ovmf" ;;
    on-off) [[ $value == on || $value == off ]] || die "--$name takes on or off, not '$value'" ;;
    svg) [[ $value == ?*.svg ]] || die "--$name: '$value' is not a file name ending in .svg" ;;
    seconds) [[ $value =~ ^[0-9]+(\.[0-9]+)?$ ]] && [[ ! $value =~ ^0+(\.0+)?$ ]] \
      || die "--$name: '$value' is not a number of seconds" ;;
    port?) [[ $value =~ ^[1-9][0-9]{0,4}$ ]] && [ "$value" -le 65535 ] \
      || die "--$name: '$value' is not a TCP port (1 to 65535)" ;;
  esac
}

shopt -s extglob
model=0
declare -A kinds paths defaults given
for row in "${OPTIONS[@]}"; do
  IFS='|' read -r name where kind _ default _ <<<"$row"
  kinds[$name]=$kind
  paths[$name]=$where
  defaults[$name]=$default
done
order=()
qemu_args=()
while [ $# -gt 0 ]; do
  arg=$1
  shift
  case $arg in
    --help | -h) usage; exit 0 ;;
    --model) model=1; continue ;;
    --) qemu_args=("$@"); [ $# -gt 0 ] || die "nothing after --"; break ;;
    --*=*) name=${arg%%=*}; name=${name#--}; value=${arg#*=}; inline=1 ;;
    --*) name=${arg#--}; value=; inline=0 ;;
    *) die "unexpected argument '$arg'" ;;
  esac
  [ -n "${kinds[$name]+set}" ] || die "unknown option '--$name'"
  [ -z "${given[$name]+set}" ] || die "--$name given twice"
  kind=${kinds[$name]}
  case $kind in
    flag) [ "$inline" = 0 ] || die "--$name takes no value" ;;
    port?)
      # --gdb PORT as --gdb=PORT: a number after it is its port.
      if [ "$inline" = 0 ] && [[ ${1:-} =~ ^[0-9]+$ ]]; then
        value=$1
        shift
      elif [ "$inline" = 0 ]; then
        value=${defaults[$name]}
      fi ;;
    *)
      if [ "$inline" = 0 ]; then
        [ $# -gt 0 ] || die "--$name needs a value"
        value=$1
        shift
      fi ;;
  esac
  check_value "$name" "$kind" "$value"
  # A file name is the caller's, who is not where this runs.
  [ "$kind" != svg ] || [[ $value == /* ]] || value=$caller/$value
  given[$name]=$value
  order+=("$name")
done

# What the path takes and was not given, at its default: the tools it runs
# keep none of their own.
for row in "${OPTIONS[@]}"; do
  IFS='|' read -r name where kind _ default _ <<<"$row"
  [ -n "$default" ] && [ -z "${given[$name]+set}" ] || continue
  [[ $kind != "port?" && ( $where == both || $where:$model == qemu:0 || $where:$model == model:1 ) ]] \
    || continue
  given[$name]=$default
  order+=("$name")
done
forward=()
for name in ${order[@]+"${order[@]}"}; do
  [ "$name:$model" != timeline:1 ] || continue  # drawn from tolvane-boot's capture
  case ${paths[$name]}:$model in
    qemu:1) die "--$name belongs to the virtual server (drop --model)" ;;
    model:0) die "--$name belongs to the host model (tools/run.sh --model --$name ...)" ;;
  esac
  case ${kinds[$name]} in
    flag) forward+=("--$name") ;;
    port?) forward+=("--$name=${given[$name]}") ;;
    *) forward+=("--$name" "${given[$name]}") ;;
  esac
done
[ $model = 0 ] || [ ${#qemu_args[@]} = 0 ] || die "arguments after -- go to QEMU, which --model does not run"

edk2=$(tools/build/setup-edk2.sh)
export TOLVANE_EDK2_READY=$edk2
TOLVANE_SOURCES_HASH=$(tools/build/edk2-build.sh --sources-hash)
export TOLVANE_SOURCES_HASH
tools/build/build-firmware.sh DEBUG >/dev/null
# Only what this run runs: the host build's tests are tools/test.sh's.
if [ $model = 0 ]; then
  dir=$(tools/build/build-host.sh host --target bmc-log-reader)
else
  dir=$(tools/build/build-host.sh host --target tolvane-boot --target bmc-log-reader)
fi

if [ $model = 0 ]; then
  fv=$(tools/build/build-qemu.sh)
  exec python3 tools/run/qemu-boot.py --fv "$fv" --edk2 "$edk2" --reader "$dir/Host/bmc-log-reader" \
    ${forward[@]+"${forward[@]}"} ${qemu_args[@]+-- "${qemu_args[@]}"}
fi

# Never the last run's window or capture: a boot that writes none shows none.
dump=$dir/bmc-log-window.bin
capture=$dir/model-boot.json
rm -f "$dump" "$dump.txt" "$capture"
status=0
"$dir/Host/tolvane-boot" --bmc-dump "$dump" --capture "$capture" ${forward[@]+"${forward[@]}"} \
  || status=$?
if [ -f "$dump" ]; then
  echo "== The BMC reads its log window (bmc-log-reader $dump)"
  read_status=0
  "$dir/Host/bmc-log-reader" "$dump" >"$dump.txt" 2>&1 || read_status=$?
  sed 's/^/  | /' "$dump.txt"
  [ "$read_status" = 0 ] || echo "  (bmc-log-reader exit status $read_status: see bmc-log-reader --help)"
fi
[ -f "$capture" ] || { echo "== Verdict: FAIL (tolvane-boot exit status $status, no capture)"; exit 1; }
# What the options make expected, by the boot test's own oracle.
verdict=()
for name in identity level usb-serial sio-kind; do
  [ -z "${given[$name]+set}" ] || verdict+=("--$name" "${given[$name]}")
done
if [ -n "${given[timeline]+set}" ]; then
  python3 tools/run/timeline.py --model "$capture" --reader "$dir/Host/bmc-log-reader" \
    --out "${given[timeline]}" && echo "== Timeline: ${given[timeline]}"
fi
python3 tools/lib/qemu_test_oracle.py --model "$capture" --reader "$dir/Host/bmc-log-reader" \
  --edk2 "$edk2" ${verdict[@]+"${verdict[@]}"}
