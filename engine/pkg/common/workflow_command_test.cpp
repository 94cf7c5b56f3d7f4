/*
 * Tables of lines check how ParseWorkflowCommand splits the two command forms and rejects other
 * lines, and how HiddenAddMask replaces a value while keeping its line end.
 */
#include "engine/pkg/common/workflow_command.h"

#include <gtest/gtest.h>

namespace vellicor::common {
namespace {

// Cases cover these rules: the first "::" or "]" ends the head, and later separators stay in the
// data. An empty or blank-led name is refused, and so is a head without its end. CR or LF inside
// the data is kept.
TEST(WorkflowCommandTest, Lines) {
  struct Case {
    std::string line;
    bool command;
    std::string name, properties, data;
    bool bracket = false;
  } cases[] = {
      {"::set-output name=result::done", true, "set-output", "name=result", "done"},
      {"##[set-output name=result;other=x]done", true, "set-output", "name=result;other=x", "done", true},
      {"::add-mask::a::b", true, "add-mask", "", "a::b"},
      {"::set-output name=k::a::b", true, "set-output", "name=k", "a::b"},
      {"##[add-mask]a]b", true, "add-mask", "", "a]b", true},
      {"::debug::", true, "debug", "", ""},
      {"::name ::x", true, "name", "", "x"},
      {"::x y z::w", true, "x", "y z", "w"},
      {"::::x", false},
      {":: name::x", false},
      {"::no-end", false},
      {"##[no-end", false},
      {"::a::b\rc", true, "a", "", "b\rc"},
      {"::add-mask::\r", true, "add-mask", "", "\r"},
      {"##[add-mask]x\ny", true, "add-mask", "", "x\ny", true},
      {"plain ::a::b", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = ParseWorkflowCommand(c.line);
    EXPECT_EQ(got.has_value(), c.command) << c.line;
    // Rejected lines have no parts to compare, so only accepted lines check the name, properties,
    // data and form.
    if (!got || !c.command) continue;
    EXPECT_EQ(got->Name, c.name) << c.line;
    EXPECT_EQ(got->Properties, c.properties) << c.line;
    EXPECT_EQ(got->Data, c.data) << c.line;
    EXPECT_EQ(got->Bracket, c.bracket) << c.line;
  }
}

// Whatever an add-mask line's value holds, its shown form holds none of it;
// its line end stays, and every other line has no shown form of its own.
TEST(WorkflowCommandTest, HiddenAddMask) {
  // Escaped values such as "%0D" are hidden whole. A value made only of carriage returns counts as
  // line end and so as no value. "add-masks" and a line with a leading blank are not add-mask
  // lines.
  struct Case {
    std::string line;
    std::optional<std::string> shown;
  } cases[] = {
      {"::add-mask::crX7\rMx5\n", "::add-mask::***\n"},
      {"::add-mask::pc%0DB2\r\n", "::add-mask::***\r\n"},
      {"::add-mask::a%0Ab%25c", "::add-mask::***"},
      {"::add-mask x=1::v::w\n", "::add-mask x=1::***\n"},
      {"##[add-mask]v]w\n", "##[add-mask]***\n"},
      {"::add-mask::\r\r\n", std::nullopt},  // the line end alone: no value
      {"::add-mask::\n", std::nullopt},
      {"::add-mask::", std::nullopt},
      {"::add-masks::v\n", std::nullopt},
      {"::set-output name=x::v\n", std::nullopt},
      {" ::add-mask::v\n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
  };
  // The line is printed with each failure so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(HiddenAddMask(c.line), c.shown) << c.line;
}

}  // namespace
}  // namespace vellicor::common
