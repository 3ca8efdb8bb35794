# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The QEMU q35 virtual server, for tools/run/qemu-boot.py and tools/check/qemu-test.py:
qmp (the QMP client), machine (QEMU's command line, devices, fw_cfg, one
bounded boot and its captures), scenarios (what each scenario puts on the
machine) and sinks (the sinks' captures read and followed as a person reads
them). What a scenario's boot must show is the boot test's own
(tools/lib/qemu_test_oracle.py). Python 3 standard library only.
"""
