// The log window in the BMC's memory: how messages are stored in it and how
// the PCI Express path to it is brought up and taken down around a write.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DebugRig.h"
#include "BmcLog/BmcLog.h"

#include <functional>
#include <optional>

namespace {
namespace TOLVANE_TEST_UNIT {

using namespace debugbench;
using model::Access;
using model::Dir;
using model::ServerBoard;
using model::Space;

constexpr uint64_t kWindow   = ServerBoard::kLogWindow;
// Address of the write index; the index counts data bytes from `kData`, not from the start of the
// window.
constexpr uint64_t kIndex    = kWindow + BMC_LOG_INDEX_OFFSET;
constexpr uint64_t kData     = kWindow + BMC_LOG_DATA_OFFSET;
// Data bytes the window can hold, and the highest index a stored message may leave behind.
constexpr uint32_t kCapacity = 0x003FFFF0;
constexpr uint8_t  kMask     = BMC_LOG_SCRAMBLE_MASK;

// Builds an expected memory-mapped access in the form the board records, so that whole traces can
// be compared with `==`.
Access Mmio (Dir dir, uint64_t address, unsigned width, uint64_t value)
{
  return {Space::Mmio, dir, address, width, value, 0};
}

// Accesses to the window at `window` (by default where the driver puts it).
Access PresenceRead (uint32_t value  = model::BmcMemory::kPresenceSignature,
                     uint64_t window = kWindow)
{
  // The driver's first access to the window. By default it finds the signature, and only then do
  // index and data accesses follow.
  return Mmio (Dir::Read, window, 4, value);
}

// Only the index's distance from the window's start is used, so the same helper serves a window at
// any address.
Access IndexRead (uint32_t value, uint64_t window = kWindow)
{
  return Mmio (Dir::Read, window + (kIndex - kWindow), 4, value);
}

Access IndexWrite (uint32_t value, uint64_t window = kWindow)
{
  return Mmio (Dir::Write, window + (kIndex - kWindow), 4, value);
}

// A message byte is one write of width 1 holding the scrambled value. The cast to `uint8_t` comes
// before the XOR: a negative `char` would otherwise spread its sign into the upper bits of the
// expected value.
Access DataWrite (uint32_t index, char c, uint64_t window = kWindow)
{
  return Mmio (Dir::Write, window + (kData - kWindow) + index, 1, static_cast<uint8_t> (c) ^ kMask);
}

std::vector<Access> WindowTrace (const host::Machine &m)
{
  // The end address is inclusive, hence the - 1.
  return m.board.TraceOf (Space::Mmio, kWindow, kWindow + model::BmcMemory::kLogWindowSize - 1);
}

// Print level 0: only the log takes the message, so the trace holds
// nothing but the log's own accesses.
struct LogRig : Rig {
  // `options` shape the simulated board, for example its BMC's BAR type or bus numbers; the print
  // level stays fixed at 0.
  explicit LogRig (const model::ServerBoardOptions &options = {})
      : Rig ({.cmosLevel = 0, .board = options})
  {
  }
};

struct FillCase : support::Case {
  uint32_t            index; // the write index the BMC left
  const char         *message;
  std::vector<Access> window; // what the write does in the window
  // The index in the BMC's memory afterwards, checked apart from the trace.
  uint32_t            indexAfter;
};

class WindowFill : public testing::TestWithParam<FillCase> {};

TEST_P (WindowFill, StoresWhatFitsAndNeverWritesAnIndexAboveCapacity)
{
  const FillCase c = GetParam ();
  LogRig         b;
  b.Boot ();
  // Set after the boot, because booting stores a message of its own and would move the index.
  b.m.server.bmcMemory.SetWriteIndex (c.index);

  // The message is passed as an argument and not as the format, so a percent sign in a row would
  // be stored as it stands.
  b.Print (DEBUG_ERROR, "%a", c.message);

  // Compares the exact sequence: presence, index, data bytes in order, and the new index last, so
  // the index never covers bytes that are not stored yet.
  EXPECT_EQ (WindowTrace (b.m), c.window);
  EXPECT_EQ (b.m.server.bmcMemory.WriteIndex (), c.indexAfter);
}

// With one byte left, at 0x3FFFEF, "abc" keeps only its "a" and the index becomes 0x3FFFF0. An
// index of 0x400010 is brought down to 0x3FFFF0 by a message that has bytes, without storing any
// of them. An empty message writes back the index it read, even 0x400010.
INSTANTIATE_TEST_SUITE_P (
    Indexes, WindowFill,
    testing::Values (
        FillCase{"Empty",
                 0,
                 "abc",
                 {PresenceRead (), IndexRead (0), DataWrite (0, 'a'), DataWrite (1, 'b'),
                  DataWrite (2, 'c'), IndexWrite (3)},
                 3},
        FillCase{"OneByteLeft",
                 kCapacity - 1,
                 "abc",
                 {PresenceRead (), IndexRead (kCapacity - 1), DataWrite (kCapacity - 1, 'a'),
                  IndexWrite (kCapacity)},
                 kCapacity},
        FillCase{"Full",
                 kCapacity,
                 "abc",
                 {PresenceRead (), IndexRead (kCapacity), IndexWrite (kCapacity)},
                 kCapacity},
        FillCase{"AboveCapacity",
                 kCapacity + 0x20,
                 "abc",
                 {PresenceRead (), IndexRead (kCapacity + 0x20), IndexWrite (kCapacity)},
                 kCapacity},
        FillCase{
            "EmptyMessage", 0x10, "", {PresenceRead (), IndexRead (0x10), IndexWrite (0x10)}, 0x10},
        FillCase{"EmptyMessageAboveCapacity",
                 kCapacity + 0x20,
                 "",
                 {PresenceRead (), IndexRead (kCapacity + 0x20), IndexWrite (kCapacity + 0x20)},
                 kCapacity + 0x20}),
    support::CaseName ());

// Configuration addresses of the path's three functions.
constexpr uint64_t Config (uint8_t bus, uint8_t device, uint16_t reg)
{
  // The memory-mapped configuration layout of PCI Express: 1 MiB for each bus, 32 KiB for each
  // device, function 0 here. Bus 0, device 14, register 0x18 is 0x80000000 + 0x70000 + 0x18 =
  // 0x80070018.
  return 0x80000000 + (uint64_t{bus} << 20) + (uint64_t{device} << 15) + reg;
}

// The upstream bridge, at 0:14.0. `dir` defaults to a write because opening and closing consist of
// writes; only the probes pass `Dir::Read`.
Access Up (unsigned width, uint16_t reg, uint64_t value, Dir dir = Dir::Write)
{
  return Mmio (dir, Config (0, 14, reg), width, value);
}

// The bridge behind it, at 1:0.0, reachable only while the upstream bridge forwards bus 1.
Access Down (unsigned width, uint16_t reg, uint64_t value)
{
  return Mmio (Dir::Write, Config (1, 0, reg), width, value);
}

// The BMC's own function, at 2:0.0 when the driver has numbered the buses.
Access Bmc (unsigned width, uint16_t reg, uint64_t value, Dir dir = Dir::Write)
{
  return Mmio (dir, Config (2, 0, reg), width, value);
}

constexpr bool IsConfigCycle (const Access &a)
{
  // 256 buses of 1 MiB each fill 0x80000000 to 0x8FFFFFFF. Anything else in memory space counts as
  // a memory access, `kElsewhere` at 0x90000000 included.
  return a.address >= 0x80000000 && a.address <= 0x8FFFFFFF;
}

// Every memory access but configuration cycles: the window, wherever the
// driver took it.
std::vector<Access> MemoryTrace (const host::Machine &m)
{
  std::vector<Access> memory;
  for (const Access &a : m.board.trace) {
    if (a.space == Space::Mmio && !IsConfigCycle (a)) {
      memory.push_back (a);
    }
  }
  return memory;
}

// Runs from the root outwards, as the bus numbers must be set before configuration cycles can
// reach the next bus. 0x00020100 means primary 0, secondary 1, subordinate 2. 0x94F09400 forwards
// 0x94000000 to 0x94FFFFFF, while 0x00F0 puts the I/O base above its limit and so forwards no I/O.
// Command 3 turns on I/O and memory.
const std::vector<Access> kOpen = {
    Up (4, 0x18, 0x00020100),   Up (2, 0x1C, 0x00F0),       Up (4, 0x20, 0x94F09400),
    Up (4, 0x24, 0x94F09400),   Up (2, 0x04, 0x0003),       Down (4, 0x18, 0x00020201),
    Down (4, 0x20, 0x94F09400), Down (4, 0x24, 0x94F09400), Down (2, 0x04, 0x0003),
    Bmc (4, 0x10, 0x94000000),  Bmc (4, 0x14, 0xFFFFFFFF),  Bmc (4, 0x18, 0xFFFFFFFF),
    Bmc (4, 0x04, 0x00000003)};

// The reverse direction: the BMC first, the upstream bridge last. Its bus numbers are cleared at
// the very end, since buses 1 and 2 can't be reached without them, and that zero is what marks the
// path as closed for the next message.
const std::vector<Access> kClose = {
    Bmc (4, 0x04, 0),  Bmc (4, 0x10, 0),  Bmc (4, 0x14, 0),  Bmc (4, 0x18, 0), Down (4, 0x18, 0),
    Down (2, 0x04, 0), Down (4, 0x20, 0), Down (4, 0x24, 0), Up (2, 0x04, 0),  Up (2, 0x1C, 0),
    Up (4, 0x20, 0),   Up (4, 0x24, 0),   Up (4, 0x18, 0)};

// Glues the parts of an expected trace together in the order given.
std::vector<Access> Join (std::initializer_list<std::vector<Access>> parts)
{
  std::vector<Access> all;
  for (const std::vector<Access> &part : parts) {
    all.insert (all.end (), part.begin (), part.end ());
  }
  return all;
}

// The first access in each closed-path row: bus numbers of 0 in the upstream bridge mean that
// nobody has configured it, and only then does the driver open the path.
const Access kPathClosed     = Up (4, 0x18, 0, Dir::Read);
// The ID register, read once the path is open: vendor in the low half, device in the high half.
const Access kBmcAnswers     = Bmc (4, 0x00, 0x26001D6A, Dir::Read);
// All ones is what a configuration read returns when no device answers. The driver then closes the
// path without touching memory.
const Access kNothingAnswers = Bmc (4, 0x00, 0xFFFFFFFF, Dir::Read);

struct PathCase : support::Case {
  model::ServerBoardOptions             options;
  // Runs after the boot and just before the message, and sets up the path as the case wants it.
  std::function<void (host::Machine &)> prepare;
  // Configuration space accesses: all of them on a closed path; on a
  // configured one only the writes, which must be none (the rig pins the
  // reads).
  std::vector<Access> config;
  std::vector<Access> memory; // every other memory access
  // Text decoded from the BMC's memory afterwards; "" when the message was not stored.
  std::string         stored;
};

class LogPath : public testing::TestWithParam<PathCase> {};

// Picks the configuration cycles out of the trace in their order, with or without the reads.
std::vector<Access> ConfigAccesses (const host::Machine &m, bool writesOnly)
{
  std::vector<Access> config;
  for (const Access &a : m.board.TraceOf (Space::Mmio, 0x80000000, 0x8FFFFFFF)) {
    if (!writesOnly || a.dir == Dir::Write) {
      config.push_back (a);
    }
  }
  return config;
}

TEST_P (LogPath, OpensOnlyAClosedPathAndWritesOnlyWhereBar0Decodes)
{
  const PathCase c = GetParam ();
  LogRig         b (c.options);
  b.Boot ();
  // Hides the boot's own message, so that the data starts at index 0 as `StoreOk` expects.
  b.m.server.bmcMemory.SetWriteIndex (0);
  c.prepare (b.m);
  // Uses the test the driver makes: nonzero bus numbers mean a configured path. It decides whether
  // the row's `config` is the full list of accesses or the writes alone.
  const bool configured = b.m.server.upstream.Get32 (0x18) != 0;

  b.Print (DEBUG_ERROR, "ok");

  EXPECT_EQ (ConfigAccesses (b.m, configured), c.config);
  EXPECT_EQ (MemoryTrace (b.m), c.memory);
  EXPECT_EQ (bmclog::DecodeBmcLog (b.m.server.bmcMemory.LogWindow ()).text, c.stored);
  EXPECT_EQ (b.m.board.GuestErrorReport (), "");
}

// The complete store of "ok" into an empty log at `window`: two data bytes, then index 2. There is
// no line end, since the message has none.
std::vector<Access> StoreOk (uint64_t window = kWindow)
{
  return {PresenceRead (model::BmcMemory::kPresenceSignature, window), IndexRead (0, window),
          DataWrite (0, 'o', window), DataWrite (1, 'k', window), IndexWrite (2, window)};
}

// A configured path is only ever read.
const std::vector<Access> kNoConfigWrite = {};

// The platform left BAR0 (and BAR1) as `raw` (memory decode on).
std::function<void (host::Machine &)> PlatformBars (std::vector<uint32_t> raw)
{
  // `raw` is captured by value because the function runs later, inside the test. The path is
  // configured normally first and only the BARs are then overwritten, so they are the only thing
  // out of the ordinary.
  return [raw] (host::Machine &m) {
    m.server.ConfigureBmcPath ();
    for (size_t i = 0; i < raw.size (); ++i) {
      m.server.bmcDevice->Set (static_cast<uint32_t> (model::PciFunction::kBar0 + 4 * i), 4,
                               raw[i]);
    }
    m.server.pcie.Refresh ();
  };
}

constexpr uint64_t kElsewhere = 0x90000000; // where OVMF puts it
// 16 GiB, where the BAR's low half has an address of 0 and the high half is 4. Reading only the
// low half would make it look unassigned.
constexpr uint64_t kHigh      = 0x400000000;

// Bit 0 set makes 0x0000E001 an I/O BAR, which has no memory address. 0xFF800004 with 0xFFFFFFFF
// is a 64-bit base of 0xFFFFFFFFFF800000; adding the window's offset 0xC00000 overflows to
// 0x400000. Without a device the path is opened and closed with no memory access, and without a
// window the presence word is the only thing read.
INSTANTIATE_TEST_SUITE_P (
    Boards, LogPath,
    testing::Values (
        PathCase{"Closed",
                 {},
                 [] (host::Machine &) {},
                 Join ({{kPathClosed}, kOpen, {kBmcAnswers}, kClose}),
                 StoreOk (),
                 "ok"},
        PathCase{"ConfiguredAtTheDriversBar",
                 {},
                 [] (host::Machine &m) { m.server.ConfigureBmcPath (); },
                 kNoConfigWrite,
                 StoreOk (),
                 "ok"},
        // The window follows BAR0; nothing goes to 0x94C00000.
        PathCase{"ConfiguredElsewhere",
                 {},
                 [] (host::Machine &m) { m.server.ConfigureBmcPath (kElsewhere); },
                 kNoConfigWrite,
                 StoreOk (kElsewhere + BMC_LOG_WINDOW_OFFSET),
                 "ok"},
        PathCase{"ConfiguredWithMemoryDecodeOff",
                 {},
                 [] (host::Machine &m) {
                   m.server.ConfigureBmcPath ();
                   // Clears the command register while the BAR keeps its valid address, so the
                   // address alone must not be enough for a write.
                   m.server.bmcDevice->Set (model::PciFunction::kCommand, 2, 0);
                   m.server.pcie.Refresh ();
                 },
                 kNoConfigWrite,
                 {},
                 ""},
        PathCase{
            "ConfiguredBar0Unassigned", {}, PlatformBars ({0x00000000}), kNoConfigWrite, {}, ""},
        PathCase{
            "ConfiguredBar0BaseAllOnes", {}, PlatformBars ({0xFFFFFFF0}), kNoConfigWrite, {}, ""},
        PathCase{
            "ConfiguredBar0IsAnIoBar", {}, PlatformBars ({0x0000E001}), kNoConfigWrite, {}, ""},
        PathCase{"Configured64BitBar",
                 {.bmcBarKind = model::PciEndpoint::BarKind::Memory64},
                 [] (host::Machine &m) { m.server.ConfigureBmcPath (kElsewhere); },
                 kNoConfigWrite,
                 StoreOk (kElsewhere + BMC_LOG_WINDOW_OFFSET),
                 "ok"},
        // Through the bridges' 64-bit prefetchable windows, above 4 GiB,
        // not at the BAR's low half.
        PathCase{"Configured64BitBarAbove4GiB",
                 {.bmcBarKind = model::PciEndpoint::BarKind::Memory64},
                 [] (host::Machine &m) { m.server.ConfigureBmcPath (kHigh); },
                 kNoConfigWrite,
                 StoreOk (kHigh + BMC_LOG_WINDOW_OFFSET),
                 "ok"},
        // A window there would wrap around to low memory.
        PathCase{"Configured64BitBarAtTheTop",
                 {.bmcBarKind = model::PciEndpoint::BarKind::Memory64},
                 PlatformBars ({0xFF800004, 0xFFFFFFFF}),
                 kNoConfigWrite,
                 {},
                 ""},
        PathCase{"NoBmcDevice",
                 {.bmcDevice = false},
                 [] (host::Machine &) {},
                 Join ({{kPathClosed}, kOpen, {kNothingAnswers}, kClose}),
                 {},
                 ""},
        PathCase{"NoLogWindow",
                 {},
                 [] (host::Machine &m) { m.server.bmcMemory.logWindowPresent = false; },
                 Join ({{kPathClosed}, kOpen, {kBmcAnswers}, kClose}),
                 {PresenceRead (0xFFFFFFFF)},
                 ""}),
    support::CaseName ());

// Memory behind another device's BAR: records what reaches it.
class RecordingMemory : public model::Device {
public:
  uint64_t Read (uint64_t, unsigned) override
  {
    return 0;
  }
  // Keeps just the offset; the test asks only whether anything arrived, so the value and width
  // don't matter.
  void Write (uint64_t offset, unsigned, uint64_t) override
  {
    writtenAt.push_back (offset);
  }
  // Leaves the record alone, so a reset can't hide a write that came before it.
  void Reset () override
  {
  }
  std::vector<uint64_t> writtenAt;
};

// A platform unlike ours: the layout the platform left, and whether the log
// belongs in the BMC's window there.
struct PlatformCase : support::Case {
  model::ServerBoardOptions             options;
  std::function<void (host::Machine &)> prepare;
  // False means the message is dropped entirely; no row expects a part of it to be stored.
  bool                                  stored;
};

class PlatformPath : public testing::TestWithParam<PlatformCase> {};

// With the window's offset of 0xC00000 added, the log would land in RAM at 0x01C00000.
constexpr uint64_t kRamBar     = 0x01000000; // 16 MiB into RAM
constexpr uint32_t kRamPattern = 0xDEADBEEF;
constexpr uint64_t kOtherBar   = 0xA0000000;
constexpr uint8_t  kOtherRoot  = 0x1C;

// Overwrites the BARs on a path the caller has already configured; `PlatformBars` above also does
// the configuring.
void SetBmcBars (host::Machine &m, std::vector<uint32_t> raw)
{
  for (size_t i = 0; i < raw.size (); ++i) {
    m.server.bmcDevice->Set (static_cast<uint32_t> (model::PciFunction::kBar0 + 4 * i), 4, raw[i]);
  }
  m.server.pcie.Refresh ();
}

TEST_P (PlatformPath, TheLogGoesIntoTheBmcsWindowOrNowhere)
{
  const PlatformCase c = GetParam ();
  LogRig             b (c.options);
  // Another root port whose device, at 2:0.0, has a large memory BAR.
  RecordingMemory other;
  // Rows that move the BMC to a deeper bus get another device at 2:0.0, the place where the
  // reference layout has the BMC. A driver that assumed that address would find a memory BAR there
  // and write into it.
  if (c.options.downstreamBus != 1) {
    model::PciBridge   &root   = b.m.server.pcie.AddBridge (0, kOtherRoot, 0);
    model::PciEndpoint &device = b.m.server.pcie.AddEndpoint (2, 0, 0, 0x8086, 0x1572);
    device.AddBar (0, model::PciEndpoint::BarKind::Memory32, 0x01000000);
    b.m.server.pcie.DecodeBar (device, 0, other);
    root.SetBuses (0, 2, 2);
    // The bridge takes its limits in units of 1 MiB: 0xA00 to 0xA0F, which forwards 0xA0000000 to
    // 0xA0FFFFFF, just the device's 16 MiB.
    root.SetMemoryWindow (kOtherBar >> 20, (kOtherBar + 0xFFFFFF) >> 20);
    root.Set (model::PciFunction::kCommand, 2, model::PciFunction::kCommandMemory);
    device.Set (model::PciFunction::kBar0, 4, kOtherBar);
    device.Set (model::PciFunction::kCommand, 2, model::PciFunction::kCommandMemory);
    b.m.server.pcie.Refresh ();
  }
  b.Boot ();
  b.m.server.bmcMemory.SetWriteIndex (0);
  // Marks the RAM where the window's header would fall if BAR0 pointed there, so that a stray
  // write shows up as a changed byte.
  b.m.server.ram.Fill (kRamBar + BMC_LOG_WINDOW_OFFSET, 0x10, kRamPattern);
  c.prepare (b.m);
  // Drops what the boot and `prepare` did, as the checks below cover every access left in the
  // trace.
  b.m.board.ClearTrace ();

  b.Print (DEBUG_ERROR, "ok");

  // The invariant of every row: no memory access, and so no write, outside
  // the window of the BMC device, where it decodes now.
  std::optional<uint64_t> window;
  // Stays empty when there is no BMC device or its BAR isn't decoded; any memory access at all
  // then fails the test.
  if (b.m.server.bmcDevice != nullptr) {
    if (auto bar = b.m.server.pcie.DecodedAt (*b.m.server.bmcDevice, 0)) {
      window = *bar + BMC_LOG_WINDOW_OFFSET;
    }
  }
  for (const Access &a : MemoryTrace (b.m)) {
    // The lower bound is checked first, so the unsigned subtraction can't wrap for an address
    // below the window.
    EXPECT_TRUE (window && a.address >= *window &&
                 a.address - *window < model::BmcMemory::kLogWindowSize)
        << model::Describe (a);
  }
  EXPECT_EQ (b.m.board.GuestErrorReport (), "");
  EXPECT_TRUE (b.m.server.ram.writtenAt.empty ());
  EXPECT_TRUE (other.writtenAt.empty ()) << "the other device's memory";
  // The first byte where the write index would be: still 0xEF, the low byte of the pattern.
  EXPECT_EQ (b.m.server.ram.Byte (kRamBar + 0x00C00004), kRamPattern & 0xFF);
  // Each row has a configured path, so the driver may look at the bridges but must not change
  // them.
  EXPECT_THAT (ConfigAccesses (b.m, true), testing::IsEmpty ()) << "the path is only read";
  EXPECT_EQ (b.m.server.BmcLogText (), c.stored ? "ok" : "");
  EXPECT_EQ (b.m.firmware.violations, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P (
    Layouts, PlatformPath,
    testing::Values (
        PlatformCase{
            "ReferenceLayout", {}, [] (host::Machine &m) { m.server.ConfigureBmcPath (); }, true},
        // Only the memory map knows: the bridges forward it, RAM answers first.
        PlatformCase{"Bar0IntoRam",
                     {},
                     [] (host::Machine &m) { m.server.ConfigureBmcPath (kRamBar); },
                     false},
        PlatformCase{"Bar0IntoRamOutsideTheBridgesWindows",
                     {},
                     [] (host::Machine &m) {
                       // The bridges keep forwarding around 0x94000000 while BAR0 says 0x01000000,
                       // so the bridges alone already show that the window can't be reached.
                       m.server.ConfigureBmcPath ();
                       SetBmcBars (m, {static_cast<uint32_t> (kRamBar)});
                     },
                     false},
        PlatformCase{"ReservedMemoryInTheWindow",
                     {},
                     [] (host::Machine &m) {
                       m.server.ConfigureBmcPath ();
                       // Reserves only the last 4 KiB of the 4 MiB window, 0x94FFF000 to
                       // 0x94FFFFFF. The message would go to the start, yet it is refused: the
                       // whole window has to be acceptable, not just the bytes about to be
                       // written.
                       m.firmware.SetMemorySpace (ServerBoard::kLogWindow + 0x3FF000, 0x1000,
                                                  EfiGcdMemoryTypeReserved);
                     },
                     false},
        PlatformCase{"AnotherDeviceAt2WithTheBmcDeeper",
                     {.downstreamBus = 3, .bmcBus = 4},
                     [] (host::Machine &m) { m.server.ConfigureBmcPath (); },
                     true},
        PlatformCase{"Bar1AllOnes",
                     {.bmcBarKind = model::PciEndpoint::BarKind::Memory64},
                     [] (host::Machine &m) {
                       m.server.ConfigureBmcPath ();
                       // The low half alone looks like the reference address 0x94000000. With the
                       // high half the BAR is at 0xFFFFFFFF94000000, which the bridges don't
                       // forward.
                       SetBmcBars (m, {0x94000004, 0xFFFFFFFF});
                     },
                     false},
        // BAR0 moves by 16 bytes at least: the window's last 16 bytes lie
        // past the bridges' limit.
        PlatformCase{"WindowPastABridgesLimit",
                     {},
                     [] (host::Machine &m) {
                       m.server.ConfigureBmcPath ();
                       // The window becomes 0x94C00010 to 0x9500000F, while the bridges stop at
                       // 0x94FFFFFF.
                       SetBmcBars (m, {0x94000010});
                     },
                     false},
        PlatformCase{"DownstreamLimitBelowTheWindowsEnd",
                     {},
                     [] (host::Machine &m) {
                       m.server.ConfigureBmcPath ();
                       // The downstream bridge now forwards up to 0x94EFFFFF, which leaves out the
                       // window's last 1 MiB. The upstream bridge is unchanged, so each bridge has
                       // to be checked by itself.
                       m.server.downstream.SetMemoryWindow (0x940, 0x94E);
                       m.server.pcie.Refresh ();
                     },
                     false},
        PlatformCase{"BridgeWithMemoryDecodeOff",
                     {},
                     [] (host::Machine &m) {
                       m.server.ConfigureBmcPath ();
                       // Address ranges still match, but a bridge with memory decode off forwards
                       // nothing.
                       m.server.downstream.Set (model::PciFunction::kCommand, 2, 0);
                       m.server.pcie.Refresh ();
                     },
                     false},
        PlatformCase{"NoDeviceAtTheEndOfTheChain",
                     {.bmcDevice = false, .downstreamBus = 3, .bmcBus = 4},
                     [] (host::Machine &m) { m.server.ConfigureBmcPath (); },
                     false},
        PlatformCase{"BusNumbersOutOfOrder",
                     {},
                     [] (host::Machine &m) {
                       m.server.ConfigureBmcPath ();
                       m.server.downstream.SetBuses (1, 2, 3); // beyond the upstream's 2
                       m.server.pcie.Refresh ();
                     },
                     false},
        // The bridges forward the log window, not all of the BAR: the
        // window's accesses still reach the BMC.
        PlatformCase{"BridgesForwardOnlyTheLogWindow",
                     {},
                     [] (host::Machine &m) {
                       m.server.ConfigureBmcPath ();
                       for (model::PciBridge *bridge : {&m.server.upstream, &m.server.downstream}) {
                         // 0x94C to 0x94F is 0x94C00000 to 0x94FFFFFF, exactly the 4 MiB of the
                         // window.
                         bridge->SetMemoryWindow (0x94C, 0x94F);
                       }
                       m.server.pcie.Refresh ();
                     },
                     true},
        // The bridges' prefetchable windows alone forward it.
        PlatformCase{"ThroughThePrefetchableWindows",
                     {},
                     [] (host::Machine &m) {
                       m.server.ConfigureBmcPath ();
                       for (model::PciBridge *bridge : {&m.server.upstream, &m.server.downstream}) {
                         // A base above the limit closes the ordinary memory window, so the
                         // prefetchable one set next is the only way through.
                         bridge->SetMemoryWindow (0xFFF, 0);
                         bridge->SetPrefetchableWindow (0x940, 0x94F);
                       }
                       m.server.pcie.Refresh ();
                     },
                     true},
        // The map's lock cannot be taken above TPL_NOTIFY: there the
        // bridges alone decide, and a message still reaches the window.
        PlatformCase{"ReservedMemoryInTheWindowAboveTplNotify",
                     {},
                     [] (host::Machine &m) {
                       m.server.ConfigureBmcPath ();
                       // The same reserved page that makes the driver drop the message in
                       // "ReservedMemoryInTheWindow". Here it is stored, because the raised task
                       // priority rules out asking the map.
                       m.firmware.SetMemorySpace (ServerBoard::kLogWindow + 0x3FF000, 0x1000,
                                                  EfiGcdMemoryTypeReserved);
                       m.firmware.tpl = TPL_HIGH_LEVEL;
                     },
                     true},
        // Before the memory map can be reached the bridges alone decide.
        PlatformCase{"NoMemoryMapYet",
                     {},
                     [] (host::Machine &m) {
                       m.server.ConfigureBmcPath ();
                       // Cuts the table down to its first default entry, which leaves the driver
                       // without the means to find the memory map.
                       m.firmware.SetConfigurationTable (
                           {m.firmware.DefaultConfigurationTable ()[0]});
                     },
                     true}),
    support::CaseName ());

TEST (BmcLog, AnApplicationProcessorOnlyReadsItsApicBase)
{
  LogRig b;
  b.Boot ();
  b.m.server.RunOnApplicationProcessor ();

  b.Print (DEBUG_ERROR, "from an AP\n");

  // MSR 0x1B is the APIC base, whose bit 8 marks the bootstrap processor. 0xFEE00800 has it clear,
  // so the driver stops after this one read and touches neither the path nor the window.
  EXPECT_EQ (b.m.board.trace,
             (std::vector<Access>{{Space::Msr, Dir::Read, 0x1B, 8, 0xFEE00800, 0}}));
}

TEST (BmcLog, ANullBufferWithALengthStoresNothingAndTouchesNoBus)
{
  LogRig b;
  b.Boot ();
  b.m.server.bmcMemory.SetWriteIndex (0x10);
  // Calls the driver's function directly, to pass it a null pointer together with a length.
  auto *write = b.Function<decltype (BmcLogWrite)> ("BmcLogWrite");

  for (UINTN length : {UINTN{1}, UINTN{300}}) {
    // Starts a fresh trace for each length, so the comparison sees one call only.
    b.MarkAccesses ();
    write (nullptr, length);
    // 0xFEE00900 has bit 8 set: this is the bootstrap processor, so the buffer and not the
    // processor is what ends the call.
    EXPECT_EQ (b.m.board.trace,
               (std::vector<Access>{{Space::Msr, Dir::Read, 0x1B, 8, 0xFEE00900, 0}}))
        << "only the processor check, length " << length;
  }
  EXPECT_EQ (b.m.server.bmcMemory.WriteIndex (), 0x10u);

  // Shows that the refused calls left no state behind that blocks later ones; two bytes move the
  // index from 0x10 to 0x12.
  write ("ok", 2);
  EXPECT_EQ (b.m.server.bmcMemory.WriteIndex (), 0x12u) << "the log still takes messages";
}

TEST (BmcLog, EveryByteValueComesBackThroughTheMask)
{
  LogRig b;
  b.Boot ();
  b.m.server.bmcMemory.SetWriteIndex (0);
  std::string all (256, '\0');
  for (int i = 0; i < 256; ++i) {
    all[i] = static_cast<char> (i);
  }

  // A direct call with an explicit length, so the zero byte doesn't end the data and "\n" is
  // stored as it is, not turned into "\r\n".
  b.Function<decltype (BmcLogWrite)> ("BmcLogWrite") (all.data (), all.size ());

  const std::span<const uint8_t> window = b.m.server.bmcMemory.LogWindow ();
  // Byte value i sits at data offset i, so 'A' is found at offset 'A'. Looking at the raw byte is
  // needed because the round trip below would also succeed if neither side applied a mask.
  EXPECT_EQ (window[BMC_LOG_DATA_OFFSET + 'A'], 'A' ^ kMask) << "stored scrambled";
  EXPECT_EQ (bmclog::DecodeBmcLog (window).text, all);
}

TEST (BmcLog, MessagesOfLaterBootsAppend)
{
  LogRig b;
  b.Boot ();
  b.Print (DEBUG_ERROR, "first boot\n");
  // The reset takes the firmware's protocols away; the BMC keeps its memory.
  b.TearDown ();
  // The second boot has to find the index the first one left and go on from there; starting at 0
  // would overwrite the earlier messages.
  b.Boot ();
  b.Print (DEBUG_ERROR, "second boot\n");

  EXPECT_EQ (b.m.server.BmcLogText (), "Bios Done Event Success\r\nfirst boot\r\n"
                                       "Bios Done Event Success\r\nsecond boot\r\n");
}

TEST (BmcLog, AMessagePrintedDuringAWriteIsKeptOutOfTheLog)
{
  // At this level errors go to the serial port as well, where the nested message can be seen
  // although the log refuses it.
  Rig b ({.cmosLevel = DEBUG_ERROR});
  b.Boot ();
  const uint32_t indexBefore = b.m.server.bmcMemory.WriteIndex ();
  bool           nested      = false;
  // A notify function that fires while the first byte is being stored.
  b.m.onAccess = [&] (const Access &a) {
    // Matches only byte-wide writes in or above the data area, which picks out message bytes and
    // passes over the 4-byte index write.
    if (!nested && a.space == Space::Mmio && a.dir == Dir::Write && a.width == 1 &&
        a.address >= kData) {
      // Set before the print, because the accesses of the nested message call this function again
      // and would otherwise recurse.
      nested = true;
      b.Print (DEBUG_ERROR, "nested\n");
    }
  };

  b.Print (DEBUG_ERROR, "outer\n");

  // Without this the checks below could pass with no nested message ever printed.
  ASSERT_TRUE (nested);
  const Received got = b.Since ();
  EXPECT_EQ (got.bmc, "outer\r\n");
  // "outer\r\n" is 7 bytes; the nested message added none, and it didn't disturb the index of the
  // write it interrupted.
  EXPECT_EQ (b.m.server.bmcMemory.WriteIndex (), indexBefore + 7);
  // The nested text comes first because the outer message is still being written to the log and
  // reaches the serial port only afterwards.
  EXPECT_EQ (got.com1, "nested\r\nouter\r\n");
  EXPECT_EQ (b.m.server.upstream.Get32 (0x18), 0u) << "the path is closed again";
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
