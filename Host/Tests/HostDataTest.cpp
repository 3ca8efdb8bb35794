// The interconnect host data: three HOBs gathered into one block below
// 4 GiB and published under its protocol for every module that links the
// library.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "PlatformDataRig.h"

namespace {
namespace TOLVANE_TEST_UNIT {

using namespace platformbench;

// Boots a modelled machine under varied hand-offs and checks which host-data block the module
// holds, who published it and what was printed. Each boot test arranges its HOBs, an earlier
// publisher or a service failure first, since Boot does the gathering and the later queries only
// read its result. Boot returns EFI_SUCCESS even when gathering fails, so the outcome has to be
// read from the transcript, the service call counts, the publishers and the HostData pointer. On
// the failure paths these must agree: no publisher and a null pointer.
std::vector<EFI_HANDLE> Publishers (host::Machine &m)
{
  return m.firmware.HandlesWith (fw::kZintraHostDataProtocolGuid);
}

// What another module gets when it asks the boot services for the block.
void *LocatedByAnotherModule (host::Machine &m)
{
  void      *found = nullptr;
  EFI_GUID   guid  = fw::kZintraHostDataProtocolGuid;
  EFI_STATUS status =
      m.firmware.SystemTable ()->BootServices->LocateProtocol (&guid, nullptr, &found);
  EXPECT_EQ (status, EFI_SUCCESS);
  return found;
}

// Bitwise, reflected CRC-32. The inversion on entry undoes the one on exit, so passing the
// previous result back in continues one checksum over the concatenated bytes; a new run starts
// from 0.
uint32_t Crc32 (uint32_t crc, const std::vector<uint8_t> &bytes)
{
  crc = ~crc;
  for (uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      // 0u - (crc & 1u) is all ones when the bit shifted out is 1 and zero otherwise, so the
      // polynomial is applied only for a 1: a crc of 1 becomes 0xEDB88320, a crc of 2 becomes 1.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// The model and the virtual server build the HOBs' contents each in its own
// language; both must hand off the same bytes.
TEST (HandOff, TheModelsHobContentsAreTheVirtualServers)
{
  // The order is part of the check: parts, then the pointer table, then the setup rows. The
  // checksum runs on from one HOB to the next, so reordering them changes it even when every byte
  // is the same.
  std::vector<fw::HandOffHob> hobs (fw::kHostDataParts.begin (), fw::kHostDataParts.end ());
  hobs.push_back (fw::kStaticPointerTable);
  hobs.insert (hobs.end (), fw::kSetupRows.begin (), fw::kSetupRows.end ());
  uint32_t crc = 0;
  for (const fw::HandOffHob &hob : hobs) {
    crc = Crc32 (crc, fw::Pattern (hob.seed, hob.size));
  }
  EXPECT_EQ (crc, fw::kHandOffContentsCrc32);
}

TEST (HostData, TheFirstModuleGathersTheThreeHobsIntoOneLowRuntimeBlockAndPublishesIt)
{
  NormalBoard m;

  ASSERT_EQ (m.Boot (), EFI_SUCCESS);

  void *const block = HostData (m);
  ExpectHostDataBlock (block, All (Shape::Exact));
  // Fatal on purpose, because the next line indexes the first entry.
  ASSERT_EQ (m.firmware.pages.size (), 1u);
  const fw::PageBlock pages = m.firmware.pages[0];
  EXPECT_EQ (pages.address, reinterpret_cast<EFI_PHYSICAL_ADDRESS> (block));
  EXPECT_EQ (pages.pages, fw::kHostDataBlockPages);
  EXPECT_EQ (pages.type, EfiRuntimeServicesCode);
  EXPECT_EQ (pages.allocateType, AllocateMaxAddress);
  EXPECT_EQ (pages.requested, 0xFFFFFFFFu) << "anywhere below 4 GiB, not lower";
  // Equality is allowed: a block that ends exactly at 4 GiB has its last byte at 0xFFFFFFFF.
  EXPECT_LE (pages.address + kHostDataBlockSize, 0x100000000u)
      << "the block's readers address it with 32 bits";

  EXPECT_EQ (LocatedByAnotherModule (m), block);
  const std::vector<EFI_HANDLE> publishers = Publishers (m);
  ASSERT_EQ (publishers.size (), 1u);
  EXPECT_NE (publishers[0], m.firmware.ImageHandle ()) << "a new handle";
  EXPECT_EQ (m.firmware.ProtocolsOn (publishers[0]).size (), 1u) << "carrying only the block";
  EXPECT_EQ (Transcript (m), kBiosDoneEvent);
  EXPECT_TRUE (m.breakpoints.empty ());
}

TEST (HostData, AModuleThatLoadsLaterTakesThePublishedBlockAndLooksNothingUp)
{
  // No host-data HOBs: a lookup would assert, an allocation would show.
  Board                b ({.hostData = All (Shape::Missing)});
  std::vector<uint8_t> theirs (kHostDataBlockSize, 0x5A);
  // A null handle asks for a new one. Its value is kept so that the publisher check below can show
  // that this handle is still the only one after the boot.
  EFI_HANDLE           handle = nullptr;
  b.m.firmware.Install (&handle, fw::kZintraHostDataProtocolGuid, theirs.data ());

  ASSERT_EQ (b.m.Boot (), EFI_SUCCESS);

  EXPECT_EQ (HostData (b.m), theirs.data ());
  EXPECT_EQ (b.m.firmware.CallCount ("AllocatePages"), 0u);
  EXPECT_EQ (b.m.firmware.CallCount ("InstallProtocolInterface"), 0u);
  EXPECT_EQ (Publishers (b.m), std::vector<EFI_HANDLE>{handle});
  EXPECT_EQ (Transcript (b.m), kBiosDoneEvent);
  EXPECT_EQ (theirs, std::vector<uint8_t> (theirs.size (), 0x5A)) << "their block is not written";
}

class HostDataShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P (HostDataShapes, EachSliceTakesAtMostItsSizeFromTheFirstHobOfItsName)
{
  Board b ({.hostData = GetParam ().shape});

  ASSERT_EQ (b.m.Boot (), EFI_SUCCESS);

  // The same shape function builds the HOBs and the expected block, so the two cannot drift apart.
  ExpectHostDataBlock (HostData (b.m), GetParam ().shape);
  EXPECT_EQ (Transcript (b.m), kBiosDoneEvent);
}

INSTANTIATE_TEST_SUITE_P (HandOffs, HostDataShapes,
                          testing::Values (ShapeCase{{"Longer"}, All (Shape::Longer)},
                                           ShapeCase{{"FirstOfTwo"}, All (Shape::FirstOfTwo)},
                                           ShapeCase{{"Shorter"}, All (Shape::Shorter)},
                                           // A short part amid long ones must not take its
                                           // neighbour's header.
                                           ShapeCase{{"ShortAmidLong"},
                                                     [] (size_t i) {
                                                       // Only the middle part, index 1, is short; the parts
                                                       // on both sides are longer than their slices.
                                                       return i == 1 ? Shape::Shorter
                                                                     : Shape::Longer;
                                                     }}),
                          CaseName ());

struct MissingCase : Case {
  // Indices from 0 to 2, without duplicates, since the expected assertion lines are counted from
  // the size of this list.
  std::vector<size_t> missing; // parts without a HOB
};

class HostDataMissing : public testing::TestWithParam<MissingCase> {};

TEST_P (HostDataMissing, EachMissingPartAssertsAndNothingIsAllocatedOrPublished)
{
  // The lambda captures its own copy of the list, so it does not depend on the lifetime of this
  // local.
  const std::vector<size_t> missing = GetParam ().missing;
  Board                     b ({.hostData = [missing] (size_t i) {
    return std::count (missing.begin (), missing.end (), i) != 0 ? Shape::Missing : Shape::Exact;
  }});

  ASSERT_EQ (b.m.Boot (), EFI_SUCCESS);

  std::string expected;
  // The lookup goes on after a missing part, so each one adds its own assertion line: the "All"
  // case expects three of them before the start-up's single Not Found check.
  for (size_t i = 0; i < missing.size (); ++i) {
    expected += AssertLine (kHostDataLib, "GuidHob != ((void *) 0)");
  }
  expected += EfiCheck ("Not Found", kStartUp) + kBiosDoneEvent;
  EXPECT_EQ (Transcript (b.m), expected);
  // One breakpoint for each missing part and one more for the start-up's check, so "All" expects
  // four.
  EXPECT_EQ (b.m.breakpoints.size (), missing.size () + 1);
  EXPECT_EQ (b.m.firmware.CallCount ("AllocatePages"), 0u);
  EXPECT_TRUE (Publishers (b.m).empty ());
  // Stays null even when two of the three parts were found; a partial block is never kept.
  EXPECT_EQ (HostData (b.m), nullptr);
}

INSTANTIATE_TEST_SUITE_P (HandOffs, HostDataMissing,
                          testing::Values (MissingCase{{"First"}, {0}},
                                           MissingCase{{"Second"}, {1}},
                                           MissingCase{{"Third"}, {2}},
                                           MissingCase{{"All"}, {0, 1, 2}}),
                          CaseName ());

// The two members must describe the same status: one is injected, the other is looked for in the
// output.
struct FailureCase : Case {
  EFI_STATUS  status;
  const char *text; // as %r prints it
};

class HostDataAllocationFailure : public testing::TestWithParam<FailureCase> {};

TEST_P (HostDataAllocationFailure, IsReportedAssertedAndReturnedWithNothingPublished)
{
  NormalBoard m;
  // Must be set before Boot, which makes the allocation that consumes it.
  m.firmware.failNextAllocatePages = GetParam ().status;

  ASSERT_EQ (m.Boot (), EFI_SUCCESS);

  EXPECT_EQ (Transcript (m), EfiCheck (GetParam ().text, kHostDataLib) +
                                 EfiCheck (GetParam ().text, kStartUp) + kBiosDoneEvent)
      << "the library's check, then the start-up's on the status it returned";
  EXPECT_EQ (m.server.BmcLogText (),
             EfiReport (GetParam ().text) + EfiReport (GetParam ().text) + kBiosDoneEvent)
      << "the log takes the reports, not the assertion lines";
  // Exactly one call: a failed allocation is not retried.
  EXPECT_EQ (m.firmware.CallCount ("AllocatePages"), 1u);
  EXPECT_EQ (m.firmware.CallCount ("InstallProtocolInterface"), 0u);
  EXPECT_TRUE (Publishers (m).empty ());
  EXPECT_EQ (HostData (m), nullptr);
}

// Two statuses show that the allocator's own error is passed on; a fixed error code in the library
// could satisfy only one of the cases.
INSTANTIATE_TEST_SUITE_P (
    Statuses, HostDataAllocationFailure,
    testing::Values (FailureCase{{"OutOfResources"}, EFI_OUT_OF_RESOURCES, "Out of Resources"},
                     FailureCase{{"NotFound"}, EFI_NOT_FOUND, "Not Found"}),
    CaseName ());

TEST (HostData, AFailedInstallReleasesTheBlockAndReturnsTheInstallsError)
{
  NormalBoard m;
  // Arms the failure as InstallProtocolInterface is entered, so the page allocation before it
  // succeeds and there is a block to release. The hook refers to m, which it must not outlive.
  m.firmware.onCall = [&m] (const std::string &service) {
    if (service == "InstallProtocolInterface") {
      m.firmware.failNextInstall = EFI_OUT_OF_RESOURCES;
    }
  };

  ASSERT_EQ (m.Boot (), EFI_SUCCESS);

  // The release succeeded, so only the start-up reports: the status it
  // heard is the install's, not the release's EFI_SUCCESS.
  EXPECT_EQ (Transcript (m), EfiCheck ("Out of Resources", kStartUp) + kBiosDoneEvent);
  // Together with the empty page list below, this shows that the one release matched the one
  // allocation.
  EXPECT_EQ (m.firmware.CallCount ("FreePages"), 1u);
  EXPECT_TRUE (m.firmware.pages.empty ()) << "the 3 pages were given back";
  EXPECT_TRUE (Publishers (m).empty ());
  EXPECT_EQ (HostData (m), nullptr);
}

} // namespace TOLVANE_TEST_UNIT
} // namespace
