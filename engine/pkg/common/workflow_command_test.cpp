#include "engine/pkg/common/workflow_command.h"

#include <gtest/gtest.h>

namespace vellicor::common {
namespace {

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
      {"::a::b\rc", false},
      {"plain ::a::b", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = ParseWorkflowCommand(c.line);
    EXPECT_EQ(got.has_value(), c.command) << c.line;
    if (!got || !c.command) continue;
    EXPECT_EQ(got->Name, c.name) << c.line;
    EXPECT_EQ(got->Properties, c.properties) << c.line;
    EXPECT_EQ(got->Data, c.data) << c.line;
    EXPECT_EQ(got->Bracket, c.bracket) << c.line;
  }
}

}  // namespace
}  // namespace vellicor::common
