// Every test process ends as the daemon does: once the results are printed, without static
// destructors.
//
// Tests start services in process (the broker, the tunnel hub, network hosts) whose accept loops
// and workers are detached and live until the process ends. A normal exit would destroy statics
// (error categories, pools) under them; a worker that touched one then would crash the exit, and
// under the address sanitizer its report could wait for ever on the loader lock that the exit
// holds.

#include <gtest/gtest.h>

#include "qor/platform/detached.hpp"

namespace {

class EndWithoutStaticDestructors : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    qor::platform::end_process(unit.Passed() ? 0 : 1);
  }
};

[[maybe_unused]] const bool end_listener_registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndWithoutStaticDestructors);
  return true;
}();

}  // namespace
