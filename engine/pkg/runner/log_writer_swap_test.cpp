#include "engine/pkg/runner/log_writer_swap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/pkg/container/host_environment.h"

namespace vellicor::runner {
namespace {

// The scope's line writer takes the environment's output and has its
// unfinished last line handed on while it still is in place; the
// environment's own writer comes back when the scope ends.
TEST(LogWriterSwapTest, GivesTheWritersBackAfterTheLastLine) {
  auto env = std::make_shared<container::HostEnvironment>();
  auto own = std::make_shared<support::StringWriter>();
  env->StdOut = own;
  std::vector<std::string> lines;
  std::vector<bool> swapped;
  std::shared_ptr<common::LineWriter> writer;
  writer = std::make_shared<common::LineWriter>(std::vector<common::LineHandler>{[&](const std::string& line) {
    lines.push_back(line);
    swapped.push_back(env->StdOut == writer);
    return true;
  }});
  {
    logWriterSwap output(env, writer);
    ASSERT_TRUE(env->StdOut->Write("done\nunfinished").has_value());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"done\n", "unfinished"}));
  EXPECT_EQ(swapped, (std::vector<bool>{true, true}));
  EXPECT_EQ(env->StdOut, own);
  EXPECT_EQ(own->str(), "");
  // A job without an environment yet: nothing to swap, the line still
  // handed on.
  lines.clear();
  {
    logWriterSwap output(nullptr, writer);
    ASSERT_TRUE(writer->Write("late").has_value());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"late"}));
}

}  // namespace
}  // namespace vellicor::runner
