#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talvane {
// Runs the crash a crash-report test asked this process for, and never returns then.
void run_crash_child_if_asked();
}  // namespace talvane

int main(int argc, char** argv) {
  talvane::run_crash_child_if_asked();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
