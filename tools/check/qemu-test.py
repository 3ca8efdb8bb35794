#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boot test of the virtual server: boots the firmware that tools/build/build-qemu.sh
built once per scenario and checks what the driver did in real firmware.

    qemu-test.py --fv FV_DIR --edk2 EDK2_DIR --reader BMC_LOG_READER [--out DIR] [-k NAME]

Each scenario is data (tools/lib/qemu_board/scenarios.py: the HOBs, CMOS level
bytes, USB-serial setting and BMC SIO identity byte); what its boot must show
is tools/lib/qemu_test_oracle.py's. Each boot is bounded in time and QEMU is
stopped by its PID whatever happens. Ends with "N passed, N failed" over the
scenarios; exits 1 when any failed.
"""
import concurrent.futures
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import cli  # noqa: E402
import board_firmware as bfw  # noqa: E402
import paths  # noqa: E402
import pe_image  # noqa: E402
import qemu_test_oracle as oracle  # noqa: E402
from qemu_board import machine, scenarios, sinks  # noqa: E402

def main():
    parser = cli.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fv", default=machine.default_fv(), help="the board's firmware folder")
    parser.add_argument("--edk2", default=machine.default_edk2())
    parser.add_argument("--reader", default=machine.default_reader())
    parser.add_argument("--image", action="append", default=[], metavar="MODULE_BUILD_DIR",
                        help="also boot this build of the driver in the board")
    parser.add_argument("--out", default=os.path.join(paths.HOST_BUILD, "qemu-test"))
    parser.add_argument("-k", dest="only", action="append", help="run only this scenario")
    parser.add_argument("-j", dest="jobs", type=int, default=len(os.sched_getaffinity(0)),
                        help="boots at once (default: usable processors, %(default)s)")
    parser.add_argument("--prepare", action="store_true",
                        help="only put the --image builds into firmware images")
    args = parser.parse_args()
    # The packing tools run in the image's own folder.
    args.edk2 = os.path.abspath(args.edk2)
    if args.jobs < 1:
        parser.error("-j wants at least 1")
    unknown = sorted(set(args.only or []) - {s.name for s in scenarios.SCENARIOS})
    if unknown:
        parser.error("no scenario %s" % ", ".join(unknown))
    chosen = [s for s in scenarios.SCENARIOS if not args.only or s.name in args.only]

    try:
        board = bfw.describe(bfw.driver_build_dir(os.path.dirname(os.path.abspath(args.fv))))
        builds = [(board, args.fv)]
        images = [bfw.describe(d) for d in args.image]
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            folders = list(pool.map(
                lambda b: bfw.firmware_with(args.fv, b, os.path.join(
                    args.out, b.label, "firmware"), args.edk2), images))
        builds += list(zip(images, folders))
        kinds = {b.label: oracle.sio_kind(b) for b, _ in builds}
        # The DXE core names an image after the symbol file its debug directory gives.
        names = {b.label: b"TolvaneDxe.efi" if pe_image.read(b.image).codeview_records() else b""
                 for b, _ in builds}
    except (bfw.FirmwareError, OSError, pe_image.NotAnImage) as e:
        sys.stderr.write("qemu-test: %s\n" % e)
        return 1
    for (build, fv) in builds:
        print("image %s: %s, GetBmcSioKind answers %d, firmware %s"
              % (build.label, build.image, kinds[build.label], fv))
    if args.prepare:
        return 0

    try:
        level_guid = scenarios.level_hob_guid(args.edk2)
        oracle.load_debug_levels(args.edk2)
    except (OSError, KeyError, ValueError) as e:
        sys.stderr.write("qemu-test: %s\n" % e)
        return 1
    driver_guid = machine.driver_file_guid()
    printing = threading.Lock()
    results = {}
    failures = []

    def run(build, fv, scenario):
        # The live view costs about 15 % of a boot: followed where a plug
        # script keeps messages coming longest.
        live = {sink: [] for sink in sinks.SinkFollower.SINKS} if scenario.usb_steps else None
        follower = live and sinks.SinkFollower(args.reader,
                                               lambda at, sink, line: live[sink].append(line))
        boot = machine.boot(scenario.setup(level_guid), fv,
                            os.path.join(args.out, build.label, scenario.name), watch=follower)
        handshake = kinds[build.label] == oracle.HANDSHAKE_SIO_KIND
        verdict = oracle.judge(scenario, boot, args.reader, driver_guid, handshake, live,
                               names[build.label])
        timing = "%.1f s, %s" % (boot.seconds, boot.outcome)
        with printing:
            if verdict.failures:
                lines = ["FAIL %s %s (%s) [%s]; captures in %s"
                         % (build.label, scenario.name, scenario.summary, timing, boot.folder)]
                lines += ["     - " + failure for failure in verdict.failures]
                failures.append(lines)
                print("\n".join(lines))
            else:
                print("ok   %s %s (%s) [%s]" % (build.label, scenario.name, scenario.summary,
                                               timing))
            sys.stdout.flush()
        results[build.label, scenario.name] = not verdict.failures

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for future in [pool.submit(run, b, fv, s) for b, fv in builds for s in chosen]:
            future.result()
    # Again at the end, where a reader of a long log looks first.
    for lines in failures:
        print("\n".join(lines))
    for build, _ in builds:
        mine = [ok for (label, _), ok in results.items() if label == build.label]
        print("%s: %d passed, %d failed" % (build.label, sum(mine), len(mine) - sum(mine)))
    passed = sum(results.values())
    failed = len(results) - passed
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
