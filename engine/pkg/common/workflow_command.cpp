/*
 * Splits command lines into name, properties and data as views into the line, hides add-mask
 * values for the log, and decodes escaped data and properties. HiddenAddMask parses through
 * ParseWorkflowCommand, so the span it hides is exactly the data the handler reads.
 */
#include "engine/pkg/common/workflow_command.h"

namespace vellicor::common {

namespace {

// Decodes in one left-to-right pass: a decoded character is appended and its sequence skipped, so
// "%250A" gives "%0A". Only the upper-case codes listed are taken; "%0a", or a "%" too near the
// end, stays as it is.
std::string unescape(std::string_view text, bool property) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // i + 2 < size means the whole three-character sequence lies inside the text.
    if (text[i] == '%' && i + 2 < text.size()) {
      std::string_view seq = text.substr(i, 3);
      char c = 0;
      if (seq == "%25") c = '%';
      else if (seq == "%0D") c = '\r';
      else if (seq == "%0A") c = '\n';
      else if (property && seq == "%3A") c = ':';
      else if (property && seq == "%2C") c = ',';
      if (c) {
        out += c;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::optional<WorkflowCommand> ParseWorkflowCommand(std::string_view line) {
  if (!MayBeWorkflowCommand(line)) return std::nullopt;
  WorkflowCommand cmd;
  std::string_view head;
  if (line.starts_with("::")) {
    size_t end = line.find("::", 2);
    // In the colon form the first "::" after the opening one ends the head, so any later "::"
    // stays in the data.
    if (end == std::string_view::npos) return std::nullopt;
    head = line.substr(2, end - 2);
    cmd.Data = line.substr(end + 2);
  } else if (line.starts_with("##[")) {
    size_t end = line.find(']', 3);
    if (end == std::string_view::npos) return std::nullopt;
    head = line.substr(3, end - 3);
    cmd.Data = line.substr(end + 1);
    cmd.Bracket = true;
  } else {
    return std::nullopt;
  }
  size_t blank = head.find(' ');
  // Without a blank, npos takes the whole head as the name. A head that is empty or starts with a
  // blank gives an empty name, and so no command.
  cmd.Name = head.substr(0, blank);
  if (cmd.Name.empty()) return std::nullopt;
  if (blank != std::string_view::npos) cmd.Properties = head.substr(blank + 1);
  return cmd;
}

std::optional<std::string> HiddenAddMask(std::string_view line) {
  if (!MayBeWorkflowCommand(line)) return std::nullopt;
  // Trailing CR and LF are cut off before parsing and put back after "***". A line made only of
  // line-end characters gives a body of 0.
  const std::size_t body = line.find_last_not_of("\r\n") + 1;  // npos + 1 is 0
  auto cmd = ParseWorkflowCommand(line.substr(0, body));
  if (!cmd || cmd->Name != "add-mask" || cmd->Data.empty()) return std::nullopt;
  // Data points into line, so the pointer difference is where the value begins; everything from
  // there up to the line end becomes "***".
  std::string shown(line.substr(0, cmd->Data.data() - line.data()));
  shown.append("***").append(line.substr(body));
  return shown;
}

std::string UnescapeCommandData(std::string_view data) { return unescape(data, false); }
std::string UnescapeCommandProperty(std::string_view value) { return unescape(value, true); }

}  // namespace vellicor::common
