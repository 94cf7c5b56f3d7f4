#include "engine/pkg/runner/step.h"

namespace vellicor::runner {

std::string stepStage::String() const {
  switch (value) {
    case 0: return "Pre";
    case 1: return "Main";
    case 2: return "Post";
    default: return "Unknown";
  }
}

}  // namespace vellicor::runner
