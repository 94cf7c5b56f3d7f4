/*
 * Tests the command tree end to end: run drives Run in-process with string writers, and runBinary
 * starts the built program as a child process so its exit status and streams can be compared with
 * the in-process results. The cases cover help for the root and for single commands, the version
 * flag, flag and argument-count errors with their exact messages, the persistent config flag on
 * either side of a command, the generated config, and the bash completion script.
 */
#include "internal/app/cmd/cmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/pkg/config/config.h"
#include "internal/pkg/ver/ver.h"
#include "support/process/process.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::cmd {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct Result {
  int status;
  std::string out;
  std::string err;
};

// Uses a background context, so nothing cancels the command while it runs.
Result run(const Args& args) {
  support::StringWriter out, err;
  int status = Run(support::Context::Background(), args, out, err);
  return {status, out.str(), err.str()};
}

// The program itself, run as a child process.
Result runBinary(const Args& args) {
  // VELLICOR_BINARY_DIR is a string literal joined to the path at compile time; argv[0] is set
  // separately on the next line.
  support::process::Command c{.Path = VELLICOR_BINARY_DIR "/vellicor_runner"};
  c.Args = {"vellicor_runner"};
  c.Args.insert(c.Args.end(), args.begin(), args.end());
  auto got = support::process::Capture(support::Context::Background(), c);
  int status = 0;
  // A non-zero exit arrives as an error; an ExitStatus carries the code, and any other error is
  // recorded as -1.
  if (got.Err) {
    auto* st = support::As<support::process::ExitStatus>(got.Err);
    status = st ? st->Code : -1;
  }
  return {status, got.Stdout, got.Stderr};
}

// Find returns the root when the first word names no subcommand, and the root has no action, so an
// unknown word, "--help", "help" and "help frobnicate" all print the same root help with status 0.
TEST(CommandTree, RootHelpWithoutCommandOrWithUnknownWord) {
  Result none = run({});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err, "");
  EXPECT_TRUE(none.out.starts_with("Run GitHub actions locally by specifying the event name (e.g. `push`) or an "
                                   "action name directly.\n\nUsage:\n  vellicor_runner [command]\n"))
      << none.out;
  // Each command must start a line of the listing, indented by two blanks and followed by padding.
  for (const char* c : {"register", "daemon", "exec", "generate-config", "cache-server", "help"})
    EXPECT_NE(none.out.find(std::string("\n  ") + c + " "), std::string::npos) << c;
  EXPECT_EQ(none.out.find("completion"), std::string::npos);  // hidden
  EXPECT_NE(none.out.find("  -c, --config string   Config file path\n"), std::string::npos);

  for (const Args& args : {Args{"frobnicate"}, Args{"frobnicate", "more", "words"}, Args{"--help"}, Args{"help"},
                           Args{"help", "frobnicate"}}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, none.out) << args[0];
  }
}

TEST(CommandTree, CommandHelp) {
  Result r = run({"help", "daemon"});
  EXPECT_EQ(r.status, 0);
  // Flag lines are sorted by name; "  -h, --help" and "      --once" are both 12 characters, so
  // descriptions start after 3 blanks, while the inherited config flag forms its own Global Flags
  // table.
  EXPECT_EQ(r.out, "Run as a runner daemon\n\nUsage:\n  vellicor_runner daemon [flags]\n\nFlags:\n"
                   "  -h, --help   help for daemon\n      --once   Run one job then exit\n\n"
                   "Global Flags:\n  -c, --config string   Config file path\n");
  EXPECT_EQ(run({"daemon", "-h"}).out, r.out);
  EXPECT_NE(run({"cache-server", "--help"}).out.find("  -p, --port uint16   Port of the cache server\n"),
            std::string::npos);
  Result exec = run({"exec", "--help"});
  // A string default is printed quoted.
  EXPECT_NE(exec.out.find("  -W, --workflows string                 path to workflow file(s) (default "
                          "\"./.tuvel/workflows/\")\n"),
            std::string::npos)
      << exec.out;
  // A truth-value flag of exec whose default is true shows that default; false defaults are left
  // out.
  EXPECT_NE(exec.out.find("(default true)"), std::string::npos);
}

TEST(CommandTree, Version) {
  for (const char* flag : {"--version", "-v"}) {
    Result r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "vellicor_runner version " + ver::Version() + "\n");
  }
}

TEST(CommandTree, Failures) {
  // 22 words: "exec" followed by 21 positionals, one more than the limit the expected message
  // names.
  Args twentyOne(22, "w");
  twentyOne[0] = "exec";
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"daemon", "--bogus=1"}, "unknown flag: --bogus"},
      {{"daemon", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"daemon", "--version"}, "unknown flag: --version"},
      {{"daemon", "--config"}, "flag needs an argument: --config"},
      {{"daemon", "x"}, "accepts at most 0 arg(s), received 1"},
      {{"register", "x"}, "accepts at most 0 arg(s), received 1"},
      {{"generate-config", "x", "y"}, "accepts at most 0 arg(s), received 2"},
      {{"cache-server", "x"}, "accepts at most 0 arg(s), received 1"},
      {twentyOne, "accepts at most 20 arg(s), received 21"},
      {{"cache-server", "-p", "70000"}, "invalid argument \"70000\" for \"-p, --port\" flag: value out of range"},
      {{"cache-server", "--port=8o"}, "invalid argument \"8o\" for \"-p, --port\" flag: invalid syntax"},
      {{"daemon", "--once=maybe"}, "invalid argument \"maybe\" for \"--once\" flag: invalid syntax"},
  };
  // Every failure must give status 1, its message on the error stream only, and nothing on the
  // output stream.
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandTree, ConfigFlagBeforeOrAfterEveryCommand) {
  for (const std::string c : {"register", "daemon", "exec", "generate-config", "cache-server"}) {
    // Find skips the value after -c or --config, so the command is found whether the persistent
    // flag stands before or after it.
    for (Args args : {Args{"-c", "f.yaml", c}, Args{"--config", "f.yaml", c}, Args{c, "-c", "f.yaml"},
                      Args{c, "--config=f.yaml"}}) {
      // The dialogue of register ends the process: only its flag form here.
      if (c == "register") args.push_back("--no-interactive");
      Result r = run(args);
      if (c == "generate-config") {
        EXPECT_EQ(r.status, 0) << r.err;
      } else if (c == "cache-server") {
        // Only the start is checked, because the rest of the message comes from the file system.
        EXPECT_TRUE(r.err.starts_with("Error: invalid configuration: open config file \"f.yaml\"")) << r.err;
      } else if (c == "exec") {
        EXPECT_EQ(r.status, 1);  // the workflows of the test's directory are not there
      } else {
        // register and daemon
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("open config file \"f.yaml\""), std::string::npos) << r.err;
      }
    }
  }
}

TEST(CommandTree, GenerateConfigPrintsTheExampleThatLoads) {
  Result r = run({"generate-config"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(config::Example()));
  EXPECT_EQ(r.err, "");

  testfixtures::TempDir dir("generate-config");
  // The printed example is written to a temporary file and loaded, so the text generate-config
  // prints must parse and yield these values.
  auto cfg = config::LoadDefault(dir.Write("config.yaml", r.out).string());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Log.Level, "info");
  EXPECT_EQ(cfg->Runner.Capacity, 1);
  EXPECT_EQ(cfg->Runner.Envs.at("A_TEST_ENV_NAME_1"), "a_test_env_value_1");
}

TEST(Program, ExitStatusAndStreams) {
  Result help = runBinary({"frobnicate"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, run({}).out);

  Result version = runBinary({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vellicor_runner version " + ver::Version() + "\n");

  Result gen = runBinary({"generate-config"});
  EXPECT_EQ(gen.status, 0);
  EXPECT_EQ(gen.out, std::string(config::Example()));
  EXPECT_EQ(gen.err, "");

  // The real program must print the same error text as the in-process run and leave standard
  // output empty, which shows that errors go only to standard error.
  for (const Args& args : {Args{"daemon", "x"}, Args{"--bogus"}, Args{"cache-server", "-p", "70000"}}) {
    Result r = runBinary(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, run(args).err);
  }
  // Twenty positionals are within exec's limit, so parsing passes and the run fails on the missing
  // workflow path instead.
  Args twenty{"exec", "-W", "/nonexistent/workflows"};
  for (int i = 0; i < 20; ++i) twenty.push_back("x");
  EXPECT_EQ(runBinary(twenty).err, "Error: stat /nonexistent/workflows: No such file or directory\n");
}

TEST(Program, BashCompletionCompletesCommandsAndFlags) {
  Result script = run({"completion", "bash"});
  ASSERT_EQ(script.status, 0);
  // The generated script arrives on standard input and is evaluated; COMP_WORDS and COMP_CWORD
  // mimic bash's completion state before the completion function is called.
  support::process::Command c{
      .Path = "/bin/bash",
      .Args = {"bash", "-c",
               "eval \"$(cat)\"\n"
               "COMP_WORDS=(vellicor_runner -c f ca); COMP_CWORD=3; _vellicor_runner; echo \"${COMPREPLY[*]}\"\n"
               "COMP_WORDS=(vellicor_runner daemon --o); COMP_CWORD=2; _vellicor_runner; echo \"${COMPREPLY[*]}\"\n"},
      .Stdin = script.out};
  auto got = support::process::Capture(support::Context::Background(), c);
  EXPECT_FALSE(got.Err) << got.Err.Message() << got.Stderr;
  // The first line shows that the value after -c is skipped, so "ca" completes to a command; the
  // second line completes a flag of daemon.
  EXPECT_EQ(got.Stdout, "cache-server\n--once\n") << got.Stderr;
}

}  // namespace
}  // namespace vellicor::cmd
