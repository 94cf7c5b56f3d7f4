/*
 * Tests the logger end to end by writing through a Logger into an in-memory writer and comparing
 * the exact text it produced. A shared fixture pins the clock, the zone offset and the formatter
 * so that golden lines repeat exactly. Each test then changes one setting, such as the level,
 * caller reporting, hooks, output or formatter. Small hook, formatter and writer types record what
 * the logger hands them, so tests can check order, counts and whether formatting was skipped. The
 * last test drives the throttle with a short window and real sleeps.
 */
#include "support/log/log.h"

#include <thread>
#include <vector>

#include "support/log/throttle.h"

#include <gtest/gtest.h>

namespace vellicor::support::log {
namespace {

using namespace std::chrono;

// Each test gets a fresh logger writing to a string, with a fixed clock and a +120 minute zone, so
// 10:30:05 UTC prints as 12:30:05+02:00 in the text layout.
struct Fixture {
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<TextFormatter> text = std::make_shared<TextFormatter>();
  Fixture() {
    logger->SetOutput(out);
    text->ZoneOffset = minutes(120);
    logger->SetFormatter(text);
    logger->SetClock([] { return system_clock::time_point(seconds(1714559405)); });  // 2024-05-01T10:30:05Z
  }
};

TEST(TextFormatter, GoldenLines) {
  Fixture f;
  f.logger->AsEntry().Infof("Starting runner daemon");
  f.logger->WithField("key", "a b").WithField("count", 3).Infof("ready");
  f.logger->WithError(Error::New("bad \"thing\"")).Warnf("");
  f.logger->WithField("empty", "").WithField("path", "/a/b-c_d@e^f+g").Errorf("x=%d", 1);
  f.logger->AsEntry().Debugf("hidden at info");
  // Fields sort by key (count before key). "a b" is quoted, while 3 and the path stay bare because
  // every character is allowed. An empty message drops msg= entirely, an empty value prints as
  // empty=, and the debug entry is missing because the level is info.
  EXPECT_EQ(f.out->str(), "time=\"2024-05-01T12:30:05+02:00\" level=info msg=\"Starting runner daemon\"\n"
                          "time=\"2024-05-01T12:30:05+02:00\" level=info msg=ready count=3 key=\"a b\"\n"
                          "time=\"2024-05-01T12:30:05+02:00\" level=warning error=\"bad \\\"thing\\\"\"\n"
                          "time=\"2024-05-01T12:30:05+02:00\" level=error msg=\"x=1\" empty= path=/a/b-c_d@e^f+g\n");
}

TEST(TextFormatter, CallerAndNoTimestamp) {
  Fixture f;
  f.text->DisableTimestamp = true;
  f.text->ZoneOffset = minutes(0);
  f.logger->SetReportCaller(true);
  f.logger->SetLevel(Level::Debug);
  f.logger->AsEntry().Debugf("here");
  std::string line = f.out->str();
  // Only the prefix is compared because the file's line number depends on where this test sits;
  // with timestamps off the line starts at level=.
  EXPECT_EQ(line.rfind("level=debug msg=here func=\"[TestBody]\" file=\"[log_test.cpp:", 0), 0u) << line;
  EXPECT_EQ(FormatRFC3339(system_clock::time_point(seconds(0)), minutes(0)), "1970-01-01T00:00:00Z");
  // A -90 minute offset moves the wall time back by 1h30, so midnight UTC becomes 22:30 of the day
  // before.
  EXPECT_EQ(FormatRFC3339(system_clock::time_point(seconds(0)), minutes(-90)), "1969-12-31T22:30:00-01:30");
}

TEST(Levels, ParseAndFilter) {
  struct {
    const char* text;
    Level want;
  } ok[] = {{"debug", Level::Debug},
            {"WARN", Level::Warning},
            {"Warning", Level::Warning},
            {"trace", Level::Trace},
            {"panic", Level::Panic}};
  for (const auto& c : ok) EXPECT_EQ(*ParseLevel(c.text), c.want) << c.text;
  EXPECT_FALSE(ParseLevel("verbose"));
  Fixture f;
  // An entry passes when its level is at most the logger's (Panic is 0, Trace the highest), so at
  // error a fatal entry is written and an info entry dropped.
  f.logger->SetLevel(Level::Error);
  f.logger->AsEntry().Infof("no");
  f.logger->AsEntry().Fatalf("yes");
  EXPECT_NE(f.out->str().find("level=fatal msg=yes"), std::string::npos);
  EXPECT_EQ(f.out->str().find("msg=no"), std::string::npos);
}

// Wants info and anything more severe, records the message it saw, then adds a field and replaces
// the message, so a test can see that changes made in Fire reach the formatter.
struct RecordingHook : Hook {
  std::vector<std::string> seen;
  bool Wants(Level l) const override { return l <= Level::Info; }
  Error Fire(Entry& e) override {
    seen.push_back(e.message);
    e.data().insert_or_assign("hooked", true);
    e.message = "changed";
    return {};
  }
};

struct CountingFormatter : Formatter {
  mutable int calls = 0;
  std::string Format(const Entry&) const override {
    calls++;
    return "x\n";
  }
};

TEST(Hooks, SeeAndChangeEntriesBeforeFormatting) {
  Fixture f;
  auto hook = std::make_shared<RecordingHook>();
  f.logger->AddHook(hook);
  f.logger->SetLevel(Level::Debug);
  f.logger->AsEntry().Infof("original %s", "msg");
  f.logger->AsEntry().Debugf("not wanted");
  // The debug entry passes the logger's level but the hook does not want it; the one recorded text
  // is the one from before the hook changed it.
  EXPECT_EQ(hook->seen, std::vector<std::string>{"original msg"});
  EXPECT_NE(f.out->str().find("msg=changed hooked=true"), std::string::npos);
  // A discarding output still runs hooks but never formats.
  auto counting = std::make_shared<CountingFormatter>();
  f.logger->SetFormatter(counting);
  f.logger->SetOutputDiscard();
  f.logger->AsEntry().Infof("again");
  EXPECT_EQ(counting->calls, 0);
  EXPECT_EQ(hook->seen.size(), 2u);
}

// Keeps each Write call separately, so a test can tell one batched write from one write per line.
struct CountingWriter : Writer {
  std::vector<std::string> writes;
  Result<std::size_t> Write(std::string_view data) override {
    writes.emplace_back(data);
    return data.size();
  }
};

// Lines logged together read as one Log call each; without a hook that
// wants them they are written at once, and a hook sees each line in order.
TEST(LogLines, OneWriteOrOneEntryALine) {
  Fixture f;
  auto out = std::make_shared<CountingWriter>();
  f.logger->SetOutput(out);
  const std::vector<std::string_view> lines{"one", "two words", "three"};
  f.logger->WithField("k", "v").LogLines(Level::Info, lines);
  f.logger->WithField("k", "v").LogLines(Level::Debug, lines);  // below the level
  // The debug call is below the level and writes nothing; the info call, with no hooks, wrote all
  // three lines in one call.
  ASSERT_EQ(out->writes.size(), 1u);
  // The expected block is three separate Format results joined, one entry per message with the
  // same field and time, so the batch must equal them byte for byte.
  std::string want;
  for (auto l : lines) {
    Entry e = f.logger->WithField("k", "v");
    e.time = system_clock::time_point(seconds(1714559405));
    e.message = l;
    want += f.text->Format(e);
  }
  EXPECT_EQ(out->writes[0], want);

  auto hook = std::make_shared<RecordingHook>();
  // Once a hook wants info, LogLines logs one entry per message: the hook sees each original text
  // in order, and the writer gets three more writes, 1 + 3 = 4.
  f.logger->AddHook(hook);
  f.logger->AsEntry().LogLines(Level::Info, lines);
  EXPECT_EQ(hook->seen, (std::vector<std::string>{"one", "two words", "three"}));
  EXPECT_EQ(out->writes.size(), 4u);
}

TEST(JSONFormatter, Fields) {
  Fixture f;
  auto j = std::make_shared<JSONFormatter>();
  j->ZoneOffset = minutes(0);
  f.logger->SetFormatter(j);
  f.logger->WithField("n", 2).WithField("list", std::vector<std::string>{"a"}).Infof("m");
  // Fields come first in key order, then level, msg and time; a zero offset prints Z.
  EXPECT_EQ(f.out->str(), R"({"list":["a"],"n":2,"level":"info","msg":"m","time":"2024-05-01T10:30:05Z"})"
                          "\n");
}

TEST(JSONFormatter, RecordsKeepTheirFieldOrder) {
  Fixture f;
  auto j = std::make_shared<JSONFormatter>();
  j->DisableTimestamp = true;
  f.logger->SetFormatter(j);
  Value rec(Value::Record{"T", {{"Zeta", "z", 1}, {"Outputs", "", Value::Object{{"b", 2}, {"a", 1}}}}});
  f.logger->WithField("r", rec).WithField("m", std::map<std::string, int>{{"b", 2}, {"a", 1}}).Infof("m");
  // The record keeps its declared field order (Zeta before Outputs) and uses "z" where a name is
  // given. Maps and objects are written in key order.
  EXPECT_EQ(f.out->str(), R"({"m":{"a":1,"b":2},"r":{"z":1,"Outputs":{"a":1,"b":2}},"level":"info","msg":"m"})"
                          "\n");
}

TEST(BareFunctionName, Forms) {
  EXPECT_EQ(BareFunctionName("void vellicor::cmd::runDaemon(int)"), "runDaemon");
  EXPECT_EQ(BareFunctionName("int main()"), "main");
  // Return type, namespaces and parameters are dropped, and a lambda reports its enclosing
  // function.
  EXPECT_EQ(BareFunctionName("vellicor::X::Run(const Context&)::<lambda()>"), "Run");
}

// The first few warnings of a minute are said in full, the others counted;
// the count is said once the minute is over, and when the throttle ends.
TEST(Throttled, SaysAFewInFullAndCountsTheRest) {
  std::vector<std::string> said;
  {
    Throttled t([&](const std::string& line) { said.push_back(line); }, "refusals", 2, milliseconds(200));
    for (int i = 0; i < 5; ++i) t.Say("refused " + std::to_string(i));
    // With two in full per window, five calls say two lines and count three; a Flush inside the
    // window says nothing.
    t.Flush();  // the window is not over
    EXPECT_EQ(said, (std::vector<std::string>{"refused 0", "refused 1"}));
    std::this_thread::sleep_for(milliseconds(250));
    t.Flush();
    ASSERT_EQ(said.size(), 3u);
    EXPECT_TRUE(said[2].starts_with("3 more refusals in the last ")) << said[2];
    // The rolled window starts fresh: 5 and 6 are said in full and 7 is counted, then the
    // destructor forces the summary of 1.
    for (int i = 5; i < 8; ++i) t.Say("refused " + std::to_string(i));
  }
  ASSERT_EQ(said.size(), 6u);
  EXPECT_EQ(said[3], "refused 5");
  EXPECT_EQ(said[4], "refused 6");
  EXPECT_TRUE(said[5].starts_with("1 more refusals in the last ")) << said[5];
}

}  // namespace
}  // namespace vellicor::support::log
