// Helpers shared by the sources of this package.
// Plain functions: any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/yaml/yaml.h"

namespace vellicor::support::yaml::detail {

struct NodeAccess {
  static Node Make(Kind kind, std::string tag, std::string value, Style style, std::string anchor, int line, int column,
                   std::vector<Node> children);
};

// Core-schema number and boolean texts.
bool ParseInt(std::string_view s, int64_t& out);
bool ParseFloat(std::string_view s, double& out);
bool ParseBool(std::string_view s, bool& out);
// A float64 as YAML writes it: the shortest form, exponent form at 1e+06
// and up or below 1e-04, and .inf, -.inf, .nan.
std::string FormatFloat(double d);

}  // namespace vellicor::support::yaml::detail
