/** @file
  Builds what a server board's earlier boot phase hands to DXE, from the
  scenario the host passes in fw_cfg files: any number of GUID HOBs, CMOS
  bytes, the USB-serial setting and, optionally, where the 32-bit PCI
  aperture starts. A scenario is data, so none needs a rebuild; a file the
  host leaves out hands nothing of its kind.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
#include <PiPei.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/QemuFwCfgLib.h>
}

#include <QemuBoard.h>

namespace {

static_assert (sizeof (QEMU_BOARD_HOB_RECORD) == 20, "the host packs GUID and size with no gap");

// BuildGuidHob asserts past this: a HOB's length is 16 bits and 8-aligned.
constexpr UINTN kMaxGuidHobData = 0xFFF8 - sizeof (EFI_HOB_GUID_TYPE);

enum class CmosPort : UINTN {
  Index = 0x70,
  Data  = 0x71,
};

// Bit 7 of the index port masks NMIs; the bank holds 128 bytes.
constexpr UINT8 kCmosIndexLimit = 0x80;

// Reads one fw_cfg file front to back. fw_cfg has one selected item at a
// time, so only one of these may be alive.
class FwCfgFile {
public:
  explicit FwCfgFile (CONST CHAR8 *Name)
  {
    FIRMWARE_CONFIG_ITEM Item;
    UINTN                Size;

    if (!QemuFwCfgIsAvailable () || RETURN_ERROR (QemuFwCfgFindFile (Name, &Item, &Size))) {
      return;
    }

    QemuFwCfgSelectItem (Item);
    FileFound = TRUE;
    BytesLeft = Size;
  }

  FwCfgFile (const FwCfgFile &)            = delete;
  FwCfgFile &operator= (const FwCfgFile &) = delete;

  BOOLEAN
  Found () const
  {
    return FileFound;
  }

  UINTN
  Remaining () const
  {
    return BytesLeft;
  }

  BOOLEAN
  Read (VOID *Buffer, UINTN Size)
  {
    if (Size > BytesLeft) {
      return FALSE;
    }

    QemuFwCfgReadBytes (Size, Buffer);
    BytesLeft -= Size;
    return TRUE;
  }

  VOID Skip (UINTN Size)
  {
    const UINTN Skipped = MIN (Size, BytesLeft);

    QemuFwCfgSkipBytes (Skipped);
    BytesLeft -= Skipped;
  }

private:
  BOOLEAN FileFound = FALSE;
  UINTN   BytesLeft = 0;
};

UINTN
BuildScenarioHobs (
  VOID
  )
{
  FwCfgFile File (QEMU_BOARD_FW_CFG_HOBS);
  UINTN     Built = 0;

  while (File.Remaining () > 0) {
    QEMU_BOARD_HOB_RECORD Record;

    if (!File.Read (&Record, sizeof (Record)) || (Record.Size > File.Remaining ())) {
      DEBUG ((DEBUG_ERROR, "%a: HOB record %u is cut short\n", gEfiCallerBaseName,
              static_cast<UINT32> (Built)));
      break;
    }

    if (Record.Size > kMaxGuidHobData) {
      DEBUG ((DEBUG_ERROR, "%a: HOB %g of %u bytes does not fit a HOB\n", gEfiCallerBaseName,
              &Record.Name, Record.Size));
      File.Skip (Record.Size);
      continue;
    }

    // The data goes straight into the HOB: no copy of a 22 KiB set on the stack.
    VOID *Data = BuildGuidHob (&Record.Name, Record.Size);
    if (Data == nullptr) {
      DEBUG ((DEBUG_ERROR, "%a: no HOB space for %g\n", gEfiCallerBaseName, &Record.Name));
      break;
    }

    File.Read (Data, Record.Size);
    Built++;
  }

  return Built;
}

UINTN
StoreScenarioCmos (
  VOID
  )
{
  FwCfgFile File (QEMU_BOARD_FW_CFG_CMOS);
  UINTN     Stored = 0;
  UINT8     Pair[2];

  while (File.Read (Pair, sizeof (Pair))) {
    if (Pair[0] >= kCmosIndexLimit) {
      DEBUG (
          (DEBUG_ERROR, "%a: CMOS index 0x%x is out of the bank\n", gEfiCallerBaseName, Pair[0]));
      continue;
    }

    IoWrite8 (static_cast<UINTN> (CmosPort::Index), Pair[0]);
    IoWrite8 (static_cast<UINTN> (CmosPort::Data), Pair[1]);
    Stored++;
  }

  return Stored;
}

// Set in PEI, the value reaches DXE in the PCD database's hand-off HOB.
VOID
SetScenarioUsbSerial (
  VOID
  )
{
  FwCfgFile File (QEMU_BOARD_FW_CFG_USB_SERIAL);
  UINT8     Enable;

  if (!File.Read (&Enable, sizeof (Enable))) {
    return;
  }

  const RETURN_STATUS Status =
      PcdSetExBoolS (&gTolvanePkgTokenSpaceGuid, PcdDebugToUsbSerialEnable, Enable != 0);
  DEBUG ((DEBUG_INFO, "%a: PcdDebugToUsbSerialEnable %d: %r\n", gEfiCallerBaseName, Enable != 0,
          Status));
}

// A server board's resource map keeps the BMC's memory where the BMC expects
// it. OVMF gives the largest BAR the aperture's base, so an aperture that
// starts there places the BMC device's BAR0 on it.
VOID
MoveScenarioPciAperture (
  VOID
  )
{
  FwCfgFile File (QEMU_BOARD_FW_CFG_PCI_MMIO32_BASE);
  UINT32    Base;

  if (!File.Read (&Base, sizeof (Base))) {
    return;
  }

  const UINT64 OvmfBase = PcdGet64 (PcdPciMmio32Base);
  const UINT64 OvmfEnd  = OvmfBase + PcdGet64 (PcdPciMmio32Size);

  if ((Base < OvmfBase) || (Base >= OvmfEnd)) {
    DEBUG ((DEBUG_ERROR, "%a: PCI aperture base 0x%x lies outside 0x%lx..0x%lx\n",
            gEfiCallerBaseName, Base, OvmfBase, OvmfEnd - 1));
    return;
  }

  RETURN_STATUS Status = PcdSet64S (PcdPciMmio32Base, Base);
  if (!RETURN_ERROR (Status)) {
    Status = PcdSet64S (PcdPciMmio32Size, OvmfEnd - Base);
  }

  DEBUG ((DEBUG_INFO, "%a: 32-bit PCI aperture 0x%x..0x%lx: %r\n", gEfiCallerBaseName, Base,
          OvmfEnd - 1, Status));
}

} // namespace

/**
  Hands the scenario's HOBs, CMOS bytes, USB-serial setting and PCI aperture
  to the boot.

  @param[in] FileHandle   The PEIM's file.
  @param[in] PeiServices  The PEI services.

  @retval EFI_SUCCESS  Always; what the scenario leaves out is left out.
**/
extern "C"
EFI_STATUS
EFIAPI
ScenarioPeiEntryPoint (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  const UINTN Hobs = BuildScenarioHobs ();
  const UINTN Cmos = StoreScenarioCmos ();

  SetScenarioUsbSerial ();
  MoveScenarioPciAperture ();
  DEBUG ((DEBUG_INFO, "%a: %u HOBs, %u CMOS bytes\n", gEfiCallerBaseName,
          static_cast<UINT32> (Hobs), static_cast<UINT32> (Cmos)));
  return EFI_SUCCESS;
}
