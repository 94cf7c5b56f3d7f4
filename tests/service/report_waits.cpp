// Linked into the runner that the service's end-to-end tests start (the
// program plus this file): VELLICOR_TEST_REPORT_SCALE, read only here,
// scales the waits between the final report's attempts and the bound of
// each call to the instance, so that tests of an instance that fails or
// stalls end in seconds. The release program has no such seam.
#include <cstdlib>

#include "internal/app/run/run_testing.h"

namespace {

[[maybe_unused]] const bool scaled = [] {
  if (const char* text = std::getenv("VELLICOR_TEST_REPORT_SCALE")) {
    vellicor::run::RunnerTesting::ScaleReportWaits(std::strtod(text, nullptr));
  }
  return true;
}();

}  // namespace
