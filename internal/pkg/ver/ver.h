// The version of this build.
#pragma once

#include <string>

namespace vellicor::ver {

// The version text the build was made with (a short revision such as
// "97d978b"); empty when the build did not set one.
const std::string& Version();

}  // namespace vellicor::ver
