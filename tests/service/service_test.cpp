// The runner service end to end: the built binary registers with, declares
// to and takes tasks from a fake instance on the reference Connect server,
// and the tests read what reached the instance.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/exec_testing.h"
#include "tests/fixtures/git_server.h"
#include "tests/fixtures/mounts.h"
#include "tests/fixtures/processes.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/service/service_testing.h"

namespace vellicor::servicetest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A job that the engine ends at once: its step fails to start or the
// engine is missing a part; either way the task ends with a failure.
constexpr const char* kFailingJob =
    "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: exit 3\n";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { instance = std::make_unique<Instance>(); }
  void TearDown() override {
    daemon.reset();
    instance.reset();
  }

  // The runner section: runnerExtra's keys, then the defaults it does not set.
  void writeConfig(const std::string& runnerExtra = "", const std::string& more = "",
                   const std::string& cache = "  enabled: false\n") {
    std::string runner = runnerExtra;
    for (const char* line :
         {"  file: .runner\n", "  fetch_interval: 200ms\n", "  fetch_timeout: 2s\n", "  shutdown_timeout: 3s\n"}) {
      std::string key(line, std::string_view(line).find(':') + 1);
      if (runner.find(key) == std::string::npos) runner += line;
    }
    std::ofstream(dir / "config.yaml") << "log:\n  level: info\nrunner:\n" << runner << "cache:\n" << cache << more;
  }
  void writeRegistration(bool ephemeral = false, const std::string& labels = R"(["ubuntu-latest:host"])") {
    std::ofstream(dir / ".runner") << json{
        {"id", 42},
        {"uuid", "runner-uuid-42"},
        {"name", "r1"},
        {"token", "runner-token-42"},
        {"address", instance->URL()},
        {"labels", json::parse(labels)},
        {"ephemeral", ephemeral}}.dump();
    fs::permissions(dir / ".runner", fs::perms::owner_read | fs::perms::owner_write);
  }
  void startDaemon(std::vector<std::string> extra = {}, std::vector<std::string> env = {},
                   const fs::path& binary = RunnerBinary()) {
    std::vector<std::string> args{binary.string(), "-c", "config.yaml", "daemon"};
    for (auto& a : extra) args.push_back(a);
    daemon = std::make_unique<Child>(args, dir, dir / "daemon.log", std::move(env));
  }
  int runCommand(std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), RunnerBinary().string());
    Child c(args, dir, dir / "command.log");
    int status = c.Wait(60s);
    if (output) *output = c.Output();
    return status;
  }
  json logOf(int64_t id) {
    auto s = instance->State();
    return s["logs"].value(std::to_string(id), json::object());
  }
  bool finished(int64_t id) { return TaskFinished(*instance, id); }

  testfixtures::TempDir tmp{"service"};  // outlives the daemon and the instance
  fs::path dir = tmp.path();
  std::unique_ptr<Instance> instance;
  std::unique_ptr<Child> daemon;
};

TEST_F(ServiceTest, RegisterWithFlagsSavesTheInstanceAnswer) {
  writeConfig();
  std::string out;
  ASSERT_EQ(
      runCommand({"-c", "config.yaml", "register", "--no-interactive", "--endpoint-url", instance->URL(), "--token",
                  "registration-token", "--name", "r1", "--labels", " ubuntu-latest:host, linux:host "},
                 &out),
      0)
      << out;
  EXPECT_NE(out.find("Runner registered successfully."), std::string::npos) << out;
  auto reg = json::parse(std::ifstream(dir / ".runner"));
  EXPECT_EQ(reg["name"], "r1-at-instance");
  EXPECT_EQ(reg["token"], "runner-token-42");
  EXPECT_EQ(reg["uuid"], "runner-uuid-42");
  EXPECT_EQ(reg["labels"], json::parse(R"(["ubuntu-latest:host", " linux:host"])"));
  auto sent = instance->State()["registrations"].at(0);
  EXPECT_EQ(sent["labels"], json::parse(R"(["ubuntu-latest", " linux"])"));
  EXPECT_EQ(sent["agentLabels"], sent["labels"]);
  // Neither the file nor the log holds the registration token.
  std::ifstream in(dir / ".runner");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("registration-token"), std::string::npos);
  EXPECT_EQ(out.find("registration-token"), std::string::npos) << out;
}

TEST_F(ServiceTest, RegisterFailuresTable) {
  writeConfig();
  struct Case {
    std::vector<std::string> flags;
    std::string words;
  } cases[] = {
      {{"--endpoint-url", instance->URL(), "--name", "r"}, "token is empty"},
      {{"--token", "t", "--name", "r"}, "instance address is empty"},
      {{"--endpoint-url", instance->URL(), "--token", "t", "--labels", "a:podman"}, "unsupported schema: podman"},
      {{"--endpoint-url", instance->URL(), "--token", "wrong-token", "--name", "r"},
       "poller: cannot register new runner"},
      // Refused at once, not pinged for ever.
      {{"--endpoint-url", instance->URL().substr(std::string("http://").size()), "--token", "t", "--name", "r"},
       "give it with http:// or https://, for example https://vellicor.example.com/"},
      {{"--endpoint-url", "ftp://127.0.0.1/", "--token", "t", "--name", "r"}, "give it with http:// or https://"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-c", "config.yaml", "register", "--no-interactive"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::string out;
    EXPECT_EQ(runCommand(args, &out), 1) << out;
    EXPECT_NE(out.find(c.words), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir / ".runner"));
  }
}

// Reads the pseudo-terminal until the text holds needle.
bool readUntil(int fd, std::string& seen, const std::string& needle, std::chrono::seconds timeout) {
  return Eventually(
      [&] {
        char buf[4096];
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{0, 20000};
        if (::select(fd + 1, &set, nullptr, nullptr, &tv) > 0) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
        }
        return seen.find(needle) != std::string::npos;
      },
      timeout);
}

TEST_F(ServiceTest, RegisterDialogueOnATerminalHidesTheToken) {
  writeConfig();
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(99);
    std::string bin = RunnerBinary().string();
    ::execl(bin.c_str(), bin.c_str(), "-c", "config.yaml", "register", static_cast<char*>(nullptr));
    ::_exit(98);
  }
  std::string seen;
  auto answer = [&](const std::string& prompt, const std::string& line) {
    ASSERT_TRUE(readUntil(master, seen, prompt, 30s)) << seen;
    ASSERT_EQ(::write(master, (line + "\n").data(), line.size() + 1), static_cast<ssize_t>(line.size() + 1));
  };
  answer("Enter the Vellicor instance URL", "127.0.0.1:1");
  answer("give it with http:// or https://", instance->URL());
  answer("Enter the runner token:", "registration-token");
  answer("Enter the runner name", "");
  answer("Enter the runner labels", "a:docker,b:podman");
  answer("Invalid labels, please input again", "");
  ASSERT_TRUE(readUntil(master, seen, "Runner registered successfully.", 30s)) << seen;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_EQ(seen.find("registration-token"), std::string::npos) << "the token was echoed: " << seen;
  auto reg = json::parse(std::ifstream(dir / ".runner"));
  EXPECT_EQ(reg["labels"], json::parse(R"(["vellicor-runner"])"));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(instance->State()["registrations"].at(0)["name"], host);
}

TEST_F(ServiceTest, RegisterDialogueEndsOnTerminationSignal) {
  writeConfig();
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(99);
    std::string bin = RunnerBinary().string();
    ::execl(bin.c_str(), bin.c_str(), "-c", "config.yaml", "register", static_cast<char*>(nullptr));
    ::_exit(98);
  }
  std::string seen;
  ASSERT_TRUE(readUntil(master, seen, "Enter the Vellicor instance URL", 30s)) << seen;
  ::kill(pid, SIGTERM);
  bool ended = Eventually(
      [&] {
        int st;
        return ::waitpid(pid, &st, WNOHANG) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
      },
      10s);
  ::close(master);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(fs::exists(dir / ".runner"));
}

TEST_F(ServiceTest, DaemonDeclaresAndSendsTheTasksVersion) {
  writeConfig();
  writeRegistration();
  instance->Config({{"tasksVersion", 5}});
  startDaemon();
  ASSERT_TRUE(Eventually([&] { return instance->State()["fetches"].size() >= 3; }, 20s)) << daemon->Output();
  auto s = instance->State();
  ASSERT_EQ(s["declares"].size(), 1u);
  EXPECT_EQ(s["declares"][0]["labels"], json::parse(R"(["ubuntu-latest"])"));
  EXPECT_EQ(s["declares"][0]["uuid"], "runner-uuid-42");
  EXPECT_EQ(s["declares"][0]["token"], "runner-token-42");
  EXPECT_EQ(s["fetches"][0]["tasksVersion"], 0);
  EXPECT_EQ(s["fetches"][1]["tasksVersion"], 5);
  // A task arriving with the version drops the number to 0.
  instance->Queue(Task(1, kFailingJob));
  ASSERT_TRUE(Eventually([&] { return finished(1); }, 30s)) << daemon->Output();
  const std::size_t atTask = instance->State()["fetches"].size();
  ASSERT_TRUE(Eventually([&] { return instance->State()["fetches"].size() > atTask + 1; }, 20s));
  auto fetches = instance->State()["fetches"];
  // After the task a fetch sends 0, and a later one the version again
  // (while the task ran, other fetches may have come between).
  std::size_t zero = 0;
  for (std::size_t i = 1; i < fetches.size() && zero == 0; ++i) {
    if (fetches[i]["tasksVersion"] == 0) zero = i;
  }
  ASSERT_GT(zero, 0u) << fetches.dump();
  ASSERT_GT(fetches.size(), zero + 1) << fetches.dump();
  EXPECT_EQ(fetches[zero + 1]["tasksVersion"], 5) << fetches.dump();
  (void)atTask;
  // One fetch per fetch_interval across the daemon, on average: single
  // gaps as the instance sees them move with the load of the machine.
  const int64_t span = fetches.back()["at"].get<int64_t>() - fetches.front()["at"].get<int64_t>();
  EXPECT_GE(span, static_cast<int64_t>(fetches.size() - 1) * 150 * 3 / 4) << fetches.dump();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(10s), 0) << daemon->Output();
}

TEST_F(ServiceTest, TaskRowsAndStatesReachTheInstanceMasked) {
  writeConfig();
  writeRegistration();
  instance->Config({{"ackLimit", 4}});  // every call acknowledges four rows: the rest is sent again
  startDaemon({"--once"});
  instance->Queue(Task(3, kFailingJob, {{"job", "build-with-s3cr3t-value"}, {"event_name", "push"}},
                       {{"MY_SECRET", "s3cr3t-value"}}));
  EXPECT_EQ(daemon->Wait(60s), 0) << daemon->Output();
  ASSERT_TRUE(finished(3)) << instance->State().dump(2);
  auto log = logOf(3);
  auto rows = log["rows"];
  ASSERT_GE(rows.size(), 2u);
  const std::string first = rows[0];
  EXPECT_TRUE(first.starts_with("r1(version:")) << first;
  EXPECT_TRUE(first.ends_with(") received task 3 of job build-with-***, be triggered by event: push")) << first;
  for (const auto& r : rows) EXPECT_EQ(r.get<std::string>().find("s3cr3t-value"), std::string::npos) << r;
  EXPECT_EQ(daemon->Output().find("s3cr3t-value"), std::string::npos) << daemon->Output();
  // Partly acknowledged rows came again, in order and without gaps.
  int64_t next = 0;
  for (const auto& req : log["requests"]) {
    EXPECT_LE(req["index"].get<int64_t>(), next);
    next = std::max<int64_t>(next, req["index"].get<int64_t>() + std::min<int64_t>(req["count"].get<int64_t>(), 4));
  }
  EXPECT_GT(log["requests"].size(), rows.size() / 4);
  auto states = instance->State()["states"]["3"];
  EXPECT_EQ(states.back()["result"], "RESULT_FAILURE");
  EXPECT_TRUE(states.back().contains("stoppedAt"));
}

// The task's rows hide every secret of a long line cut where a longer
// secret may begin, and never hold the value of an add-mask line too long
// to read whole, which still hides its value as far as it was read.
TEST_F(ServiceTest, RowsOfLongLinesShowNoSecret) {
  writeConfig();
  writeRegistration();
  startDaemon({"--once"});
  // The mask of the over-long line: its first 4 MiB, less the command.
  const std::size_t masked = (4 << 20) - std::string("::add-mask::").size() - std::string("OVERLONG-").size();
  instance->Queue(Task(5,
                       "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n"
                       "      - name: one\n        env: {LONG: '${{ secrets.LONG }}'}\n        run: |\n"
                       "          head -c 1048580 /dev/zero | tr '\\0' a; sleep 0.5; echo \"${LONG#aaaa}\"\n"
                       "      - name: two\n        run: |\n"
                       "          printf '::add-mask::OVERLONG-'; head -c 5242880 /dev/zero | tr '\\0' o; echo\n"
                       "          printf 'OVERLONG-'; head -c " +
                           std::to_string(masked) +
                           " /dev/zero | tr '\\0' o; echo\n"
                           "      - run: echo after\n",
                       json::object(), {{"SHORT", "aaaa"}, {"LONG", "aaaaSECRETTAIL-Zq7"}}));
  EXPECT_EQ(daemon->Wait(60s), 0) << daemon->Output();
  ASSERT_TRUE(finished(5)) << instance->State()["states"].dump(2);
  const json log = logOf(5);
  std::vector<std::string> rows;
  for (const auto& r : log["rows"]) rows.push_back(r.get<std::string>());
  auto has = [&](const std::string& row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); };
  EXPECT_TRUE(has("after")) << log.dump().substr(0, 3000);
  EXPECT_TRUE(has("The add-mask command's line is longer than 4 MiB: its value is masked as far as it was read "
                  "(4 MiB), and the rest of the line is dropped"));
  for (const auto& row : rows) {
    for (const char* part : {"SECRETTAIL", "Zq7", "OVERLONG", "ooooo"})
      EXPECT_EQ(row.find(part), std::string::npos) << part << " in " << row.substr(0, 200);
  }
  EXPECT_EQ(instance->State()["states"]["5"].back()["result"], "RESULT_SUCCESS");
}

// What the task's run hides, its rows and the daemon's own log alike (the
// daemon at debug level prints the job's lines): the task's tokens and
// secrets, and every value of an add-mask line whatever bytes it holds.
TEST_F(ServiceTest, NoLineOfATaskShowsItsTokensSecretsOrMasks) {
  writeConfig();
  {
    std::string text = e2etest::slurp(dir / "config.yaml");
    text.replace(text.find("level: info"), 11, "level: debug");
    std::ofstream(dir / "config.yaml") << text;
  }
  writeRegistration();
  startDaemon({"--once"});
  const std::string payload = "on: push\njobs:\n" + e2etest::addMaskValuesJob("ubuntu-latest") +
                              "      - run: |\n"
                              "          echo \"runtime $ACTIONS_RUNTIME_TOKEN\"\n"
                              "          echo \"token ${{ github.token }} secret ${{ secrets.MINE }}\"\n";
  instance->Queue(Task(8, payload,
                       {{"token", "ctx-token-Hq3"}, {"tuvel_runtime_token", "rt-token-Wz8"}, {"event_name", "push"}},
                       {{"MINE", "mine-secret-Kp4"}}));
  EXPECT_EQ(daemon->Wait(60s), 0) << daemon->Output();
  ASSERT_TRUE(finished(8)) << instance->State().dump(2);
  const json log = logOf(8);
  std::vector<std::string> rows;
  for (const auto& r : log["rows"]) rows.push_back(r.get<std::string>());
  auto has = [&](const std::string& row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); };
  for (const char* row : {"a *** b", "c *** d", "e *** f ***", "runtime ***", "token *** secret ***"})
    EXPECT_TRUE(has(row)) << row << "\n" << log.dump(1).substr(0, 3000);
  const std::string output = daemon->Output();
  EXPECT_TRUE(e2etest::contains(output, "| runtime ***")) << output;
  std::vector<std::string> hidden = e2etest::kAddMaskValues;
  for (const char* v : {"ctx-token-Hq3", "rt-token-Wz8", "mine-secret-Kp4"}) hidden.push_back(v);
  for (const auto& value : hidden) {
    EXPECT_FALSE(e2etest::contains(output, value)) << value << "\n" << output;
    for (const auto& row : rows) EXPECT_FALSE(e2etest::contains(row, value)) << value << " in " << row;
  }
  EXPECT_EQ(instance->State()["states"]["8"].back()["result"], "RESULT_SUCCESS");
}

// A step whose run (its name) reads an earlier step's output logs no
// error at the job's start or after it: the task's log holds none, and
// the step's rows and result stay with the step.
TEST_F(ServiceTest, StepNamesReadingEarlierOutputsInTheTaskLog) {
  writeConfig();
  writeRegistration();
  startDaemon({"--once"});
  instance->Queue(Task(4, "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n"
                          "      - id: a\n        run: echo 'v={\"x\":\"hi\"}' >> \"$GITHUB_OUTPUT\"\n"
                          "      - run: echo got ${{ fromJSON(steps.a.outputs.v).x }}\n"));
  EXPECT_EQ(daemon->Wait(60s), 0) << daemon->Output();
  ASSERT_TRUE(finished(4)) << instance->State().dump(2);
  auto rows = logOf(4)["rows"];
  EXPECT_EQ(rows.dump().find("Unable to interpolate"), std::string::npos) << rows.dump();
  auto state = instance->State()["states"]["4"].back();
  EXPECT_EQ(state["result"], "RESULT_SUCCESS") << state.dump();
  ASSERT_EQ(state["steps"].size(), 2u) << state.dump();
  const auto& step = state["steps"][1];
  EXPECT_EQ(step["result"], "RESULT_SUCCESS") << step.dump();
  std::vector<std::string> lines;
  const int64_t from = std::stoll(step.value("logIndex", std::string("0")));
  const int64_t count = std::stoll(step.value("logLength", std::string("0")));
  for (int64_t i = from; i < from + count && i < static_cast<int64_t>(rows.size()); ++i) lines.push_back(rows[i]);
  EXPECT_EQ(lines, (std::vector<std::string>{"got hi"})) << rows.dump();
}

// A step drops downloads from the daemon's own cache server: the daemon
// lives on and reports the task to its end.
TEST_F(ServiceTest, AbandonedCacheDownloadsEndNothing) {
  writeConfig("", "", "  enabled: true\n  dir: " + (dir / "cache").string() + "\n  host: 127.0.0.1\n");
  writeRegistration();
  startDaemon({"--once"});
  const std::string script = std::string(VELLICOR_SOURCE_DIR) + "/tests/fixtures/abandon_download.js";
  instance->Queue(
      Task(6, "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: node " + script + " 3\n",
           {{"tuvel_runtime_token", "runtime-token-of-task-6"}}));
  EXPECT_EQ(daemon->Wait(120s), 0) << daemon->Output();
  ASSERT_TRUE(finished(6)) << instance->State().dump(2);
  auto rows = logOf(6)["rows"];
  EXPECT_NE(rows.dump().find("abandoned 3 downloads, then: hit"), std::string::npos) << rows.dump();
  EXPECT_EQ(instance->State()["states"]["6"].back()["result"], "RESULT_SUCCESS");
}

TEST_F(ServiceTest, BadWorkflowsEndTheTaskWithTheirError) {
  writeConfig("  capacity: 2\n");
  writeRegistration();
  startDaemon();
  instance->Queue(Task(11, "on: push\njobs:\n  build:\n    runs-on: x\n    steps: [{run: a}]\n  test:\n    runs-on: "
                           "x\n    steps: [{run: b}]\n"));
  instance->Queue(Task(12, "on: push\n"));
  ASSERT_TRUE(Eventually([&] { return finished(11) && finished(12); }, 30s)) << daemon->Output();
  auto last = [&](int64_t id) { return logOf(id)["rows"].back().get<std::string>(); };
  EXPECT_TRUE(last(11) == "multiple jobs found: [build test]" || last(11) == "multiple jobs found: [test build]")
      << last(11);
  EXPECT_EQ(last(12), "multiple jobs found: []");
  daemon->Signal(SIGINT);
  EXPECT_EQ(daemon->Wait(10s), 0);
}

// Tasks the daemon cannot run and an instance that breaks off its answers:
// the daemon reports what it can, goes on polling and neither hangs nor
// exits.
TEST_F(ServiceTest, MalformedTasksAndBrokenAnswers) {
  // Long enough for the 17 MiB answer below on a loaded machine (under a
  // second when idle, over 5 s beside the whole suite at once): a fetch
  // that times out loses the task it was bringing.
  writeConfig("  fetch_timeout: 20s\n");
  writeRegistration();
  // Each call of the reporter is bounded by a tenth of its own time.
  startDaemon({}, {"VELLICOR_TEST_REPORT_SCALE=0.1"}, TestRunnerBinary());
  struct Case {
    std::string name;
    json task;          // queued as is
    json settings;      // the instance's behaviour meanwhile
    std::string words;  // in the task's last row; empty: the job ran
  };
  auto task = [](int64_t id, const std::string& payload, json extra = json::object()) {
    json t = Task(id, payload);
    t.update(extra);
    return t;
  };
  const std::vector<Case> cases = {
      {"not YAML", task(51, "on: push\njobs: [build\n"), {}, "yaml"},
      {"no job", task(52, "on: push\njobs: {}\n"), {}, "multiple jobs found: []"},
      {"unknown task field", task(54, kFailingJob, {{"unknownField", true}}), {}, ""},
      {"payload over the bound", task(55, kFailingJob, {{"padPayloadBytes", 17 << 20}}), {}, "workflow payload of"},
      {"fetch cut off", task(56, kFailingJob), {{"midAnswer", {{"FetchTask", {{"mode", "drop"}, {"count", 1}}}}}}, ""},
      {"fetch stalled", task(57, kFailingJob), {{"midAnswer", {{"FetchTask", {{"mode", "stall"}, {"count", 1}}}}}}, ""},
      {"log cut off", task(58, kFailingJob), {{"midAnswer", {{"UpdateLog", {{"mode", "drop"}, {"count", 2}}}}}}, ""},
      {"state stalled",
       task(59, kFailingJob),
       {{"midAnswer", {{"UpdateTask", {{"mode", "stall"}, {"count", 2}}}}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.settings.is_null()) instance->Config(c.settings);
    instance->Queue(c.task);
    const int64_t id = std::stoll(c.task["id"].get<std::string>());
    ASSERT_TRUE(Eventually([&] { return finished(id); }, 60s)) << daemon->Output() << instance->State().dump();
    ASSERT_TRUE(daemon->Running()) << daemon->Output();
    auto rows = logOf(id)["rows"];
    auto state = instance->State()["states"][std::to_string(id)].back();
    if (!c.words.empty()) {
      EXPECT_EQ(state["result"], "RESULT_FAILURE") << state.dump();
      EXPECT_NE(rows.back().get<std::string>().find(c.words), std::string::npos) << rows.dump();
    } else {
      // The job ran: its first step began.
      EXPECT_NE(rows.dump().find("exit 3"), std::string::npos) << rows.dump();
    }
  }
  EXPECT_GE(instance->State()["midAnswers"].get<int>(), 6);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0) << daemon->Output();
}

// The peak resident memory of a process, in KiB.
long peakKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Answers too large to read, a gzip bomb that would unpack to 256 MiB and
// a plain 65 MiB one, fail their fetch with a clear error while the
// daemon's memory stays near the 64 MiB bound, and the next fetch brings
// the task.
TEST_F(ServiceTest, AnswersTooLargeToReadFailOnlyTheirCall) {
  writeConfig("  fetch_timeout: 20s\n");
  writeRegistration();
  instance->Config({{"midAnswer", {{"FetchTask", {{"mode", "bomb"}, {"count", 1}}}}}});
  startDaemon();
  ASSERT_TRUE(Eventually([&] { return instance->State()["midAnswers"].get<int>() >= 1; }, 60s)) << daemon->Output();
  instance->Config({{"midAnswer", {{"FetchTask", {{"mode", "oversized"}, {"count", 1}}}}}});
  ASSERT_TRUE(Eventually([&] { return instance->State()["midAnswers"].get<int>() >= 2; }, 60s)) << daemon->Output();
  instance->Queue(Task(71, kFailingJob));
  ASSERT_TRUE(Eventually([&] { return finished(71); }, 60s)) << daemon->Output();
  ASSERT_TRUE(daemon->Running()) << daemon->Output();
  const std::string out = daemon->Output();
  const std::string words = "the answer is larger than the limit of 67108864 bytes";
  const auto first = out.find(words);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(words, first + 1), std::string::npos) << out;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory and shadow of their own, so a peak
  // under them says nothing of the bound.
  EXPECT_LT(peakKB(daemon->Pid()), 200L << 10);
#endif
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0) << daemon->Output();
}

// The instance is down for 12 s as the job ends: the final report's
// attempts, with their growing waits (the default schedule), outlast it.
TEST_F(ServiceTest, FinalReportOutlastsAShortOutage) {
  writeConfig();
  writeRegistration();
  instance->Config({{"failFinalForMs", 12000}});
  startDaemon();
  instance->Queue(Task(61, kFailingJob));
  ASSERT_TRUE(Eventually([&] { return finished(61); }, 60s)) << daemon->Output();
  auto s = instance->State();
  EXPECT_GE(s["finalFailures"].get<int>(), 7) << s.dump();
  EXPECT_EQ(s["states"]["61"].back()["result"], "RESULT_FAILURE");
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(10s), 0) << daemon->Output();
}

// During the shutdown the final report of a job cut short has at most the
// shutdown time-out, so an instance that is down does not hold the exit.
TEST_F(ServiceTest, FinalReportDuringShutdownIsBounded) {
  writeConfig("  shutdown_timeout: 1s\n");
  writeRegistration();
  startDaemon();
  instance->Queue(Task(62, "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: " +
                               std::string(kEchoStarted) + "; sleep 600\n"));
  ASSERT_TRUE(Eventually([&] { return logOf(62).dump().find("started") != std::string::npos; }, 60s))
      << daemon->Output();
  instance->Config({{"failFinalForMs", 600000}});
  const auto start = std::chrono::steady_clock::now();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(30s), 0) << daemon->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_GE(instance->State()["finalFailures"].get<int>(), 1);
}

// A SIGTERM while a job runs cuts it short, and the daemon warns of it; a
// SIGTERM while only a finished job's final report is being retried (the
// instance refuses it) cuts nothing short: the report still ends within
// the shutdown time-out, and nothing is warned of. A hang-up (the
// terminal the daemon runs in closes) and a quit (Ctrl+\) shut it down as
// SIGTERM does.
TEST_F(ServiceTest, ShutdownWarnsOnlyOfAJobCutShort) {
  struct Case {
    std::string name;
    std::string workflow;
    bool cut;
    int signal = SIGTERM;
  };
  const std::string running =
      "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: " + std::string(kEchoStarted) +
      "; sleep 600\n";
  const std::vector<Case> cases = {
      {"final report retried", kFailingJob, false},
      {"job running", running, true},
      {"job running, hang-up", running, true, SIGHUP},
      {"job running, quit", running, true, SIGQUIT},
  };
  const std::string warning = "runner: declared-runner cancelled in progress jobs during shutdown";
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    instance = std::make_unique<Instance>();
    writeConfig("  shutdown_timeout: 1s\n");
    writeRegistration();
    instance->Config({{"failFinalForMs", 600000}});
    startDaemon();
    const int64_t id = 63 + static_cast<int64_t>(i);
    instance->Queue(Task(id, c.workflow));
    ASSERT_TRUE(Eventually(
        [&] {
          if (c.cut) return logOf(id).dump().find("started") != std::string::npos;
          return instance->State()["finalFailures"].get<int>() >= 2;
        },
        60s))
        << daemon->Output();
    const int failuresBefore = instance->State()["finalFailures"].get<int>();
    const auto start = std::chrono::steady_clock::now();
    daemon->Signal(c.signal);
    EXPECT_EQ(daemon->Wait(30s), 0) << daemon->Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    const std::string out = daemon->Output();
    EXPECT_NE(out.find("runner: declared-runner shutdown initiated"), std::string::npos) << out;
    EXPECT_EQ(out.find(warning) != std::string::npos, c.cut) << out;
    // The final report was still being retried during the shutdown.
    if (!c.cut) {
      EXPECT_GT(instance->State()["finalFailures"].get<int>(), failuresBefore);
    }
    daemon.reset();
  }
}

// UpdateLog answers 500 for far longer than the final report's attempts
// while UpdateTask answers: the task's result still reaches the instance,
// which then ends the task, and the daemon's log says that the log is
// incomplete.
TEST_F(ServiceTest, TheFinalStateArrivesWhenUpdateLogKeepsFailing) {
  writeConfig();
  writeRegistration();
  instance->Config({{"fail", {{"UpdateLog", {{"code", "Internal"}, {"count", 1000000}}}}}});
  startDaemon({}, {"VELLICOR_TEST_REPORT_SCALE=0.1"}, TestRunnerBinary());
  instance->Queue(
      Task(66, "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: echo hi\n"));
  ASSERT_TRUE(Eventually(
      [&] {
        auto states = instance->State()["states"].value("66", json::array());
        return !states.empty() && states.back().value("result", "RESULT_UNSPECIFIED") != "RESULT_UNSPECIFIED";
      },
      120s))
      << daemon->Output();
  auto s = instance->State();
  EXPECT_EQ(s["states"]["66"].back()["result"], "RESULT_SUCCESS");
  EXPECT_EQ(s["running"], 0);
  EXPECT_FALSE(s["logs"].contains("66"));
  EXPECT_TRUE(daemon->WaitForOutput("task 66: its log is incomplete", 10s)) << daemon->Output();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(10s), 0) << daemon->Output();
}

// UpdateTask answers 500 through every attempt of the final report: the
// daemon's log says at warning level which task's final state was given
// up, and why.
TEST_F(ServiceTest, AFinalStateGivenUpIsSaid) {
  writeConfig();
  writeRegistration();
  instance->Config({{"fail", {{"UpdateTask", {{"code", "Internal"}, {"count", 1000000}}}}}});
  startDaemon({}, {"VELLICOR_TEST_REPORT_SCALE=0.01"}, TestRunnerBinary());
  instance->Queue(
      Task(67, "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: echo hi\n"));
  EXPECT_TRUE(daemon->WaitForOutput("task 67: the final report was given up: send the final report:", 120s))
      << daemon->Output();
  const std::string out = daemon->Output();
  const auto at = out.find("task 67: the final report was given up");
  ASSERT_NE(at, std::string::npos);
  const auto lineStart = out.rfind('\n', at);
  const std::string line = out.substr(lineStart == std::string::npos ? 0 : lineStart + 1, at - lineStart);
  EXPECT_NE(line.find("level=warning"), std::string::npos) << out;
  EXPECT_NE(out.find("attempt 1:", at), std::string::npos) << out;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(10s), 0) << daemon->Output();
}

// The bytes in use on the file system at path as the process pid sees it
// (in its own mount namespace).
std::size_t usedBytes(pid_t pid, const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(("/proc/" + std::to_string(pid) + "/root" + path.string()).c_str(), &st) != 0) return 0;
  return static_cast<std::size_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

// The bytes that the sanitizer runtime's own files take at path: the
// thread sanitizer maps a tsan.rodata.<pid> made in $TMPDIR and removes
// its name at once, so the files are found through the mappings of the
// processes (the daemon's and any of its children's), each counted once.
std::size_t sanitizerBytes(const fs::path& path) {
  const std::string prefix = path.string() + "/tsan.";
  std::set<std::string> seen;
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream maps(proc.path() / "maps");
    for (std::string line; std::getline(maps, line);) {
      const auto at = line.find(prefix);
      if (at == std::string::npos) continue;
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode;
      fields >> range >> perms >> offset >> device >> inode;
      if (!seen.insert(device + ":" + inode).second) continue;
      struct stat st {};
      if (::stat((proc.path() / "map_files" / range).c_str(), &st) == 0)
        n += static_cast<std::size_t>(st.st_blocks) * 512;
    }
  }
  return n;
}

std::size_t peakMemoryBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// A job logs far more than the daemon keeps while the instance takes no
// rows. The daemon runs in a mount namespace of its own with small
// file systems (tmpfs), made before it starts: its spool's, and its jobs'
// TMPDIR. Whether the spool's bound or its file system fills first, or no
// place takes a file at all, the job's output waits within the bounds, the
// daemon says why, a row says it was held, the spool takes nothing of the
// jobs' TMPDIR, and every row arrives once and in order. Skipped where no
// mount namespace may be made.
TEST_F(ServiceTest, TheLogWaitsWithinItsBoundsAndArrivesWhole) {
  if (Child({"/usr/bin/unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /mnt"}, dir, dir / "probe.log").Wait(30s) !=
      0) {
    GTEST_SKIP() << "no mount namespace with a tmpfs may be made here";
  }
  struct Case {
    std::string name;
    std::string spoolMount;  // the mount options of the spool's tmpfs
    std::string spoolSize;   // runner.log_spool_size
    std::size_t diskBound;   // what the spool may take of its file system
    std::string said;        // in the daemon's log
    int lines;               // of about 100 bytes
    // diskBound: the registration file alone where the spool is read-only
  };
  const std::vector<Case> cases = {
      {"the spool's bound", "size=16m", "2MiB", (2 << 20) + (64 << 10), "wait in " + (dir / "spool").string(), 100000},
      {"the spool's file system", "size=1m", "64MiB", 1 << 20, "cannot write the pending log rows to their file",
       100000},
      // Had they all been kept, the rows would take more than 30 MB.
      {"no place for a file", "size=1m,ro", "64MiB", 4096, "cannot make the file of the pending log rows",
       sanitized ? 100000 : 200000},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string workflow = "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: |\n"
                                 "          awk 'BEGIN { for (i = 0; i < " +
                                 std::to_string(c.lines) +
                                 "; i++) printf \"line %d %090d\\n\", i, 0 }'\n"
                                 "          head -c 1048576 /dev/zero > \"$TMPDIR/own\" && echo wrote its own\n";
    instance = std::make_unique<Instance>();
    const fs::path spool = dir / "spool", jobTmp = dir / "jobtmp";
    fs::create_directories(spool);
    fs::create_directories(jobTmp);
    // No place at all: the registration file lies in the read-only spool
    // too, and so does the user's state directory.
    const bool nowhere = c.spoolMount.ends_with(",ro");
    writeConfig("  log_spool_dir: " + spool.string() + "\n  log_spool_size: " + c.spoolSize + "\n" +
                    (nowhere ? "  file: spool/.runner\n" : ""),
                "host:\n  workdir_parent: " + (dir / "host").string() + "\n");
    writeRegistration();
    instance->Config({{"countRowsOnly", true}, {"fail", {{"UpdateLog", {{"count", 1000000000}}}}}});
    const std::string mounts = "mount -t tmpfs -o " + std::string(nowhere ? "size=1m" : c.spoolMount) +
                               " tmpfs spool && mount -t tmpfs -o size=4m tmpfs jobtmp" +
                               (nowhere ? " && cp .runner spool/ && mount -o remount,ro spool" : "") +
                               " && exec \"$0\" \"$@\"";
    daemon = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "sh", "-c", mounts, RunnerBinary().string(), "-c",
                                 "config.yaml", "daemon"},
        dir, dir / "daemon.log",
        std::vector<std::string>{"TMPDIR=" + jobTmp.string(), "XDG_STATE_HOME=" + (spool / "state").string()});
    const int64_t id = 80 + static_cast<int64_t>(i);
    std::size_t spoolPeak = 0, jobTmpPeak = 0;
    auto sample = [&] {
      spoolPeak = std::max(spoolPeak, usedBytes(daemon->Pid(), spool));
      const std::size_t own = sanitizerBytes(jobTmp);
      const std::size_t used = usedBytes(daemon->Pid(), jobTmp);
      jobTmpPeak = std::max(jobTmpPeak, used > own ? used - own : 0);
    };
    ASSERT_TRUE(daemon->WaitForOutput("declare successfully", 60s)) << daemon->Output();
    const std::size_t memoryBefore = peakMemoryBytes(daemon->Pid());
    instance->Queue(Task(id, workflow));
    ASSERT_TRUE(Eventually(
        [&] {
          sample();
          return daemon->Output().contains("the job's output waits");
        },
        120s))
        << daemon->Output();
    EXPECT_TRUE(daemon->Output().contains(c.said)) << daemon->Output();
    instance->Config({{"fail", json::object()}});
    ASSERT_TRUE(Eventually(
        [&] {
          sample();
          return finished(id);
        },
        120s))
        << daemon->Output();
    const std::size_t memory = peakMemoryBytes(daemon->Pid());
    auto log = logOf(id);
    EXPECT_EQ(log["lineNext"], c.lines) << log.dump();
    EXPECT_EQ(log["lineErrors"], 0) << log.dump();
    const std::string others = log["others"].dump();
    EXPECT_TRUE(others.contains("The runner held this job's output for ")) << others;
    EXPECT_TRUE(others.contains("wrote its own")) << others;
    EXPECT_LE(spoolPeak, c.diskBound);
    // The job's own file, and nothing of the spool's.
    EXPECT_LE(jobTmpPeak, std::size_t{1} << 20);
    // Sanitizers keep memory of their own.
    if (!sanitized) {
      EXPECT_LT(memory - memoryBefore, std::size_t{24} << 20);
    }
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(20s), 0) << daemon->Output();
    daemon.reset();
  }
}

// The release program leaves the waits of its final report as they are,
// whatever its environment holds: scaled down 10,000 times they would be
// spent long before an instance that is down for 3 s is back.
TEST_F(ServiceTest, TheProgramsEnvironmentDoesNotScaleTheReportWaits) {
  writeConfig();
  writeRegistration();
  instance->Config({{"failFinalForMs", 3000}});
  startDaemon({}, {"VELLICOR_TEST_REPORT_SCALE=0.0001"});
  instance->Queue(Task(65, kFailingJob));
  ASSERT_TRUE(Eventually([&] { return finished(65); }, 30s)) << daemon->Output();
  auto s = instance->State();
  EXPECT_GE(s["finalFailures"].get<int>(), 4) << s.dump();
  EXPECT_EQ(s["states"]["65"].back()["result"], "RESULT_FAILURE");
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(10s), 0) << daemon->Output();
}

TEST_F(ServiceTest, CapacityLimitsTheTasksAtOnce) {
  writeConfig("  capacity: 2\n  fetch_interval: 10ms\n");
  writeRegistration();
  // Slow state reports make each task last a while.
  instance->Config({{"slow", {{"UpdateTask", 300}}}});
  for (int i = 1; i <= 6; ++i) instance->Queue(Task(100 + i, kFailingJob));
  startDaemon();
  ASSERT_TRUE(Eventually(
      [&] {
        for (int i = 1; i <= 6; ++i) {
          if (!finished(100 + i)) return false;
        }
        return true;
      },
      60s))
      << daemon->Output();
  EXPECT_EQ(instance->State()["maxRunning"], 2);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(10s), 0);
}

// A host task whose post stage fails, or whose clean-up meets a mount
// that a step left in its workspace (where the daemon may mount), ends
// with RESULT_FAILURE and the cause in its log, and the daemon goes on to
// the next task; a task that does neither succeeds.
TEST_F(ServiceTest, AFailedPostStageOrCleanUpFailsTheTask) {
  testfixtures::UnmountBelow unmount{dir};
  writeConfig("  fetch_interval: 10ms\n", "host:\n  workdir_parent: " + (dir / "host").string() + "\n");
  writeRegistration();
  const std::string head = "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n";
  struct Case {
    int64_t id;
    std::string steps;
    std::string result;
    std::string row;  // a row of the task's log
  } cases[] = {
      {71, "      - run: echo fine\n", "RESULT_SUCCESS", "fine"},
      {72,
       "      - run: |\n          mkdir -p act\n"
       "          printf 'runs:\\n  using: node20\\n  main: main.js\\n  post: post.js\\n' > act/action.yml\n"
       "          echo 'console.log(\"main of act\")' > act/main.js\n"
       "          echo 'process.exit(1)' > act/post.js\n      - uses: ./act\n",
       "RESULT_FAILURE", "❌  Failure - Post ./act"},
      {73, "      - run: mkdir scratch && mount -t tmpfs none scratch\n", "RESULT_FAILURE",
       "Error while stop job container: "},
  };
  for (const auto& c : cases) {
    if (c.id == 73 && ::geteuid() != 0) continue;  // mounting needs root
    instance->Queue(Task(c.id, head + c.steps));
  }
  startDaemon();
  for (const auto& c : cases) {
    if (c.id == 73 && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.row);
    ASSERT_TRUE(Eventually([&] { return finished(c.id); }, 60s)) << daemon->Output();
    EXPECT_EQ(instance->State()["states"][std::to_string(c.id)].back()["result"], c.result);
    const json log = logOf(c.id);
    bool found = false;
    for (const auto& row : log["rows"]) found = found || row.get<std::string>().find(c.row) != std::string::npos;
    EXPECT_TRUE(found) << log.dump(2);
  }
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(10s), 0) << daemon->Output();
}

TEST_F(ServiceTest, OnceAndEphemeralRunOneTaskAndExit) {
  for (bool ephemeral : {false, true}) {
    SCOPED_TRACE(ephemeral ? "ephemeral" : "once");
    writeConfig();
    writeRegistration(ephemeral);
    const int id = ephemeral ? 21 : 20;
    instance->Queue(Task(id, kFailingJob));
    instance->Queue(Task(id + 10, kFailingJob));
    ephemeral ? startDaemon() : startDaemon({"--once"});
    EXPECT_EQ(daemon->Wait(60s), 0) << daemon->Output();
    EXPECT_TRUE(finished(id));
    EXPECT_NE(daemon->Output().find("shutdown initiated"), std::string::npos);
    EXPECT_TRUE(logOf(id + 10).empty()) << "a second task was taken";
    // Leave the second task for no one.
    auto s = instance->State();
    EXPECT_EQ(s["queue"].size(), 1u);
    instance = std::make_unique<Instance>();
  }
}

// The host jobs' private directories below the work directory.
std::size_t jobDirs(const fs::path& work) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string::npos) ++n;
  }
  return n;
}

// A daemon killed with SIGKILL (alone, not its process group) while a host
// job runs leaves the job's directory, which holds its scripts, and the
// step's processes; the next start removes the directory and, where jobs
// run in control groups, ends the processes.
TEST_F(ServiceTest, TheNextStartRemovesWhatAKilledDaemonsHostJobLeft) {
  const fs::path work = dir / "hostwork";
  const std::string tag = "36" + std::to_string(::getpid());
  testfixtures::KillAtEnd cleanUp{{"sleep " + tag + "1", "sleep " + tag + "2"}};
  writeConfig("", "host:\n  workdir_parent: " + work.string() + "\n");
  writeRegistration();
  startDaemon();
  const std::string script = "          setsid sleep " + tag + "1 > /dev/null 2>&1 &\n" +
                             "          cat /proc/self/cgroup; " + kEchoStarted + "\n          sleep " + tag + "2\n";
  instance->Queue(
      Task(70, "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: |\n" + script));
  ASSERT_TRUE(Eventually([&] { return logOf(70).dump().find("started") != std::string::npos; }, 60s))
      << daemon->Output();
  const bool inGroup = logOf(70).dump().find("/vellicor-runner/") != std::string::npos;
  ASSERT_EQ(jobDirs(work), 1u);
  daemon->Signal(SIGKILL);
  daemon->Wait(10s);
  EXPECT_EQ(testfixtures::ProcessesRunning("sleep " + tag + "1").size(), 1u);
  EXPECT_EQ(testfixtures::ProcessesRunning("sleep " + tag + "2").size(), 1u);

  startDaemon();
  EXPECT_TRUE(Eventually([&] { return jobDirs(work) == 0; }, 30s)) << daemon->Output();
  if (inGroup) {
    EXPECT_TRUE(Eventually(
        [&] {
          return testfixtures::ProcessesRunning("sleep " + tag + "1").empty() &&
                 testfixtures::ProcessesRunning("sleep " + tag + "2").empty();
        },
        30s));
  }
  // The sweep comes before the declaration.
  EXPECT_TRUE(daemon->WaitForOutput("declare successfully", 30s)) << daemon->Output();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(10s), 0) << daemon->Output();
}

TEST_F(ServiceTest, ShutdownOfAnIdleDaemonIsQuickAndQuiet) {
  for (const char* timeout : {"3s", "0s"}) {
    SCOPED_TRACE(timeout);
    instance = std::make_unique<Instance>();
    writeConfig(std::string("  shutdown_timeout: ") + timeout + "\n");
    writeRegistration();
    startDaemon();
    ASSERT_TRUE(Eventually([&] { return instance->State()["fetches"].size() >= 1; }, 20s));
    const auto start = std::chrono::steady_clock::now();
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(10s), 0) << daemon->Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const std::string out = daemon->Output();
    EXPECT_NE(
        out.find(std::string("runner: declared-runner shutdown initiated, waiting ") + timeout + " for running jobs"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("cancelled in progress jobs"), std::string::npos) << out;
  }
}

TEST_F(ServiceTest, InstanceErrorsAreRetriedAndNeverHangTheDaemon) {
  writeConfig();
  writeRegistration();
  startDaemon();
  ASSERT_TRUE(Eventually([&] { return instance->State()["fetches"].size() >= 1; }, 20s));
  for (int status : {404, 503}) {
    SCOPED_TRACE(status);
    instance->Config({{"httpStatus", status}});
    const int before = instance->State()["bareAnswers"];
    ASSERT_TRUE(Eventually([&] { return instance->State()["bareAnswers"].get<int>() >= before + 3; }, 20s));
    // Retried at the fetch interval, not in a tight loop.
    const int a = instance->State()["bareAnswers"];
    std::this_thread::sleep_for(1s);
    EXPECT_LE(instance->State()["bareAnswers"].get<int>() - a, 8);
    instance->Config({{"httpStatus", 0}});
  }
  EXPECT_NE(daemon->Output().find("failed to fetch task"), std::string::npos);
  instance->Queue(Task(30, kFailingJob));
  ASSERT_TRUE(Eventually([&] { return finished(30); }, 30s)) << daemon->Output();
  // An instance that is gone: the daemon goes on and still stops at once.
  instance->Stop();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(daemon->Running());
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(10s), 0) << daemon->Output();
}

TEST_F(ServiceTest, SlowInstanceFetchTimesOutQuietly) {
  writeConfig("  fetch_timeout: 300ms\n");
  writeRegistration();
  startDaemon();
  ASSERT_TRUE(Eventually([&] { return instance->State()["fetches"].size() >= 1; }, 20s));
  instance->Config({{"slow", {{"FetchTask", 2000}}}});
  std::this_thread::sleep_for(1500ms);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(10s), 0) << daemon->Output();
  // Only the fetch cut short by the shutdown is logged.
  const std::string out = daemon->Output();
  EXPECT_EQ(out.substr(0, out.find("shutdown initiated")).find("failed to fetch task"), std::string::npos) << out;
}

TEST_F(ServiceTest, DeclareFailuresEndTheDaemon) {
  struct Case {
    json settings;
    std::string words;
  } cases[] = {
      {{{"declareUnimplemented", true}},
       "Your Vellicor version is too old to support runner declare, please upgrade to v1.21 or later"},
      {{{"httpStatus", 502}}, "fail to invoke Declare"},
  };
  for (const auto& c : cases) {
    writeConfig();
    writeRegistration();
    instance->Config(c.settings);
    startDaemon();
    EXPECT_EQ(daemon->Wait(30s), 1) << daemon->Output();
    EXPECT_NE(daemon->Output().find(c.words), std::string::npos) << daemon->Output();
    instance->Config({{"declareUnimplemented", false}, {"httpStatus", 0}});
  }
}

TEST_F(ServiceTest, DaemonWithoutRegistrationSaysSo) {
  writeConfig();
  startDaemon();
  EXPECT_EQ(daemon->Wait(30s), 1);
  EXPECT_NE(daemon->Output().find("registration file not found, please register the runner first"), std::string::npos)
      << daemon->Output();
}

// What the daemon cannot start with ends it at once with a clear error:
// a capacity past the bound, a damaged registration file (whose token the
// error does not quote) and one that is a FIFO.
TEST_F(ServiceTest, DaemonRefusesWhatItCannotStartWith) {
  struct Case {
    std::string name;
    std::string runnerExtra;
    std::function<void()> registration;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"capacity", "  capacity: 1000000000\n", [&] { writeRegistration(); },
       "invalid configuration: runner.capacity of 1000000000 is over the limit of 1024"},
      {"damaged", "",
       [&] {
         std::ofstream(dir / ".runner") << R"({"id": 42, "token": "runner-token-42" "address": "x"})";
         fs::permissions(dir / ".runner", fs::perms::owner_read | fs::perms::owner_write);
       },
       "failed to load registration file: invalid JSON: parse error at line 1"},
      {"FIFO", "", [&] { ASSERT_EQ(::mkfifo((dir / ".runner").c_str(), 0600), 0); },
       "failed to load registration file: read .runner: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / ".runner");
    writeConfig(c.runnerExtra);
    c.registration();
    startDaemon();
    EXPECT_EQ(daemon->Wait(30s), 1) << daemon->Output();
    EXPECT_NE(daemon->Output().find(c.words), std::string::npos) << daemon->Output();
    EXPECT_EQ(daemon->Output().find("runner-token-42"), std::string::npos) << daemon->Output();
  }
}

TEST_F(ServiceTest, ConfigurationLabelsAreWrittenIntoTheRegistration) {
  writeConfig("  labels: [\"linux:host\", \"bad:podman\"]\n");
  writeRegistration();
  startDaemon();
  ASSERT_TRUE(daemon->WaitForOutput("declare successfully", 20s)) << daemon->Output();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(10s), 0) << daemon->Output();
  EXPECT_NE(daemon->Output().find("ignored invalid label \\\"bad:podman\\\""), std::string::npos) << daemon->Output();
  EXPECT_NE(daemon->Output().find("labels updated to: [linux:host]"), std::string::npos) << daemon->Output();
  EXPECT_NE(daemon->Output().find("level=warning msg=\"the labels registered in .runner, [ubuntu-latest:host], are "
                                  "replaced by [linux:host] from the configuration\""),
            std::string::npos)
      << daemon->Output();
  auto reg = json::parse(std::ifstream(dir / ".runner"));
  EXPECT_EQ(reg["labels"], json::parse(R"(["linux:host"])"));
  EXPECT_EQ(instance->State()["declares"][0]["labels"], json::parse(R"(["linux"])"));
}

// The rows of a task from its last one back to the one that holds `text`
// (none: an empty list).
std::vector<std::string> rowsFrom(const json& rows, const std::string& text) {
  std::vector<std::string> tail;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    tail.insert(tail.begin(), it->get<std::string>());
    if (tail.front().find(text) != std::string::npos) return tail;
  }
  return {};
}

// A job past its timeout-minutes, before its start, in its last step, in
// a middle step or in the job of the workflow it calls: the line that says
// so reaches the instance, and so do the rows after the steps (clean-up,
// result); the task's last row names the job; the steps it never reached
// are skipped.
TEST_F(ServiceTest, ATimeLimitPassedInTheTaskLog) {
  testfixtures::GitServer git;
  ASSERT_TRUE(git.Start().ok());
  const std::string steps =
      "    steps:\n      - run: echo first\n      - run: " + std::string(kEchoStarted) + "; sleep 600\n";
  const std::string flows = git.AddRepo("owner/flows");
  testfixtures::WriteFile(fs::path(flows) / ".github/workflows/called.yml",
                          "name: called\non: workflow_call\njobs:\n  inner:\n    runs-on: ubuntu-latest\n"
                          "    timeout-minutes: 1\n" +
                              steps + "      - run: echo never\n");
  testfixtures::GitServer::Git(flows, {"add", "-A"});
  testfixtures::GitServer::Git(flows, {"commit", "--quiet", "-m", "flows"});
  git.Publish("owner/flows");
  struct Case {
    std::string where;
    std::string job;
    std::string minutes;
    std::vector<std::string> stepResults;
  } cases[] = {
      {"before the start",
       "    runs-on: ubuntu-latest\n    timeout-minutes: 0\n    steps:\n      - run: echo never\n",
       "0",
       {"RESULT_SKIPPED"}},
      {"in the last step",
       "    runs-on: ubuntu-latest\n    timeout-minutes: 1\n" + steps,
       "1",
       {"RESULT_SUCCESS", "RESULT_FAILURE"}},
      {"in a middle step",
       "    runs-on: ubuntu-latest\n    timeout-minutes: 1\n" + steps + "      - run: echo never\n",
       "1",
       {"RESULT_SUCCESS", "RESULT_FAILURE", "RESULT_SKIPPED"}},
      {"in a called workflow", "    uses: " + git.URL() + "/owner/flows/.github/workflows/called.yml@HEAD\n", "1", {}},
  };
  writeConfig("  capacity: 4\n");
  writeRegistration();
  startDaemon({}, {"VELLICOR_TEST_MINUTE_MS=3000"}, TestRunnerBinary());
  for (size_t i = 0; i < std::size(cases); ++i) {
    instance->Queue(Task(80 + static_cast<int64_t>(i), "name: w\non: push\njobs:\n  build:\n" + cases[i].job));
  }
  ASSERT_TRUE(Eventually(
      [&] {
        for (size_t i = 0; i < std::size(cases); ++i)
          if (!finished(80 + static_cast<int64_t>(i))) return false;
        return true;
      },
      120s))
      << daemon->Output();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.where);
    const int64_t id = 80 + static_cast<int64_t>(i);
    auto rows = logOf(id)["rows"];
    auto after = rowsFrom(rows, "The job has exceeded the maximum execution time of " + c.minutes + " minutes");
    ASSERT_FALSE(after.empty()) << rows.dump(1);
    auto has = [&](const std::string& text) {
      return std::any_of(after.begin(), after.end(), [&](const std::string& r) { return r.starts_with(text); });
    };
    EXPECT_TRUE(has("Cleaning up container for job ")) << rows.dump(1);
    EXPECT_TRUE(has("🏁  Job failed")) << rows.dump(1);
    EXPECT_EQ(after.back(), "Job 'w/build' failed") << rows.dump(1);
    EXPECT_EQ(rows.dump().find("never\""), std::string::npos) << rows.dump(1);
    auto state = instance->State()["states"][std::to_string(id)].back();
    EXPECT_EQ(state["result"], "RESULT_FAILURE") << state.dump();
    std::vector<std::string> results;
    for (const auto& step : state.value("steps", json::array())) results.push_back(step.value("result", ""));
    EXPECT_EQ(results, c.stepResults) << state.dump();
  }
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(10s), 0) << daemon->Output();
}

// The instance cancels a task while a step runs that has steps after it:
// the post stage of an earlier action and the clean-up still reach the
// instance, before the task's last row; the steps from the one cut short
// on are cancelled.
TEST_F(ServiceTest, ACancelledTaskSendsItsPostStagesAndCleanUp) {
  testfixtures::GitServer git;
  ASSERT_TRUE(git.Start().ok());
  const std::string tools = git.AddRepo("owner/tools");
  testfixtures::WriteFile(fs::path(tools) / "action.yml", "runs:\n  using: node20\n  main: main.js\n  post: post.js\n");
  testfixtures::WriteFile(fs::path(tools) / "main.js", "console.log('tools main');\n");
  testfixtures::WriteFile(fs::path(tools) / "post.js", "console.log('tools post');\n");
  testfixtures::GitServer::Git(tools, {"add", "-A"});
  testfixtures::GitServer::Git(tools, {"commit", "--quiet", "-m", "tools"});
  testfixtures::GitServer::Git(tools, {"tag", "v1"});
  git.Publish("owner/tools");
  writeConfig();
  writeRegistration();
  startDaemon();
  instance->Queue(Task(90,
                       "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n"
                       "      - uses: owner/tools@v1\n      - run: " +
                           std::string(kEchoStarted) + "; sleep 600\n      - run: echo never\n",
                       {{"tuvel_default_actions_url", git.URL()}}));
  ASSERT_TRUE(Eventually([&] { return logOf(90).dump().find("started") != std::string::npos || finished(90); }, 60s))
      << daemon->Output();
  instance->Config({{"cancel", {{"90", true}}}});
  ASSERT_TRUE(Eventually([&] { return finished(90); }, 60s)) << daemon->Output();
  auto rows = logOf(90)["rows"];
  auto after = rowsFrom(rows, "tools post");
  ASSERT_FALSE(after.empty()) << rows.dump(1);
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const std::string& r) {
    return r == "Cleaning up container for job build";
  })) << rows.dump(1);
  auto state = instance->State()["states"]["90"].back();
  EXPECT_EQ(state["result"], "RESULT_CANCELLED") << state.dump();
  std::vector<std::string> results;
  for (const auto& step : state.value("steps", json::array())) results.push_back(step.value("result", ""));
  EXPECT_EQ(results, (std::vector<std::string>{"RESULT_SUCCESS", "RESULT_CANCELLED", "RESULT_CANCELLED"}))
      << state.dump();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(10s), 0) << daemon->Output();
}

}  // namespace
}  // namespace vellicor::servicetest
