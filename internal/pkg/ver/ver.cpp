#include "internal/pkg/ver/ver.h"

#include "internal/pkg/ver/version_text.h"

namespace vellicor::ver {

const std::string& Version() {
  static const std::string version = VELLICOR_VERSION_TEXT;
  return version;
}

}  // namespace vellicor::ver
