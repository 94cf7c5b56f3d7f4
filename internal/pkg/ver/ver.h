// The version of this build. Version() is safe to call from any thread.
#pragma once

#include <string>

namespace vellicor::ver {

// The version text the build was made with: the VELLICOR_VERSION setting
// when given, else the short revision of the source tree when the program
// was built (such as "97d978b"); empty when neither is known.
const std::string& Version();

}  // namespace vellicor::ver
