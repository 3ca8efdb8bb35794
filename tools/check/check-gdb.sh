#!/usr/bin/env bash
# Debugs a boot of the virtual server with gdb in batch mode, as docs/running.md
# shows: tools/run.sh --gdb starts the guest halted, gdb attaches, and at the
# pause after the driver's load sources the symbols script, which loads the
# driver's symbols and, through EDK II's efi_gdb.py, every loaded image's.
# gdb then stops at NotifyBiosDoneToBmc with a hardware breakpoint, loads
# what the frames' pcs lie in (efi symbols --frame: DxeIpl, a PEI module the
# DXE core does not list) and prints the backtrace; it must name the
# driver's function and the DXE core's and boot manager's frames with their
# source files, with no unresolved frame but the stack's end.
#   check-gdb.sh
# Installs gdb when it is missing. Output: build/gdb-check/.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib/progress.sh
. "$top/tools/lib/progress.sh"
takes_no_arguments 2,11 "$@"
cd "$top"
# shellcheck source=../lib/paths.sh
. tools/lib/paths.sh
if ! command -v gdb >/dev/null; then
  install_gdb() { apt_get update && apt_get install --no-install-recommends gdb; }
  long_step check-gdb "installing gdb" "$top/.cache/apt-gdb.log" install_gdb \
    || { tail -20 "$top/.cache/apt-gdb.log" >&2; exit 1; }
fi
out=$top/$HOST_BUILD/gdb-check
mkdir -p "$out"
rm -f "$top/$HOST_BUILD/tolvane-symbols.gdb"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
timeout 300 tools/run.sh --gdb="$port" >"$out/run.log" 2>&1 &
run=$!
trap 'kill "$run" 2>/dev/null || true' EXIT
for _ in $(seq 600); do
  grep -q "gdb stub listens" "$out/run.log" && break
  kill -0 "$run" 2>/dev/null || { cat "$out/run.log"; echo "check-gdb: run.sh ended early" >&2; exit 1; }
  sleep 0.5
done
timeout 180 gdb -nx -batch -ex 'set pagination off' -ex 'set confirm off' \
  -ex "target remote localhost:$port" -ex continue \
  -ex "source $top/$HOST_BUILD/tolvane-symbols.gdb" \
  -ex 'hbreak NotifyBiosDoneToBmc' -ex continue -ex 'efi symbols --frame' \
  -ex 'echo == backtrace\n' -ex bt \
  -ex 'delete' -ex detach >"$out/gdb.log" 2>&1 || true
wait "$run" || { cat "$out/run.log"; echo "check-gdb: the boot under gdb failed" >&2; exit 1; }
trap - EXIT
python3 - "$out/gdb.log" <<'PY'
import re, sys
text = open(sys.argv[1], errors="replace").read()
bt = text.split("== backtrace\n", 1)[1] if "== backtrace\n" in text else ""
frames = [l for l in bt.splitlines() if re.match(r"#\d+ ", l)]
problems = []
loaded = len(set(re.findall(r"^(?:Already Loaded: )?X64`(\S+\.dll) load = 0x", text, re.M)))
if loaded < 20:
    problems.append("efi_gdb.py loaded %d images' symbols" % loaded)
want = [("NotifyBiosDoneToBmc", "TolvaneDxe.cpp"), ("CoreRestoreTpl", "Tpl.c"),
        ("CoreConnectController", "DriverSupport.c"), ("BdsEntry", "BdsEntry.c"),
        ("DxeMain", "DxeMain.c")]
for function, source in want:
    if not any(function in f and source in f for f in frames):
        problems.append("no frame of %s in %s" % (function, source))
unresolved = [f for f in frames[:-1] if " ?? " in f]
if unresolved or not frames:
    problems.append("unresolved frames: %s" % (unresolved or "no backtrace"))
if problems:
    print(text[-4000:])
    print("check-gdb: " + "; ".join(problems))
    sys.exit(1)
print("gdb: %d images' symbols loaded; %d frames at NotifyBiosDoneToBmc, all resolved"
      " (%s)" % (loaded, len(frames), ", ".join(f for f, _ in want)))
PY
