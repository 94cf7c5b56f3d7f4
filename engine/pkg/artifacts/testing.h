// Test hooks of the artifact server; only tests use them.
//
// Threads: may be called at any time; requests see the new value from
// their next start on.
#pragma once

#include <chrono>

namespace vellicor::artifacts::testing {

// How long a file upload that sends nothing keeps its parts before the
// server drops them (one minute unless set).
void SetUploadIdle(std::chrono::milliseconds idle);

}  // namespace vellicor::artifacts::testing
