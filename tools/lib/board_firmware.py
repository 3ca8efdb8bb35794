#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The virtual server's firmware around another build of the driver.

Used by tools/check/qemu-test.py. The board's OVMF_CODE.fd keeps everything it was
built with; only the driver's file in its DXE firmware volume is replaced by
one packed from another build's image (any platform, target or tool chain):
EDK II's GenSec and GenFfs pack the sections the board's own build packs,
and FMMT replaces the file inside the compressed volume. So every image boots
in the same board without a rebuild of OVMF. Python 3 standard library only.
"""
import dataclasses
import json
import os
import shutil
import subprocess
import sys

import cli
import firmware_modules
import paths

FFS_STATE_OFFSET = 23  # EFI_FFS_FILE_HEADER: Name, IntegrityCheck, Type, Attributes, Size, State


class FirmwareError(Exception):
    pass


def driver_build_dir(build_root):
    """The driver's folder in a build's output tree (.../DEBUG_GCC5)."""
    return paths.driver_build(build_root)


@dataclasses.dataclass
class DriverBuild:
    """One build of the driver, as its generated makefile describes it."""
    module_dir: str
    label: str           # platform/TARGET_TOOLCHAIN
    file_guid: str
    name: str
    version: str
    output_dir: str
    libraries: list      # base names of the library instances it links

    @property
    def image(self):
        return os.path.join(self.output_dir, self.name + ".efi")

    @property
    def depex(self):
        return os.path.join(self.output_dir, self.name + ".depex")


def describe(module_dir):
    path = os.path.join(module_dir, "GNUmakefile")
    if not os.path.exists(path):
        raise FirmwareError("no build of the driver in %s (no GNUmakefile)" % module_dir)
    values = firmware_modules.read_makefile(path)

    def value(name):
        if name not in values:
            raise FirmwareError("%s sets no %s" % (path, name))
        return firmware_modules.expand(values[name], values)

    libraries = [os.path.splitext(os.path.basename(lib))[0]
                 for lib in value("STATIC_LIBRARY_FILES").split()]
    return DriverBuild(module_dir=module_dir,
                       label="%s/%s_%s" % (value("PLATFORM_NAME"), value("TARGET"),
                                           value("TOOLCHAIN")),
                       file_guid=value("FILE_GUID").upper(), name=value("MODULE_NAME"),
                       version=value("VERSION_STRING"), output_dir=value("OUTPUT_DIR"),
                       libraries=libraries)


def tool_environment(edk2):
    """EDK II's tools (GenSec, GenFfs, FMMT and the compressors FMMT calls)."""
    env = dict(os.environ)
    tools = os.path.join(edk2, "BaseTools")
    env["PATH"] = os.pathsep.join([os.path.join(tools, "Source/C/bin"),
                                   os.path.join(tools, "BinWrappers/PosixLike"), env["PATH"]])
    env["PYTHON_COMMAND"] = sys.executable
    return env


def _run(command, env, cwd):
    done = subprocess.run(command, env=env, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=300, check=False)
    output = done.stdout.decode(errors="replace")
    if done.returncode != 0 or "ERROR" in output:
        raise FirmwareError("%s failed (%d): %s" % (command[0], done.returncode, output.strip()))


def pack(build, folder, env, at_least=0):
    """The driver's FFS file, sections as the board's rule for DXE drivers
    packs them: DXE_DEPEX, PE32, UI, VERSION. A file smaller than at_least
    bytes gets a trailing RAW section of padding (see firmware_with)."""
    folder = os.path.abspath(folder)
    os.makedirs(folder, exist_ok=True)
    sections = [("EFI_SECTION_DXE_DEPEX", [build.depex]),
                ("EFI_SECTION_PE32", [build.image]),
                ("EFI_SECTION_USER_INTERFACE", ["-n", build.name]),
                ("EFI_SECTION_VERSION", ["-n", build.version])]
    files = []
    for number, (kind, arguments) in enumerate(sections, start=1):
        files.append(os.path.join(folder, "%d.sec" % number))
        _run(["GenSec", "-s", kind, "-o", files[-1]] + arguments, env, folder)
    ffs = os.path.join(folder, build.file_guid + ".ffs")
    command = ["GenFfs", "-t", "EFI_FV_FILETYPE_DRIVER", "-g", build.file_guid, "-o", ffs]
    _run(command + [a for f in files for a in ("-oi", f)], env, folder)
    short = at_least - os.path.getsize(ffs)
    if short > 0:
        padding = os.path.join(folder, "padding.bin")
        with open(padding, "wb") as f:
            f.write(b"\0" * short)
        files.append(os.path.join(folder, "padding.sec"))
        _run(["GenSec", "-s", "EFI_SECTION_RAW", "-o", files[-1], padding], env, folder)
        _run(command + [a for f in files for a in ("-oi", f)], env, folder)
    return ffs


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _without_state(path):
    """An FFS file but its header's State byte, which a volume keeps in the
    volume's erase polarity."""
    data = _read(path)
    return data[:FFS_STATE_OFFSET] + data[FFS_STATE_OFFSET + 1:]


def _stamp(paths):
    return {p: [os.stat(p).st_mtime_ns, os.stat(p).st_size] for p in paths}


def firmware_with(fv, build, folder, edk2):
    """A firmware folder (OVMF_CODE.fd, OVMF_VARS.fd) that is the board's in
    fv with the driver's file packed from build; rebuilt only when the board's
    firmware or the image changed."""
    folder, fv = os.path.abspath(folder), os.path.abspath(fv)
    board = describe(driver_build_dir(os.path.dirname(fv)))
    code = os.path.join(fv, "OVMF_CODE.fd")
    inputs = [code, build.image, build.depex, board.image, board.depex]
    stamp_file = os.path.join(folder, "inputs.json")
    out = os.path.join(folder, "OVMF_CODE.fd")
    try:
        with open(stamp_file, encoding="utf-8") as f:
            if json.load(f) == _stamp(inputs) and os.path.exists(out):
                return folder
    except (OSError, ValueError):
        pass
    if build.file_guid != board.file_guid:
        raise FirmwareError("%s is not the board's driver (%s, board %s)"
                            % (build.module_dir, build.file_guid, board.file_guid))
    shutil.rmtree(folder, ignore_errors=True)
    env = tool_environment(edk2)
    # Packed as the board packs its own build, or the rule differs from the
    # board's and nothing here should replace its file.
    own = pack(board, os.path.join(folder, "board-ffs"), env)
    built = os.path.join(fv, "Ffs", board.file_guid + board.name, board.file_guid + ".ffs")
    if not os.path.exists(built) or _read(own) != _read(built):
        raise FirmwareError("the board's build packs %s otherwise than %s: compare %s with %s"
                            % (board.name, __file__, own, built))
    # FMMT (EDK II 2022.11) replaces a file only by one at least as large: a
    # smaller one is reported replaced and the volume left as it was. The
    # DXE core reads a driver's PE32, DXE_DEPEX, UI and VERSION sections and
    # passes over a RAW one, so a smaller file is padded up to the board's.
    ffs = pack(build, os.path.join(folder, "ffs"), env, at_least=os.path.getsize(built))
    _run(["FMMT", "-r", code, build.file_guid, ffs, out], env, folder)
    extracted = os.path.join(folder, "extracted.ffs")
    if os.path.exists(out):
        _run(["FMMT", "-e", out, build.file_guid, extracted], env, folder)
    if not os.path.exists(extracted) or _without_state(extracted) != _without_state(ffs):
        raise FirmwareError("FMMT did not put %s into %s" % (ffs, out))
    shutil.copyfile(os.path.join(fv, "OVMF_VARS.fd"), os.path.join(folder, "OVMF_VARS.fd"))
    with open(stamp_file, "w", encoding="utf-8") as f:
        json.dump(_stamp(inputs), f)
    return folder


def main(argv):
    parser = cli.ArgumentParser(
        prog="board_firmware.py", description=__doc__.split("\n\n")[0],
        epilog="Prints the new firmware folder. Exit status: 0 done, 1 it could not be made,"
               " 2 usage error.")
    parser.add_argument("--fv", required=True, help="the board's firmware folder")
    parser.add_argument("--image", required=True, metavar="MODULE_BUILD_DIR",
                        help="the build of the driver to put into it")
    parser.add_argument("--out", required=True, help="the folder for the new firmware")
    parser.add_argument("--edk2", required=True, help="the EDK II tree whose tools pack it")
    args = parser.parse_args(argv)
    try:
        print(firmware_with(args.fv, describe(args.image), args.out, args.edk2))
    except (FirmwareError, OSError) as e:
        sys.stderr.write("board_firmware.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
