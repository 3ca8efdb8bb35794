// The USB-serial sink: when its setting is read, which Serial I/O instance
// it writes to, and what it costs the firmware.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DebugRig.h"

#include <memory>
#include <set>
#include <sys/mman.h>

namespace {
namespace TOLVANE_TEST_UNIT {

using namespace debugbench;

using Writes = std::vector<std::vector<uint8_t>>;

// Prints through the image's debug output and compares what reached the USB-serial adapters with
// what the UARTs and the BMC log received. Between messages the tests plug and unplug devices,
// make firmware calls fail, raise the task priority or take services away, then check that the
// sink skips or recovers while the other output goes on. Call counts and the firmware's pool show
// what a message cost. Sent builds one expected write, the text plus its terminating zero; callers
// spell out the \r\n that a printed \n turns into.
std::vector<uint8_t> Sent (const std::string &text)
{
  std::vector<uint8_t> bytes (text.begin (), text.end ());
  bytes.push_back (0);
  return bytes;
}

TEST (UsbSerial, WritesTheMessageWithItsTerminatingZero)
{
  Rig b;
  b.Boot ();

  b.Print (DEBUG_ERROR, "0123456789");

  // Ten characters and the terminating zero: a size of 11.
  EXPECT_EQ (b.Since ().usb, Writes{Sent ("0123456789")});
}

TEST (UsbSerial, SwitchedOffItNeverLooksForAdaptersAndTheSettingIsReadOnce)
{
  Rig b ({.usbSerial = FALSE});
  ASSERT_EQ (b.m.Boot (), EFI_SUCCESS);
  b.Print (DEBUG_ERROR, "first\n");
  // Turned on after the first message has already read it: the later messages must not notice, so
  // the read count stays at 1.
  b.m.pcd.booleans[{fw::kTolvaneTokenSpaceGuid, fw::kPcdDebugToUsbSerialEnable}] = TRUE;

  b.Print (DEBUG_ERROR, "second\n");
  b.Print (DEBUG_INFO, "third\n");

  EXPECT_EQ (b.m.pcd.reads, 1u);
  EXPECT_TRUE (b.adapter.writes.empty ());
  EXPECT_EQ (b.m.firmware.CallCount ("LocateHandleBuffer"), 0u);
  EXPECT_THAT (b.m.Com1 (), testing::EndsWith ("first\r\nsecond\r\nthird\r\n"));
}

TEST (UsbSerial, TheSettingIsReadAtTheFirstMessageOnceAConsoleExists)
{
  Rig b ({.console = false});
  b.Boot ();
  b.Print (DEBUG_ERROR, "before the console\n");
  EXPECT_EQ (b.m.pcd.reads, 0u);
  EXPECT_EQ (b.m.firmware.CallCount ("LocateHandleBuffer"), 0u);

  b.AttachConsole ();
  b.Print (DEBUG_VERBOSE, "filtered\n");
  EXPECT_EQ (b.m.pcd.reads, 0u) << "a filtered message does not reach the sink";
  b.Print (DEBUG_ERROR, "after the console\n");

  EXPECT_EQ (b.m.pcd.reads, 1u);
  const Received got = b.Since ();
  // Just the last message arrives: what was printed before the console existed is not kept and
  // sent later.
  EXPECT_EQ (got.usb, Writes{Sent ("after the console\r\n")});
  EXPECT_EQ (got.com1, "before the console\r\nafter the console\r\n");
}

enum class Kind { Usb, NullType, OtherType, NearType };

// The adapter's device type but for its last byte.
const EFI_GUID kNearDeviceTypeGuid = [] {
  EFI_GUID guid = fw::kUsbSerialDeviceTypeGuid;
  guid.Data4[7] ^= 1;
  return guid;
}();

// One set of devices and the one expected to receive; failing holds indexes into plugged as well.
struct AdapterCase : support::Case {
  std::vector<Kind> plugged;      // in handle order
  int               receiver;     // index into plugged, or -1
  std::set<size_t>  failing = {}; // where HandleProtocol fails
};

class AdapterChoice : public testing::TestWithParam<AdapterCase> {};

TEST_P (AdapterChoice, TheFirstUsbSerialInstanceInHandleOrderReceives)
{
  // At this level the boot's own report stays off the devices, so Text, which covers everything
  // since plugging, holds the one message.
  // ARevision10InstanceIsSkippedWithoutReadingItsMissingDeviceType leaves the level alone and does
  // see that report.
  Rig b ({.cmosLevel = DEBUG_ERROR});
  // The rig's own adapter would otherwise stand ahead of the devices under test and receive the
  // message.
  b.adapter.Unplug (b.m.firmware);
  // Held by pointer so that a device already plugged keeps its address while the vector grows.
  std::vector<std::unique_ptr<fw::SerialIoDevice>> devices;
  for (Kind kind : GetParam ().plugged) {
    devices.push_back (
        std::make_unique<fw::SerialIoDevice> (kind == Kind::Usb ? &fw::kUsbSerialDeviceTypeGuid
                                              : kind == Kind::NullType ? nullptr
                                              : kind == Kind::NearType ? &kNearDeviceTypeGuid
                                                                       : &kOtherDeviceTypeGuid));
    devices.back ()->Plug (b.m.firmware);
    // The device was just appended, so size() - 1 is its index in plugged.
    if (GetParam ().failing.count (devices.size () - 1) != 0) {
      b.m.firmware.failHandleProtocolOn.insert (devices.back ()->handle);
    }
  }
  b.Boot ();

  b.Print (DEBUG_ERROR, "POST 0x%x\n", 0x4F);

  // A receiver of -1 equals no index, so every device is then expected to stay empty.
  for (size_t i = 0; i < devices.size (); ++i) {
    EXPECT_EQ (devices[i]->Text (),
               static_cast<int> (i) == GetParam ().receiver ? "POST 0x4F\r\n" : "")
        << "device " << i;
  }
  EXPECT_TRUE (b.m.firmware.pool.empty ()) << "the handle buffer is freed";
  // One message, one lookup and one buffer to free, whether or not an adapter was found.
  EXPECT_EQ (b.m.firmware.CallCount ("FreePool"), 1u);
}

// In OtherTypeSkipped the devices at 0 and 1 are passed over, 2 receives, and 3 stays empty
// although it matches too. With a failure at index 0, the matching device at 1 takes over.
INSTANTIATE_TEST_SUITE_P (
    Handles, AdapterChoice,
    testing::Values (
        AdapterCase{"TwoAdapters", {Kind::Usb, Kind::Usb}, 0},
        AdapterCase{"NullTypeSkipped", {Kind::NullType, Kind::Usb}, 1},
        AdapterCase{"OtherTypeSkipped", {Kind::OtherType, Kind::NullType, Kind::Usb, Kind::Usb}, 2},
        AdapterCase{"NoAdapter", {Kind::NullType, Kind::OtherType}, -1},
        AdapterCase{"NearTypeSkipped", {Kind::NearType, Kind::Usb}, 1},
        // A failed HandleProtocol says nothing about what it left behind.
        AdapterCase{"HandleProtocolFailsOnTheFirst", {Kind::Usb, Kind::Usb}, 1, {0}},
        AdapterCase{"HandleProtocolFailsOnTheOnly", {Kind::Usb}, -1, {0}}),
    support::CaseName ());

TEST (UsbSerial, AnUnpluggedAdapterIsSkippedAndFoundAgainWhenPluggedBackIn)
{
  Rig b;
  b.Boot ();

  b.Print (DEBUG_ERROR, "plugged\n");
  b.adapter.Unplug (b.m.firmware);
  b.Print (DEBUG_ERROR, "unplugged\n");
  EXPECT_TRUE (b.m.firmware.pool.empty ());
  b.adapter.Plug (b.m.firmware);
  b.Print (DEBUG_ERROR, "plugged again\n");

  const Received got = b.Since ();
  // The message printed while the adapter was away is missing here but present on COM1: it is
  // dropped, not queued.
  EXPECT_EQ (got.usb, (Writes{Sent ("plugged\r\n"), Sent ("plugged again\r\n")}));
  EXPECT_EQ (got.com1, "plugged\r\nunplugged\r\nplugged again\r\n");
  EXPECT_EQ (b.m.firmware.CallCount ("LocateHandleBuffer"), 3u) << "looked up for every message";
  EXPECT_TRUE (b.m.firmware.pool.empty ());
}

TEST (UsbSerial, AReplugsAdapterComesBackBehindTheOtherOne)
{
  // As on QEMU's xHCI: the replugged adapter is a new device on a new
  // handle, and the firmware lists Serial I/O handles in install order.
  Rig                b;
  fw::SerialIoDevice second (&fw::kUsbSerialDeviceTypeGuid);
  second.Plug (b.m.firmware);
  b.Boot ();

  b.Print (DEBUG_ERROR, "both\n");
  b.adapter.Unplug (b.m.firmware);
  b.Print (DEBUG_ERROR, "one gone\n");
  b.adapter.Plug (b.m.firmware);
  b.Print (DEBUG_ERROR, "both again\n");

  EXPECT_EQ (b.Since ().usb, Writes{Sent ("both\r\n")});
  // The order goes from adapter, second to second alone, then to second, adapter. The lookup takes
  // the first match, so the second device keeps receiving after the replug.
  EXPECT_EQ (second.writes, (Writes{Sent ("one gone\r\n"), Sent ("both again\r\n")}));
}

TEST (UsbSerial, AFailingWriteIsNotReportedAndTheNextMessageTriesAgain)
{
  Rig b;
  b.Boot ();
  // The device still records what it is given, so one entry per message shows that a failed write
  // is not repeated.
  b.adapter.writeStatus = EFI_DEVICE_ERROR;

  b.Print (DEBUG_ERROR, "first\n");
  b.Print (DEBUG_ERROR, "second\n");

  const Received got = b.Since ();
  EXPECT_EQ (got.usb, (Writes{Sent ("first\r\n"), Sent ("second\r\n")})) << "once each";
  EXPECT_EQ (got.com1, "first\r\nsecond\r\n");
  EXPECT_EQ (got.bmc, "first\r\nsecond\r\n");
  EXPECT_TRUE (b.m.firmware.pool.empty ());
}

// A revision 1.0 instance ends ahead of DeviceTypeGuid. This one ends where
// readable memory ends, so reading the member it does not have faults.
class Revision10SerialIo {
public:
  // Places the structure so that DeviceTypeGuid would start exactly on the second page, which is
  // made unreadable; the members ahead of it lie in the first page and work normally.
  Revision10SerialIo ()
      : pages_ (static_cast<uint8_t *> (mmap (nullptr, 2 * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)))
  {
    mprotect (pages_ + EFI_PAGE_SIZE, EFI_PAGE_SIZE, PROT_NONE);
    protocol_ = reinterpret_cast<EFI_SERIAL_IO_PROTOCOL *> (
        pages_ + EFI_PAGE_SIZE - offsetof (EFI_SERIAL_IO_PROTOCOL, DeviceTypeGuid));
    protocol_->Revision = EFI_SERIAL_IO_PROTOCOL_REVISION;
    protocol_->Write    = Write;
  }
  ~Revision10SerialIo ()
  {
    munmap (pages_, 2 * EFI_PAGE_SIZE);
  }
  Revision10SerialIo (const Revision10SerialIo &)            = delete;
  Revision10SerialIo &operator= (const Revision10SerialIo &) = delete;

  void Plug (fw::Firmware &firmware)
  {
    // A null handle asks for a new one, so the instance gets its own place in handle order.
    EFI_HANDLE handle = nullptr;
    firmware.Install (&handle, fw::kSerialIoProtocolGuid, protocol_);
  }

  // Static because Write is a plain protocol function with no object to count in. All instances
  // share it, so the test resets it before booting.
  static inline unsigned writes = 0;

private:
  // Reports success, so a message sent here by mistake would show in the counter and not as an
  // error.
  static EFI_STATUS EFIAPI Write (EFI_SERIAL_IO_PROTOCOL *, UINTN *, VOID *)
  {
    ++writes;
    return EFI_SUCCESS;
  }

  uint8_t                *pages_;
  EFI_SERIAL_IO_PROTOCOL *protocol_;
};

TEST (UsbSerial, ARevision10InstanceIsSkippedWithoutReadingItsMissingDeviceType)
{
  Rig b;
  b.adapter.Unplug (b.m.firmware);
  Revision10SerialIo old;
  old.Plug (b.m.firmware);
  fw::SerialIoDevice adapter (&fw::kUsbSerialDeviceTypeGuid); // after it in handle order
  adapter.Plug (b.m.firmware);
  Revision10SerialIo::writes = 0;
  b.Boot ();

  b.Print (DEBUG_ERROR, "past the old one\n");

  // Plugged before the boot, the adapter also holds the boot's report, so both messages got past
  // the old instance.
  EXPECT_EQ (adapter.Text (), "Bios Done Event Success\r\npast the old one\r\n");
  EXPECT_EQ (Revision10SerialIo::writes, 0u);
}

TEST (UsbSerial, WithoutBootServicesTheLookupFindsNothingAndCallsNothing)
{
  Rig b;
  b.Boot ();
  auto *const find  = b.Function<decltype (FindUsbSerialIo)> ("FindUsbSerialIo");
  auto       &table = b.m.LoadedImage ().Global<EFI_SYSTEM_TABLE *> ("mDebugSystemTable");
  EFI_SYSTEM_TABLE *const booted     = table;
  // A copy with one member cleared, so the machine's real system table stays intact.
  EFI_SYSTEM_TABLE        noServices = *booted;
  noServices.BootServices            = nullptr;

  // Two early states: no system table at all, and a table whose boot services are not there yet.
  for (EFI_SYSTEM_TABLE *early : {static_cast<EFI_SYSTEM_TABLE *> (nullptr), &noServices}) {
    table = early;
    EXPECT_EQ (find (), nullptr);
  }
  // Checked before the table is restored, since the successful lookup below does call the
  // firmware.
  EXPECT_TRUE (b.m.firmware.calls.empty ());

  // Also needed because noServices is local: the image must not keep a pointer to it after the
  // test.
  table = booted;
  EXPECT_EQ (find (), &b.adapter.protocol) << "the same lookup with boot services";
}

// reaches tells whether a message printed at this priority gets to the adapter.
struct TplCase : support::Case {
  EFI_TPL tpl;
  bool    reaches;
};

class SinkTpl : public testing::TestWithParam<TplCase> {};

// UEFI allows pool calls up to TPL_NOTIFY. The lookup gets its handle buffer from pool, so above
// that level the sink has to stay out while COM1 still prints.
TEST_P (SinkTpl, AboveNotifyTheSinkIsSkippedWithoutTouchingPool)
{
  Rig b;
  b.Boot ();
  b.m.firmware.tpl = GetParam ().tpl;

  b.Print (DEBUG_ERROR, "from a notify function\n");

  const Received got = b.Since ();
  EXPECT_EQ (got.com1, "from a notify function\r\n");
  EXPECT_EQ (got.UsbText (), GetParam ().reaches ? "from a notify function\r\n" : "");
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE (b.m.firmware.violations.empty ()) << b.m.firmware.violations.front ();
  EXPECT_EQ (b.m.firmware.tpl, GetParam ().tpl);
}

INSTANTIATE_TEST_SUITE_P (Tpls, SinkTpl,
                          testing::Values (TplCase{"Callback", TPL_CALLBACK, true},
                                           TplCase{"Notify", TPL_NOTIFY, true},
                                           TplCase{"HighLevel", TPL_HIGH_LEVEL, false}),
                          support::CaseName ());

// DxePcdLib would assert twice and then call through NULL.
TEST (UsbSerial, WithoutThePcdProtocolTheSinkIsSkippedUntilTheProtocolComes)
{
  Rig              b;
  // The protocol can be uninstalled only from the handle it sits on; at() throws if there is none.
  const EFI_HANDLE pcdHandle = b.m.firmware.HandlesWith (fw::kPcdProtocolGuid).at (0);
  ASSERT_EQ (b.m.firmware.Uninstall (pcdHandle, fw::kPcdProtocolGuid, &b.m.pcd.protocol),
             EFI_SUCCESS);

  b.Boot (); // its report reaches the sink, which finds no setting
  b.Print (DEBUG_ERROR, "no setting\n");

  Received got = b.Since ();
  EXPECT_EQ (got.com1, "no setting\r\n");
  EXPECT_TRUE (got.usb.empty ());
  EXPECT_TRUE (b.m.breakpoints.empty ()) << b.m.Com1 ();
  // Without a setting the sink stops before it looks for adapters.
  EXPECT_EQ (b.m.firmware.CallCount ("LocateHandleBuffer"), 0u);

  b.m.pcd.Install (b.m.firmware);
  b.Print (DEBUG_ERROR, "setting read\n");

  // The earlier attempts did not settle the setting as off: the first message after the install
  // reads it, once.
  EXPECT_EQ (b.m.pcd.reads, 1u);
  EXPECT_EQ (b.Since ().usb, (Writes{Sent ("setting read\r\n")}));
}

TEST (UsbSerial, AReportBeforeTheServiceTablesAreSetLeavesTheSettingForLater)
{
  // A console already exists when the driver loads, and the first set-up
  // step's install fails: its report comes before gBS is set.
  Rig b;
  b.m.firmware.failNextInstall = EFI_OUT_OF_RESOURCES;

  EXPECT_EQ (b.m.Boot (), EFI_SUCCESS);
  // The machine is booted directly here, so the mark is set by hand to leave the boot's output out
  // of the comparison.
  b.Mark ();
  b.Print (DEBUG_ERROR, "later\n");

  // The single read shows that the early report neither used up nor fixed the setting.
  EXPECT_EQ (b.m.pcd.reads, 1u);
  EXPECT_EQ (b.Since ().usb, Writes{Sent ("later\r\n")});
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
