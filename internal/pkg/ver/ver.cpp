#include "internal/pkg/ver/ver.h"

#ifndef VELLICOR_VERSION
#define VELLICOR_VERSION ""
#endif

namespace vellicor::ver {

const std::string& Version() {
  static const std::string version = VELLICOR_VERSION;
  return version;
}

}  // namespace vellicor::ver
