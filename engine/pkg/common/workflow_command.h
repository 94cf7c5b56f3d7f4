// The one reading of a workflow command line, such as "::set-output
// name=x::1" or "##[add-mask]value", for every part that acts on commands
// in a step's output: the engine's command handler and the service's log
// reporter. Plain functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellicor::common {

// A command line split into its parts; the views point into the line.
struct WorkflowCommand {
  std::string_view Name;
  std::string_view Properties;  // the text after the name's blank, still escaped; empty when none
  std::string_view Data;        // still escaped
  bool Bracket = false;         // "##[name properties]data" rather than "::name properties::data"
};

// Reads a line without its line end. In the colon form the command part
// ends at the first "::" after the opening one, in the bracket form at the
// first "]"; its name ends at the first blank and must not be empty. So
// "::add-mask::a::b" masks "a::b". The data is the rest of the line,
// whatever bytes it holds: a carriage return inside it, which no line end
// follows, is part of the value ("::add-mask::ab\rcd" masks "ab\rcd"), so
// that no value a step means to hide is left shown. None for any other line.
std::optional<WorkflowCommand> ParseWorkflowCommand(std::string_view line);
// The line as a log shows it, whether the command was carried out or not:
// the value of an add-mask command (the line may end with its line end,
// which stays) becomes "***", since its escaped form, or a form the runner
// does not take, would show the secret; none for any other line and for
// an add-mask line without a value.
std::optional<std::string> HiddenAddMask(std::string_view line);
// Whether the line opens like a command ("::" or "##["): no other line is
// one, whatever follows.
inline bool MayBeWorkflowCommand(std::string_view line) { return line.starts_with("::") || line.starts_with("##["); }

// Data decoded in one pass: %25, %0D and %0A; a decoded character is never
// decoded again, any other "%" sequence stays.
std::string UnescapeCommandData(std::string_view data);
// The same, and %3A and %2C.
std::string UnescapeCommandProperty(std::string_view value);

}  // namespace vellicor::common
