/*
 * Tests that GetToken chooses between its two secrets, and that New picks the event payload in
 * order: EventJSON, then the EventPath file, then encoded Inputs, then "{}". They also check the
 * error messages for unreadable event files, that configure recomputes the payload on each call,
 * and that caller keeps results written from many threads.
 */
#include "engine/pkg/runner/runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/fixtures/temp_dir.h"

namespace vellicor::runner {
namespace {

TEST(ConfigTest, GetToken) {
  struct Case {
    StringMap secrets;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"GITHUB_TOKEN", "x"}}, "x"},
      {{{"GITHUB_TOKEN", "x"}, {"TUVEL_TOKEN", ""}}, "x"},
      {{{"GITHUB_TOKEN", "x"}, {"TUVEL_TOKEN", "y"}}, "y"},
      {{{"TUVEL_TOKEN", "y"}}, "y"},
  };
  // Each case starts from a fresh Config, so no secret carries over from one case to the next.
  for (const auto& c : cases) {
    Config config;
    config.Secrets = c.secrets;
    EXPECT_EQ(config.GetToken(), c.want);
  }
}

// Builds through New and downcasts to read eventJSON; a failure is reported and gives "".
std::string eventOf(Config config) {
  auto r = New(std::make_shared<const Config>(std::move(config)));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  if (!r) return {};
  return std::dynamic_pointer_cast<runnerImpl>(*r)->eventJSON;
}

TEST(NewTest, EventPayload) {
  testfixtures::TempDir dir("runner-event");
  std::string file = dir.Write("event.json", "{\"action\": \"opened\"}\n").string();

  Config nothing;
  EXPECT_EQ(eventOf(nothing), "{}");

  Config text;
  text.EventJSON = "not even json";
  text.EventPath = (dir / "missing.json").string();
  // EventJSON wins although it is not JSON and EventPath names a missing file.
  EXPECT_EQ(eventOf(text), "not even json");

  Config path;
  path.EventPath = file;
  path.Inputs = {{"ignored", "1"}};
  // The file is kept byte for byte, trailing newline included, and the Inputs are ignored.
  EXPECT_EQ(eventOf(path), "{\"action\": \"opened\"}\n");

  Config inputs;
  inputs.Inputs = {{"b", "2"}, {"a", "1"}, {"html", "<a href=\"x&y\">"}};
  // Keys come out sorted and <, > and & are escaped, while the quotes are escaped by the JSON
  // encoding itself.
  EXPECT_EQ(eventOf(inputs), R"({"inputs":{"a":"1","b":"2","html":"\u003ca href=\"x\u0026y\"\u003e"}})");
}

TEST(NewTest, UnreadableEventFileFails) {
  Config config;
  config.EventPath = "/nonexistent/dir/event.json";
  auto r = New(std::make_shared<const Config>(config));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open /nonexistent/dir/event.json: no such file or directory");

  // A directory opens but cannot be read, so the error comes from the read, not the open.
  config.EventPath = std::filesystem::temp_directory_path().string();  // a directory
  r = New(std::make_shared<const Config>(config));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "read " + config.EventPath + ": is a directory");
}

TEST(NewTest, ConfigureRecomputesTheEvent) {
  auto engine = std::make_shared<runnerImpl>();
  auto config = std::make_shared<Config>();
  config->EventJSON = "{\"a\":1}";
  engine->config = config;
  engine->eventJSON = "old";
  ASSERT_TRUE(engine->configure().has_value());
  EXPECT_EQ(engine->eventJSON, "{\"a\":1}");
  config->EventJSON.clear();
  // After EventJSON is cleared and no other source is set, the payload falls back to "{}" instead
  // of keeping "{\"a\":1}".
  ASSERT_TRUE(engine->configure().has_value());
  EXPECT_EQ(engine->eventJSON, "{}");
}

TEST(CallerTest, ResultsRecordedFromManyThreads) {
  caller c;
  std::vector<std::thread> threads;
  // Eight threads each write their own job name 100 times, the last write being "success", so
  // exactly 8 entries all ending in "success" show that no write was lost.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&c, i] {
      for (int j = 0; j < 100; ++j)
        c.setReusedWorkflowJobResult("job" + std::to_string(i), j < 99 ? "pending" : "success");
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(c.reusedWorkflowJobResults.size(), 8u);
  for (const auto& [name, result] : c.reusedWorkflowJobResults) EXPECT_EQ(result, "success") << name;
}

}  // namespace
}  // namespace vellicor::runner
