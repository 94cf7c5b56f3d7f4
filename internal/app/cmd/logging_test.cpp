/*
 * Tests initLogging against the process-wide standard logger. Output is captured in a string
 * writer with a fixed clock read in UTC, and the test compares the setup lines initLogging logs
 * and the lines a sample daemon writes at each level. The fixture saves and resets the logger's
 * formatter, output, clock, level and caller reporting, because that logger is state shared by
 * every test. Further tests check the caller prettifier's texts, and that colour codes appear only
 * when standard output is a pseudo terminal.
 */
#include "internal/app/cmd/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>

#include "support/io/io.h"
#include "support/log/log.h"

namespace vellicor::cmd {
namespace {

namespace log = support::log;

// 2024-05-01T12:30:05Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1714566605));

class InitLoggingTest : public ::testing::Test {
 protected:
  // TZ is forced to UTC so the fixed clock renders with a Z suffix anywhere. Each case then starts
  // from an info logger without caller fields.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    auto l = log::StandardLogger();
    oldFormatter_ = l->GetFormatter();
    oldOut_ = l->Output();
    l->SetOutput(out_);
    l->SetClock([] { return kNow; });
    l->SetLevel(log::Level::Info);
    l->SetReportCaller(false);
  }
  // Restores the saved formatter and output and returns the clock to real time. The level goes
  // back to info and caller reporting goes off, instead of to saved values.
  void TearDown() override {
    auto l = log::StandardLogger();
    l->SetFormatter(oldFormatter_);
    l->SetOutput(oldOut_);
    l->SetClock([] { return std::chrono::system_clock::now(); });
    l->SetLevel(log::Level::Info);
    l->SetReportCaller(false);
  }

  // The lines so far, with the line numbers of logging.cpp left out.
  std::string lines() const {
    // Each [logging.cpp:<digits>] becomes [logging.cpp:N], so the expected setup lines do not
    // depend on where the log calls sit in logging.cpp. Caller fields for logging_test.cpp keep
    // their real numbers.
    std::string s = out_->str();
    const std::string mark = "[logging.cpp:";
    // The search resumes one past the mark, which still lies before the shortened digits, so no
    // occurrence is skipped.
    for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + 1)) {
      size_t digits = at + mark.size();
      size_t end = s.find(']', digits);
      s.replace(digits, end - digits, "N");
    }
    return s;
  }

  // Shared with the logger through SetOutput, so whatever the logger writes can be read back with
  // str().
  std::shared_ptr<support::StringWriter> out_ = std::make_shared<support::StringWriter>();
  std::shared_ptr<log::Formatter> oldFormatter_;
  std::shared_ptr<support::Writer> oldOut_;
};

config::Config withLevel(std::string level) {
  config::Config c;
  c.Log.Level = std::move(level);
  return c;
}

// Writes one line of each of the levels info, debug, warning and error,
// and returns the source line of the first.
int runDaemon() {
  // __LINE__ + 1 is the line of the Infof call below, and each later call sits one line further.
  // The caller expectations rely on this, so putting a line between these calls shifts every
  // expected number.
  int line = __LINE__ + 1;
  log::Std().Infof("Starting runner daemon");
  log::Std().Debugf("ready");
  // With an empty message the formatter leaves msg out entirely, giving level=warning key="a b".
  log::Std().WithField("key", "a b").Warn("");
  log::Std().Errorf("failed");
  return line;
}

TEST_F(InitLoggingTest, Levels) {
  const std::string t = "time=\"2024-05-01T12:30:05Z\" ";
  struct Case {
    std::string level;
    std::string setup;                       // lines of initLogging
    std::function<std::string(int)> daemon;  // lines of runDaemon, given its first line
  };
  // Without caller reporting, info and warning lines appear only when the level lets them through,
  // debug never appears at these levels, and error always appears.
  auto plain = [t](bool info, bool warn) {
    return [=](int) {
      std::string s;
      if (info) s += t + "level=info msg=\"Starting runner daemon\"\n";
      if (warn) s += t + "level=warning key=\"a b\"\n";
      return s + t + "level=error msg=failed\n";
    };
  };
  // At debug and trace all four lines appear, each followed by func and file fields; in the
  // warning line the caller fields come before key.
  auto withCaller = [t](std::string) {
    return [=](int line) {
      auto at = [&](int l) { return " func=\"[runDaemon]\" file=\"[logging_test.cpp:" + std::to_string(l) + "]\""; };
      return t + "level=info msg=\"Starting runner daemon\"" + at(line) + "\n" + t + "level=debug msg=ready" +
             at(line + 1) + "\n" + t + "level=warning" + at(line + 2) + " key=\"a b\"\n" + t +
             "level=error msg=failed" + at(line + 3) + "\n";
    };
  };
  const std::string initAt = " func=\"[initLogging]\" file=\"[logging.cpp:N]\"";
  // INFO and WARN show that the level name is parsed without regard to case. Info logs no setup
  // line because the logger is already at info. Verbose is rejected with an error line, and the
  // info level stays.
  const Case cases[] = {
      {"info", "", plain(true, true)},
      {"INFO", "", plain(true, true)},
      {"debug",
       t + "level=info msg=\"Log level debug requested, setting up report caller for further debugging\"" + initAt +
           "\n" + t + "level=info msg=\"log level set to debug\"" + initAt + "\n",
       withCaller("debug")},
      {"trace",
       t + "level=info msg=\"Log level trace requested, setting up report caller for further debugging\"" + initAt +
           "\n" + t + "level=info msg=\"log level set to trace\"" + initAt + "\n",
       withCaller("trace")},
      {"error", t + "level=info msg=\"log level set to error\"\n", plain(false, false)},
      {"WARN", t + "level=info msg=\"log level set to warning\"\n", plain(false, true)},
      {"verbose",
       t + "level=error msg=\"invalid log level: \\\"verbose\\\"\" error=\"not a valid log level: \\\"verbose\\\"\"\n",
       plain(true, true)},
  };
  // SetUp and TearDown are called by hand for each case, because the framework runs them only once
  // around the whole test. out_ is replaced after TearDown so the next SetUp gives the logger a
  // fresh, empty writer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    SetUp();
    initLogging(withLevel(c.level));
    // Checked before runDaemon, so the setup text is exactly what initLogging itself logged.
    EXPECT_EQ(lines(), c.setup);
    int line = runDaemon();
    EXPECT_EQ(lines(), c.setup + c.daemon(line));
    TearDown();
    out_ = std::make_shared<support::StringWriter>();
  }
}

TEST_F(InitLoggingTest, CallerTexts) {
  initLogging(withLevel("info"));
  // The installed formatter must be a TextFormatter that carries the prettifier; otherwise the
  // test stops here.
  auto f = std::dynamic_pointer_cast<log::TextFormatter>(log::StandardLogger()->GetFormatter());
  ASSERT_TRUE(f && f->CallerPrettyfier);
  const std::pair<log::Caller, std::pair<std::string, std::string>> cases[] = {
      {{"cmd.runDaemon", "/src/internal/app/cmd/daemon.go", 61}, {"[runDaemon]", "[daemon.go:61]"}},
      {{"cmd.runDaemon.func1", "daemon.go", 7}, {"[func1]", "[daemon.go:7]"}},
      {{"operator()", "a/b/", 1}, {"[operator()]", "[:1]"}},
  };
  for (const auto& [caller, want] : cases) EXPECT_EQ(f->CallerPrettyfier(caller), want) << caller.function;
}

// Runs initLogging with standard output on `fd`, then logs one line.
std::string lineWithStdout(int fd, const std::shared_ptr<support::StringWriter>& out) {
  // Standard output points at fd only while initLogging checks isatty, and is then restored. The
  // hello line still goes to the captured writer, and only its colouring depends on fd.
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  initLogging(withLevel("info"));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  log::Std().Infof("hello");
  return out->str();
}

TEST_F(InitLoggingTest, ColoursOnlyWhenStandardOutputIsATerminal) {
  int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  // /dev/null is not a terminal, so the line carries no escape codes.
  EXPECT_EQ(lineWithStdout(file, out_), "time=\"2024-05-01T12:30:05Z\" level=info msg=hello\n");
  ::close(file);

  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Without a usable pseudo terminal the colour half is skipped, not failed.
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo terminal";
  int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  // A fresh writer is installed so the check sees only the line logged with the terminal as
  // standard output.
  out_ = std::make_shared<support::StringWriter>();
  log::StandardLogger()->SetOutput(out_);
  // The start of an ANSI escape sequence shows that colours were turned on.
  EXPECT_NE(lineWithStdout(tty, out_).find("\x1b["), std::string::npos) << out_->str();
  ::close(tty);
  ::close(master);
}

}  // namespace
}  // namespace vellicor::cmd
