// Decoding of the workflow and action records from YAML nodes, shared by
// the sources of this package.
// Plain functions: any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "engine/pkg/model/workflow.h"
#include "support/io/io.h"
#include "support/yaml/decode.h"

namespace vellicor::model::detail {

using support::Error;
using support::yaml::Decoder;

Error decodeStep(const Decoder& d, const Node& n, Step& out);
Error decodeContainerSpec(const Decoder& d, const Node& n, ContainerSpec& out);
Error decodeWorkflowDispatch(const Decoder& d, const Node& n, WorkflowDispatch& out);
Error decodeWorkflowCall(const Decoder& d, const Node& n, WorkflowCall& out);
Error decodeWorkflow(const Decoder& d, const Node& n, Workflow& out);

// The first document of the text (its content node), with the limits of
// this package.
support::Result<Node> parseDocument(std::string_view text, std::string_view file);

}  // namespace vellicor::model::detail
