// Pieces of a task that the task runner turns into engine input: the
// one-job workflow with its finished placeholder needs, the task context's
// values and the event payload as JSON.
// Plain functions: any thread may call them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "support/errors/errors.h"
#include "support/value/value.h"

namespace runner::v1 {
class Task;
}
namespace vellicor::model {
struct Workflow;
}

namespace vellicor::run {

// The largest workflow payload a task may carry.
inline constexpr std::size_t MaxWorkflowPayloadBytes = 16 << 20;

// The workflow of the task's payload with its needs as finished
// placeholder jobs, and the id of its one job; a larger payload than
// MaxWorkflowPayloadBytes is refused.
support::Result<std::pair<std::shared_ptr<model::Workflow>, std::string>> generateWorkflow(
    const ::runner::v1::Task& task);

// The context key as text: empty when absent or not a string.
std::string contextString(const ::runner::v1::Task& task, const std::string& key);
// The context key "event" as a mapping (empty when absent or not one).
support::Value::Object contextEvent(const ::runner::v1::Task& task);

// Compact JSON, object keys in ascending byte order, <, > and & escaped,
// numbers in the shortest form that reads back as the same double.
std::string encodeEventJSON(const support::Value::Object& event);

}  // namespace vellicor::run
