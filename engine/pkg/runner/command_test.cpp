/*
 * Checks how workflow command lines are parsed and how the handler from RunContext::commandHandler
 * treats them in a job run on the host. Table cases call tryParseRawActionCommand and the unescape
 * functions directly. The handler tests build a HostJobRun from a one-step workflow and mark step
 * "s" as current. They then feed lines through a fresh handler and read back the run context's
 * step outputs, state, environment, path and masks, along with the recorded log.
 */
#include "engine/pkg/runner/command.h"

#include <gtest/gtest.h>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/runner/job_testing.h"

namespace vellicor::runner {
namespace {

// Each case gives the expected parse. A command needs its final line feed. One "\r" right before
// it is dropped, but an inner one stays. Data may hold "::". Props split at "," in the "::" form
// and at ";" in the "##[" form. A "k=v=w" prop is dropped, and a repeated key keeps its last
// value.
TEST(CommandParseTest, Lines) {
  struct Case {
    std::string line;
    bool command;
    std::string name;
    StringMap props;
    std::string data;
  } cases[] = {
      {"::set-output name=result::done\n", true, "set-output", {{"name", "result"}}, "done"},
      {"##[set-output name=result;other=x]done\n", true, "set-output", {{"name", "result"}, {"other", "x"}}, "done"},
      {"::set-output name=result::done", false, "", {}, ""},  // no final line feed
      {"::set-env name=A::b\r\n", true, "set-env", {{"name", "A"}}, "b"},
      {"::add-mask::a::b\n", true, "add-mask", {}, "a::b"},
      {"::set-output name=k::a::b\n", true, "set-output", {{"name", "k"}}, "a::b"},
      {"::x::y\r\n\n", true, "x", {}, "y"},
      {"::add-mask::crX7\rMx5\n", true, "add-mask", {}, "crX7\rMx5"},  // no line feed after the return
      {"::add-mask::\rcr\r\n", true, "add-mask", {}, "\rcr"},
      {"::set-output name=k=v::x\n", true, "set-output", {}, "x"},
      {"::set-output name=a,name=b::x\n", true, "set-output", {{"name", "b"}}, "x"},
      {"::debug::\n", true, "debug", {}, ""},
      {"plain text\n", false, "", {}, ""},
      {": :x::y\n", false, "", {}, ""},
  };
  for (const auto& c : cases) {
    std::string name, data;
    StringMap props;
    bool got = tryParseRawActionCommand(c.line, &name, &props, &data);
    EXPECT_EQ(got, c.command) << c.line;
    // Name, props and data are only checked for a line that was taken as a command.
    if (!got) continue;
    EXPECT_EQ(name, c.name) << c.line;
    EXPECT_EQ(props, c.props) << c.line;
    EXPECT_EQ(data, c.data) << c.line;
  }
}

TEST(CommandParseTest, Unescape) {
  // One pass: "%25" gives "%", and the "0A" after it is not read again, so the result is "%0A" and
  // not a line feed.
  EXPECT_EQ(unescapeCommandData("%250A"), "%0A");
  EXPECT_EQ(unescapeCommandData("a%0Ab%0Dc%25"), "a\nb\rc%");
  // Only upper-case escapes are decoded, and %2C and %3A only in properties; a lone or cut-off "%"
  // stays as it is.
  EXPECT_EQ(unescapeCommandData("%2C%3A%0a"), "%2C%3A%0a");
  EXPECT_EQ(unescapeCommandProperty("%2C%3A%0a"), ",:%0a");
  EXPECT_EQ(unescapeCommandData("50%"), "50%");
  EXPECT_EQ(unescapeCommandData("%2"), "%2");
}

class CommandHandlerTest : public ::testing::Test {
 protected:
  // A minimal one-job workflow; step "s" is made current and given a result so that set-output has
  // somewhere to write.
  CommandHandlerTest() : run("on: push\njobs:\n  job:\n    runs-on: x\n    steps:\n      - run: 'true'\n") {
    run.rc->CurrentStep = "s";
    run.rc->StepResults["s"] = std::make_shared<model::StepResult>();
    ctx = run.jobContext();
  }
  // Feeds the lines to one handler; gives the lines it let through.
  std::vector<std::string> feed(const std::vector<std::string>& lines) {
    auto handler = run.rc->commandHandler(ctx);
    std::vector<std::string> passed;
    for (const auto& l : lines) {
      if (handler(l)) passed.push_back(l);
    }
    return passed;
  }
  testing::HostJobRun run;
  Context ctx;
};

TEST_F(CommandHandlerTest, SetOutputAndState) {
  auto passed = feed({"::set-output name=result::done\n", "##[save-state name=counter]3\n", "echo\n"});
  // Command lines are let through as well as plain text.
  EXPECT_EQ(passed.size(), 3u);
  EXPECT_EQ(run.rc->StepResults["s"]->Outputs["result"], "done");
  EXPECT_EQ(run.rc->IntraActionState["s"]["counter"], "3");
  EXPECT_TRUE(run.hook->Has("::set-output:: result=done"));
}

TEST_F(CommandHandlerTest, OutputOfAStepWithoutResult) {
  // A current step with no entry in StepResults gets a warning instead of an output.
  run.rc->CurrentStep = "other";
  feed({"::set-output name=x::1\n"});
  EXPECT_TRUE(run.hook->Has("  ❗  no outputs used step 'other'"));
}

TEST_F(CommandHandlerTest, StopCommands) {
  // set-env is only honoured when the step's environment holds this switch.
  StringMap env{{"ACTIONS_ALLOW_UNSECURE_COMMANDS", "true"}};
  run.rc->StepEnv = &env;
  // Between stop-commands and the line named by its token, set-env A is held back; after
  // "::tok1::", set-env B applies again.
  auto passed = feed({"::stop-commands::tok1\n", "::set-env name=A::1\n", "::tok1::\n", "::set-env name=B::2\n"});
  EXPECT_EQ(passed.size(), 3u);  // the held-back set-env is logged by the handler only
  EXPECT_FALSE(run.rc->GetEnv().contains("A"));
  EXPECT_EQ(run.rc->GetEnv()["B"], "2");
  EXPECT_TRUE(run.hook->Has("::set-env name=A::1\n"));
}

TEST_F(CommandHandlerTest, AnEndTokenNamedLikeACommandIsRefused) {
  // A token equal to a command name, compared without regard to case, is refused, so the stop
  // never begins.
  for (std::string token : {"set-output", "add-mask", "debug", "endgroup", "stop-commands", "Set-Output"}) {
    SCOPED_TRACE(token);
    run.rc->StepResults["s"]->Outputs.clear();
    auto passed = feed({"::stop-commands::" + token + "\n", "::debug::seen\n", "::set-output name=x::1\n"});
    // Nothing is stopped: every line passes and the output is set.
    EXPECT_EQ(passed.size(), 3u);
    EXPECT_EQ(run.rc->StepResults["s"]->Outputs["x"], "1");
    EXPECT_TRUE(run.hook->Contains("Invalid stop-commands token '" + token + "'"));
  }
  // A token that only holds a command name still stops.
  run.rc->StepResults["s"]->Outputs.clear();
  // Here the held set-output is the only line kept back: 2 of 3 lines pass, and x stays unset.
  auto passed = feed({"::stop-commands::set-output-end\n", "::set-output name=x::1\n", "::set-output-end::\n"});
  EXPECT_EQ(passed.size(), 2u);
  EXPECT_FALSE(run.rc->StepResults["s"]->Outputs.contains("x"));
}

TEST_F(CommandHandlerTest, AnEmptyEndTokenStopsNothing) {
  feed({"::stop-commands::\n", "::set-output name=x::1\n"});
  EXPECT_EQ(run.rc->StepResults["s"]->Outputs["x"], "1");
  EXPECT_TRUE(run.hook->Contains("stop-commands needs a token"));
}

TEST_F(CommandHandlerTest, UnsecureCommandsNeedTheSwitch) {
  feed({"::set-env name=A::1\n", "::add-path::/a\n"});
  EXPECT_FALSE(run.rc->GetEnv().contains("A"));
  EXPECT_TRUE(run.rc->ExtraPath.empty());
  EXPECT_TRUE(run.hook->Contains("The 'set-env' command is disabled"));

  StringMap env{{"ACTIONS_ALLOW_UNSECURE_COMMANDS", "true"}};
  run.rc->StepEnv = &env;
  // With the switch, set-env writes both the run context's environment and GlobalEnv, and add-path
  // puts each new entry first: /a then /b gives {/b, /a}.
  feed({"::set-env name=A::1\r\n", "::add-path::/a\n", "::add-path::/b\n"});
  EXPECT_EQ(run.rc->GetEnv()["A"], "1");
  EXPECT_EQ((*run.rc->GlobalEnv)["A"], "1");
  EXPECT_EQ(run.rc->ExtraPath, (std::vector<std::string>{"/b", "/a"}));
  // Adding /a again moves it to the front instead of adding a second copy.
  feed({"::add-path::/a\n"});
  EXPECT_EQ(run.rc->ExtraPath, (std::vector<std::string>{"/a", "/b"}));
}

// Over-long command lines through the writer of a step's output: while
// commands are stopped an over-long add-mask adds nothing and an
// over-long line named by the end token still ends the stop; after it, an
// over-long add-mask counts as far as it was read.
TEST_F(CommandHandlerTest, OverlongLinesWhileCommandsAreStopped) {
  // The value alone fills the writer's command-line limit, so every add-mask line below is longer
  // than that limit.
  const std::string value(common::LineWriter::kMaxCommandLine, 'v');
  auto writer = run.rc->outputWriter(ctx);
  for (const std::string& line : {std::string("::stop-commands::tok1\n"), "::add-mask::a" + value + "\n",
                                  "::tok1::" + value + "\n", "::add-mask::b" + value + "\n"})
    (void)writer->Write(line);
  const auto masks = run.rc->Masks.Values();
  ASSERT_EQ(masks.size(), 1u);
  // The line is cut at kMaxCommandLine bytes, so the mask is "b" plus the value up to that length
  // less the 13-byte "::add-mask::b" prefix; the add-mask sent while stopped added nothing.
  EXPECT_EQ(masks[0], "b" + value.substr(0, common::LineWriter::kMaxCommandLine - std::string("::add-mask::b").size()));
  EXPECT_TRUE(run.hook->Has("The add-mask command's line is longer than 4 MiB; it is not shown"));
  EXPECT_TRUE(run.hook->Has("The tok1 command's line is longer than 4 MiB; it is not shown"));
}

TEST_F(CommandHandlerTest, AddMask) {
  // Data keeps "::" and a bare "\r", and its escapes are decoded: "p%0Dq%25" masks "p\rq%".
  auto passed =
      feed({"::add-mask::s3cret\n", "::add-mask::a::b\n", "::add-mask::crX7\rMx5\n", "::add-mask::p%0Dq%25\n"});
  EXPECT_EQ(passed.size(), 4u);
  EXPECT_EQ(run.rc->Masks.Values(), (std::vector<std::string>{"s3cret", "a::b", "crX7\rMx5", "p\rq%"}));
  EXPECT_TRUE(run.hook->Has("***"));
}

}  // namespace
}  // namespace vellicor::runner
