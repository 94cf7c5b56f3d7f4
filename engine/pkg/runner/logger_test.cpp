/*
 * Tests job loggers end to end: secrets and mask-list values hidden in messages and text fields,
 * blocks of lines equal to single lines, add-mask lines, run-wide masks, line formats, colouring,
 * the palette and the mask lists of contexts. Each fixture puts a bufferFactory into the context
 * as the JobLoggerFactory, so every job logger writes into one string buffer. A LogRecorder hook
 * put in with WithLoggerHook records entries before they are masked. Tests that set CLICOLOR or
 * CLICOLOR_FORCE unset them again, because the default formatter's output assumes both are unset.
 */
#include "engine/pkg/runner/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "engine/pkg/runner/logger_impl.h"
#include "engine/pkg/runner/runner_testing.h"

namespace vellicor::runner {
namespace {

namespace log = support::log;

// Hands out loggers that write into one buffer with the given formatter.
class bufferFactory final : public JobLoggerFactory {
 public:
  // Each logger it makes shares the one formatter and the one output buffer, so everything a job
  // logs, across all its loggers, lands in the same string.
  explicit bufferFactory(std::shared_ptr<log::Formatter> formatter) : formatter_(std::move(formatter)) {}
  // A new logger for each call; WithJobLogger asks the factory it finds in the context for this
  // logger.
  std::shared_ptr<log::Logger> WithJobLogger() override {
    auto logger = std::make_shared<log::Logger>();
    logger->SetOutput(out);
    logger->SetFormatter(formatter_);
    return logger;
  }
  std::shared_ptr<support::StringWriter> out = std::make_shared<support::StringWriter>();

 private:
  std::shared_ptr<log::Formatter> formatter_;
};

// The fixture owns the MaskList whose address jobContext passes on, so the list outlives every
// context made from it. Masks added after jobContext still take effect on later lines.
struct LoggerFixture {
  std::shared_ptr<testfixtures::LogRecorder> hook = std::make_shared<testfixtures::LogRecorder>();
  std::shared_ptr<bufferFactory> factory;
  MaskList masks;
  Config config;

  // Colour 31, the job name as prefix and no terminal; this gives plain "[w/build] " lines only
  // while CLICOLOR_FORCE is unset.
  explicit LoggerFixture(std::shared_ptr<log::Formatter> formatter = std::make_shared<jobLogFormatter>(31, false,
                                                                                                       false))
      : factory(std::make_shared<bufferFactory>(std::move(formatter))) {}
  // The factory goes in first, then the hook, and the job logger is made last, from a context
  // holding both. The job name "w/build" is what the default formatter prints.
  support::Context jobContext(model::Combination matrix = {}) {
    support::Context ctx = WithJobLoggerFactory(support::Context::Background(), factory);
    ctx = common::WithLoggerHook(ctx, hook);
    return WithJobLogger(ctx, "build", "w/build", config, &masks, matrix);
  }
  std::string output() { return factory->out->str(); }
};

TEST(JobLoggerTest, MasksSecretsAndMasksInOnePass) {
  struct Case {
    std::map<std::string, std::string> secrets;
    std::vector<std::string> masks;
    std::string message, want;
  } cases[] = {
      // Inside a word and standing alone: both, the characters around stay.
      {{{"S", "pass"}}, {}, "pass and bypassed", "[w/build] *** and by***ed\n"},
      {{{"A", "secret"}}, {"secret-longer"}, "a secret-longer b", "[w/build] a *** b\n"},
      // Each line of a multi-line secret is masked on its own too.
      {{{"K", "line-one\nline-two"}}, {}, "got line-two here", "[w/build] got *** here\n"},
      // Empty secrets and masks mask nothing.
      {{{"E", ""}}, {""}, "plain text", "[w/build] plain text\n"},
      {{}, {"m4sk"}, "value m4sk", "[w/build] value ***\n"},
  };
  // A fresh fixture for each case, so one case's secrets and masks never reach the next.
  for (const auto& c : cases) {
    LoggerFixture f;
    f.config.Secrets = c.secrets;
    for (const auto& m : c.masks) f.masks.Add(m);
    common::Logger(f.jobContext()).Info(c.message);
    EXPECT_EQ(f.output(), c.want) << c.message;
  }
}

// The matches "abcd" and "cdef" overlap into "abcdef", which becomes a single "***"; masking one
// match and then the other would leave "ab" or "ef" showing.
TEST(JobLoggerTest, OverlappingSecretsLeaveNothingVisible) {
  LoggerFixture f;
  f.config.Secrets = {{"A", "abcd"}, {"B", "cdef"}};
  common::Logger(f.jobContext()).Info("xabcdefx");
  EXPECT_EQ(f.output(), "[w/build] x***x\n");
}

// Lines logged as a block read exactly as the same lines logged one by
// one: each masked on its own, in both line formats.
TEST(JobLoggerTest, BlockOfLinesReadsAsSingleLines) {
  // Without timestamps the JSON output of the two runs can be compared byte for byte.
  auto json = std::make_shared<log::JSONFormatter>();
  json->DisableTimestamp = true;
  const std::vector<std::string_view> lines{"line-one\n", "a pass b\n", "line-two\n", "plain\n", "\n"};
  for (std::shared_ptr<log::Formatter> formatter :
       std::vector<std::shared_ptr<log::Formatter>>{std::make_shared<jobLogFormatter>(31, false, false), json}) {
    // outputs[0] is the lines logged one by one and outputs[1] is the same lines as one LogLines
    // block.
    std::string outputs[2];
    for (int block = 0; block < 2; block++) {
      LoggerFixture f(formatter);
      f.config.Secrets = {{"K", "line-one\nline-two"}, {"S", "pass"}};
      support::Context ctx = WithJobLogger(WithJobLoggerFactory(support::Context::Background(), f.factory), "build",
                                           "w/build", f.config, &f.masks, {});
      // raw_output selects the "  | " form that process output uses.
      log::Entry raw = common::Logger(ctx).WithField("raw_output", true);
      if (block) {
        raw.LogLines(log::Level::Info, lines);
      } else {
        for (auto l : lines) raw.Info(l);
      }
      outputs[block] = f.output();
    }
    EXPECT_EQ(outputs[1], outputs[0]);
    // The secret spans two lines, yet each line of it is hidden on its own, so no "line-" survives
    // in either form.
    EXPECT_EQ(outputs[1].find("line-"), std::string::npos) << outputs[1];
    EXPECT_EQ(outputs[1].find("pass"), std::string::npos) << outputs[1];
  }
  LoggerFixture f;
  f.config.Secrets = {{"S", "pass"}};
  common::Logger(WithJobLogger(WithJobLoggerFactory(support::Context::Background(), f.factory), "build", "w/build",
                               f.config, &f.masks, {}))
      .WithField("raw_output", true)
      .LogLines(log::Level::Info, lines);
  // The empty last line still gets its prefix and "  | ", with nothing after it.
  EXPECT_EQ(f.output(), "[w/build]   | line-one\n[w/build]   | a *** b\n[w/build]   | line-two\n[w/build]   | plain\n"
                        "[w/build]   | \n");
}

// An add-mask line shows no value, whatever the mask list holds of it
// (an escaped value is no mask), one by one and in a block; the hook sees
// the line as it was, and insecure secrets show it as it was.
TEST(JobLoggerTest, AddMaskLinesShowNoValue) {
  // The lines cover an escaped value, a value holding "\r" that ends in CRLF, the "##[add-mask]"
  // form, an empty value (which has nothing to hide) and a plain line.
  const std::vector<std::string_view> lines{"::add-mask::pcA1%0DpcB2\n", "::add-mask::crX7\rMx5\r\n",
                                            "##[add-mask]a%25b\n", "::add-mask::\n", "plain\n"};
  const std::string shown = "[w/build]   | ::add-mask::***\n[w/build]   | ::add-mask::***\r\n"
                            "[w/build]   | ##[add-mask]***\n[w/build]   | ::add-mask::\n[w/build]   | plain\n";
  for (bool insecure : {false, true}) {
    for (bool block : {false, true}) {
      SCOPED_TRACE(std::to_string(insecure) + std::to_string(block));
      LoggerFixture f;
      f.config.InsecureSecrets = insecure;
      log::Entry raw = common::Logger(f.jobContext()).WithField("raw_output", true);
      if (block) {
        raw.LogLines(log::Level::Info, lines);
      } else {
        for (auto l : lines) raw.Info(l);
      }
      std::string clear;
      // Each line loses its last "\n" and gets it back, so the expected insecure output is each
      // input line unchanged, the "\r" of the CRLF line included.
      for (auto l : lines) clear.append("[w/build]   | ").append(l.substr(0, l.size() - 1)) += '\n';
      EXPECT_EQ(f.output(), insecure ? clear : shown);
      // The hook gets the line before masking in all four combinations, so the value it sees is in
      // clear.
      EXPECT_TRUE(f.hook->Has("::add-mask::pcA1%0DpcB2\n"));
    }
  }
}

TEST(JobLoggerTest, LaterMasksHooksFieldsAndInsecure) {
  LoggerFixture f;
  f.config.Secrets = {{"S", "hunter2"}};
  auto ctx = f.jobContext();
  // The step name holds the secret. The step logger still prints only the message, so that field
  // does not show here.
  auto step = withStepLogger(ctx, 0, "s1", "step hunter2", "Main");
  common::Logger(step).Info("first hunter2 late");
  // "late" is added to the job's list after the first line was printed. Only the second line hides
  // it, which shows the masker reads the list as it stands at each line.
  f.masks.Add("late");
  common::Logger(step).Info("second hunter2 late");
  EXPECT_EQ(f.output(), "[w/build] first *** late\n[w/build] second *** ***\n");
  // The hook sees the message and the fields before masking.
  auto lines = f.hook->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "first hunter2 late");
  EXPECT_EQ(lines[0].Field("job"), "w/build");

  // With InsecureSecrets the secret itself prints in clear.
  LoggerFixture insecure;
  insecure.config.Secrets = {{"S", "hunter2"}};
  insecure.config.InsecureSecrets = true;
  common::Logger(insecure.jobContext()).Info("clear hunter2");
  EXPECT_EQ(insecure.output(), "[w/build] clear hunter2\n");
}

// Every line of a run takes its masks from the one place (the Config's
// Masks): the job's lines with the job's masks, a composite action's with
// its own, the process's lines beside them and the run's errors.
TEST(JobLoggerTest, EveryLineOfARunTakesTheRunsMasks) {
  LoggerFixture f;
  f.config.Secrets = {{"S", "s3cr3t"}};
  // Config::Masks holds the secret plus "extra-tok". Every masker of the run below starts from
  // these, not from Secrets alone.
  f.config.Masks = NewRunMasks(f.config, {"extra-tok"});
  f.masks.Add("job-mask");
  auto ctx = f.jobContext();
  common::Logger(ctx).Info("a s3cr3t extra-tok job-mask");
  MaskList inner;
  inner.Add("inner-mask");
  // The composite logger masks with its own list rather than the job's. So "inner-mask" is hidden,
  // "job-mask" shows, and the run's masks still apply.
  common::Logger(WithCompositeLogger(ctx, &inner)).Info("b s3cr3t extra-tok inner-mask job-mask");
  EXPECT_EQ(f.output(), "[w/build] a *** *** ***\n[w/build] b *** *** *** job-mask\n");
  // MaskedError masks as the context's job logger does, so the job's list and the run's masks both
  // count.
  EXPECT_EQ(MaskedError(ctx, Error::New("job-mask extra-tok")).Message(), "*** ***");

  log::Entry e;
  e.message = "c s3cr3t extra-tok job-mask";
  // The entry has no "job" field, which gives the "[]" prefix. Only the run's masks apply, so
  // "job-mask" stays visible.
  EXPECT_EQ(NewSecretsFormatter(std::make_shared<jobLogFormatter>(31, false, false), f.config)->Format(e),
            "[] c *** *** job-mask\n");
  EXPECT_EQ(MaskSecrets(f.config, "extra-tok s3cr3t"), "*** ***");
  EXPECT_EQ(MaskSecrets(f.config, Error::New("d extra-tok")).Message(), "d ***");
  // Once Masks is set, RunMasksOf hands back that very object.
  EXPECT_EQ(RunMasksOf(f.config), f.config.Masks);

  // Without Masks, the secrets' values: the same masks for the same set.
  Config plain;
  plain.Secrets = {{"S", "s3cr3t"}};
  // Without Masks only the secrets' values are hidden, and "extra-tok" shows.
  EXPECT_EQ(MaskSecrets(plain, "s3cr3t extra-tok"), "*** extra-tok");
  // Pointer equality: the masks for a given set of secrets are made once and reused.
  EXPECT_EQ(RunMasksOf(plain), RunMasksOf(plain));
  plain.InsecureSecrets = true;
  EXPECT_EQ(MaskSecrets(plain, "s3cr3t"), "s3cr3t");
}

TEST(JobLoggerTest, JSONFormMasksTextFieldsToo) {
  LoggerFixture f(std::make_shared<log::JSONFormatter>());
  f.config.Secrets = {{"S", "hunter2"}};
  // A matrix value holding the secret checks that nested text fields are masked as well; the
  // number stays as it is.
  auto ctx = f.jobContext({{"os", support::Value("hunter2-os")}, {"n", support::Value(1)}});
  common::Logger(withStepLogger(ctx, 2, "id-hunter2", "deploy hunter2", "Main")).Info("message hunter2");
  std::string out = f.output();
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_NE(out.find("\"step\":\"deploy ***\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"msg\":\"message ***\""), std::string::npos) << out;
  // stepID is a list, and each text item in it is masked.
  EXPECT_NE(out.find("\"stepID\":[\"id-***\"]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"stepNumber\":2"), std::string::npos) << out;
  EXPECT_NE(out.find("***-os"), std::string::npos) << out;
  EXPECT_NE(out.find("\"jobID\":\"build\""), std::string::npos) << out;
  EXPECT_EQ(f.hook->Lines().at(0).message, "message hunter2");
}

TEST(JobLoggerTest, LevelFieldsAndFactoryLogger) {
  LoggerFixture f;
  // Only Info and above reach the output, so the Debug line is dropped.
  f.config.JobLoggerLevel = log::Level::Info;
  auto ctx = f.jobContext({{"os", support::Value("linux")}});
  common::Logger(ctx).Debug("hidden");
  common::Logger(ctx).Info("shown");
  EXPECT_EQ(f.output(), "[w/build] shown\n");
  auto entry = common::Logger(withStepLogger(ctx, 3, "id", "name", "Post"));
  EXPECT_EQ(entry.data().at("stepNumber").Text(), "3");
  EXPECT_EQ(entry.data().at("stage").Text(), "Post");
  EXPECT_EQ(entry.data().at("dryrun").Text(), "false");
  // Each field is read through its Text form: a number as digits, a map as "map[k:v]", a list as
  // "[a b]".
  EXPECT_EQ(entry.data().at("matrix").Text(), "map[os:linux]");
  EXPECT_EQ(entry.data().at("stepID").Text(), "[id]");
}

TEST(JobLoggerTest, LineForms) {
  // Builds entries without a logger. The trailing spaces in the job name show that the prefix
  // keeps the name exactly as given.
  auto entry = [](log::Level level, std::string message, log::Fields fields) {
    log::Entry e;
    e.level = level;
    e.message = std::move(message);
    fields.emplace("job", "w/j  ");
    fields.emplace("jobID", "j");
    e.data() = fields;
    return e;
  };
  jobLogFormatter plain(32, false, false);
  jobLogFormatter byID(32, true, false);
  // Trace prints like Info and Debug adds "[DEBUG]". byID prints the jobID. raw_output gives "  |
  // ", and dryrun puts "*DRYRUN*" before the prefix.
  struct Case {
    const jobLogFormatter* f;
    log::Entry e;
    std::string want;
  } cases[] = {
      {&plain, entry(log::Level::Info, "two\n\n", {}), "[w/j  ] two\n\n"},
      {&plain, entry(log::Level::Trace, "t", {}), "[w/j  ] t\n"},
      {&plain, entry(log::Level::Debug, "d", {}), "[w/j  ] [DEBUG] d\n"},
      {&byID, entry(log::Level::Info, "i", {}), "[j] i\n"},
      {&plain, entry(log::Level::Info, "out", {{"raw_output", true}}), "[w/j  ]   | out\n"},
      {&plain, entry(log::Level::Debug, "dry", {{"dryrun", true}}), "*DRYRUN* [w/j  ] [DEBUG] dry\n"},
  };
  ::unsetenv("CLICOLOR_FORCE");
  ::unsetenv("CLICOLOR");
  for (const auto& c : cases) EXPECT_EQ(c.f->Format(c.e), c.want) << c.e.message;

  // Colour is decided when the formatter is made.
  ::setenv("CLICOLOR_FORCE", "", 1);
  // CLICOLOR_FORCE set to "" counts as set and not "0", so colour is forced. Unsetting it right
  // after does not change a formatter already made.
  jobLogFormatter coloured(32, false, false);
  ::unsetenv("CLICOLOR_FORCE");
  // A coloured raw_output line drops the job prefix and keeps only a coloured "|".
  EXPECT_EQ(coloured.Format(entry(log::Level::Info, "out", {{"raw_output", true}})), "\x1b[32m|\x1b[0m out\n");
  EXPECT_EQ(coloured.Format(entry(log::Level::Info, "m", {})), "\x1b[32m[w/j  ] \x1b[0mm\n");
  EXPECT_EQ(coloured.Format(entry(log::Level::Info, "m", {{"dryrun", true}})),
            "\x1b[1m\x1b[37m\x1b[7m*DRYRUN*\x1b[0m \x1b[32m[w/j  ] \x1b[0mm\n");
  EXPECT_EQ(coloured.Format(entry(log::Level::Debug, "d", {})), "\x1b[32m[w/j  ] \x1b[0m[DEBUG] d\n");
  EXPECT_EQ(plain.Format(entry(log::Level::Info, "m", {})), "[w/j  ] m\n");
}

// A CLICOLOR_FORCE other than "0" wins even over CLICOLOR "0". CLICOLOR "1" without a terminal
// still gives no colour.
TEST(JobLoggerTest, ColourDecision) {
  struct Case {
    const char* force;
    const char* clicolor;
    bool terminal, want;
  } cases[] = {
      {"", nullptr, false, true},  {"0", nullptr, true, false},    {"1", "0", false, true},
      {nullptr, "0", true, false}, {nullptr, nullptr, true, true}, {nullptr, "1", false, false},
  };
  for (const auto& c : cases) {
    if (c.force) ::setenv("CLICOLOR_FORCE", c.force, 1);
    else ::unsetenv("CLICOLOR_FORCE");
    if (c.clicolor) ::setenv("CLICOLOR", c.clicolor, 1);
    else ::unsetenv("CLICOLOR");
    EXPECT_EQ(shouldColour(c.terminal), c.want)
        << (c.force ? c.force : "unset") << " " << (c.clicolor ? c.clicolor : "unset");
  }
  ::unsetenv("CLICOLOR_FORCE");
  ::unsetenv("CLICOLOR");
}

// The palette is shared by the whole process. The test first learns which colour follows which
// instead of assuming where the palette starts.
TEST(JobLoggerTest, PaletteAdvancesForConsoleLoggersOnly) {
  // Which colour follows which, as the palette hands them out.
  std::map<int, int> following;
  int last = nextJobColour();
  for (int i = 0; i < 32; ++i) {
    int next = nextJobColour();
    following[last] = next;
    last = next;
  }
  // With a single colour, taking a colour could not be told apart from not taking one.
  ASSERT_GT(following.size(), 1u);
  Config json;
  json.JSONLogger = true;
  MaskList masks;
  int before = nextJobColour();
  (void)WithJobLogger(support::Context::Background(), "j", "j", json, &masks, {});
  int after = nextJobColour();
  // Drawing twice in a row gives before then its successor, which shows the JSON logger drew no
  // colour in between.
  EXPECT_EQ(after, following[before]);  // the JSON logger took no colour
  Config console;
  (void)WithJobLogger(support::Context::Background(), "j", "j", console, &masks, {});
  // Two steps past after means the console logger drew exactly one colour in between.
  EXPECT_EQ(nextJobColour(), following[following[after]]);  // the console logger took one
}

TEST(JobLoggerTest, MasksOfTheContextAndComposites) {
  // Without a list in the context, Masks returns a fresh list each time, so "x" added here is
  // lost.
  auto none = Masks(support::Context::Background());
  none->Add("x");
  EXPECT_EQ(Masks(support::Context::Background())->size(), 0u);

  LoggerFixture f;
  f.masks.Add("outer");
  auto ctx = f.jobContext();
  EXPECT_EQ(Masks(ctx).get(), &f.masks);
  auto step = withStepLogger(ctx, 0, "outer-step", "s", "Main");
  // The composite's list copies the job's masks and adds its own, as the composite code path
  // expects.
  MaskList inner = f.masks;
  inner.Add("inner");
  auto composite = WithCompositeLogger(step, &inner);
  EXPECT_EQ(Masks(composite).get(), &inner);
  auto nested = WithCompositeStepLogger(WithCompositeStepLogger(composite, "composite-step"), "innermost");
  // Each composite step appends its id to the step logger's "stepID" list, keeping the outer step
  // first.
  EXPECT_EQ(common::Logger(nested).data().at("stepID").Text(), "[outer-step composite-step innermost]");
  common::Logger(nested).Info("outer inner");
  common::Logger(step).Info("outer inner");
  // The nested logger hides both values, while the step outside the composite hides only "outer".
  EXPECT_EQ(f.output(), "[w/build] *** ***\n[w/build] *** inner\n");
  EXPECT_EQ(f.hook->Lines().size(), 2u);
}

}  // namespace
}  // namespace vellicor::runner
