// The order of the module entry's set-up steps, as far as a board can see
// it: each step's first visible act (a service call or a bus access) and
// the moment each step's pointer appears.
#include <gtest/gtest.h>

#include "Image/Loader.h"

#include <map>

namespace {

// Samples the image's globals at every service call and bus access, and
// notes the first sample at which each became set.
class StepWatch {
public:
  explicit StepWatch (host::Machine &m) : m_ (m)
  {
    m.beforeEntry     = [this] (host::Image &image) { image_ = &image; };
    m.firmware.onCall = [this] (const std::string &name) { Sample ("call " + name); };
    m.onAccess        = [this] (const board::Access &a) {
      if (a.address == 0x4E || a.address == 0x4F) {
        Sample ("SIO");
      }
    };
  }

  // Index of the first event at which `what` had happened.
  size_t When (const std::string &what) const
  {
    auto it = first_.find (what);
    return it == first_.end () ? SIZE_MAX : it->second;
  }

private:
  void Sample (const std::string &event)
  {
    const size_t now = events_++;
    auto         set = [&] (const char *global) {
      auto *p = image_ ? static_cast<void **> (image_->Symbol (global)) : nullptr;
      if (p != nullptr && *p != nullptr) {
        first_.emplace (global, now);
      }
    };
    first_.emplace (event, now);
    for (const char *g : {"mDebugSystemTable", "gRT", "gBS", "mHobList", "mZintraHostData",
                          "mSystemInfo", "mStaticPointerTable", "gDS"}) {
      set (g);
    }
    auto *slots = image_ ? static_cast<void **> (image_->Symbol ("mSetupDataPointers")) : nullptr;
    if (slots != nullptr && slots[0] != nullptr) {
      first_.emplace ("mSetupDataPointers", now);
    }
  }

  host::Machine                &m_;
  host::Image                  *image_  = nullptr;
  size_t                        events_ = 0;
  std::map<std::string, size_t> first_;
};

TEST (StartupOrder, EachStepActsAfterThePreviousOneAndAllBeforeTheEntryPoint)
{
  host::Machine m;
  StepWatch     watch (m);

  ASSERT_EQ (m.Boot (), EFI_SUCCESS);

  // Step 1 installs the debug mask protocol before step 3 touches the SIO;
  // the serial step runs before gST/gBS exist, and the host-data step (8)
  // is the first to use gBS, ahead of the system-info lookup (9).
  const size_t printLevel = watch.When ("call InstallMultipleProtocolInterfaces");
  const size_t serial     = watch.When ("SIO");
  const size_t hostData   = watch.When ("call AllocatePages");
  const size_t entryPoint = watch.When ("call CreateEventEx");
  EXPECT_LT (printLevel, serial);
  EXPECT_LT (watch.When ("mDebugSystemTable"), serial);
  EXPECT_LT (serial, watch.When ("gBS"));
  EXPECT_LT (watch.When ("gBS"), hostData);
  EXPECT_LT (watch.When ("mHobList"), hostData);
  EXPECT_LE (watch.When ("mZintraHostData"), watch.When ("mSystemInfo"));
  // Everything is in place when the entry point registers its event.
  for (const char *step : {"gRT", "gBS", "mHobList", "mZintraHostData", "mSystemInfo",
                           "mStaticPointerTable", "gDS", "mSetupDataPointers"}) {
    EXPECT_LE (watch.When (step), entryPoint) << step << " not set before the entry point";
  }
}

} // namespace
