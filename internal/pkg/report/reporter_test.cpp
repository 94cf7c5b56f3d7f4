/*
 * Checks the reporter end to end against Instance, a fake instance behind a local stub server that
 * records every UpdateLog and UpdateTask request, stores rows by their log position, and can hold,
 * fail, partly acknowledge or cancel on request. Entries reach the reporter through Fire, as the
 * job loggers would send them, built by entry, mainOf and raw. Tests then read the reporter's
 * pending rows, its state, or what the instance stored and was sent. The fixture fixes the
 * runner's clock at second 1000 and makes retry waits zero while recording each k. The spool tests
 * add a temporary directory, count this process's descriptors open in it, and read the process log
 * through Capture.
 */
#include "internal/pkg/report/reporter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>

#include "engine/pkg/common/masks.h"
#include "engine/pkg/model/action.h"
#include "internal/pkg/client/client.h"
#include "protocol/connect/testing/env_guard.h"
#include "protocol/connect/testing/stub_server.h"
#include "protocol/runner/v1/messages.pb.h"

namespace vellicor::report {
namespace {

namespace log = support::log;
namespace gofmt = support::gofmt;
using connect::testing::StubReply;
using connect::testing::StubRequest;
using connect::testing::StubServer;
using ::runner::v1::LogRow;
using ::runner::v1::Task;
using ::runner::v1::TaskState;
using ::runner::v1::UpdateLogRequest;
using ::runner::v1::UpdateTaskRequest;
using support::Context;
using TimePoint = std::chrono::system_clock::time_point;

// at(n) is n seconds after a fixed base, and secondsOf maps a timestamp back to that offset, so
// tests compare small counts such as 1000 for the runner's clock.
const TimePoint base = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2};
TimePoint at(int seconds) { return base + std::chrono::seconds(seconds); }
int64_t secondsOf(const google::protobuf::Timestamp& ts) {
  return ts.seconds() - std::chrono::duration_cast<std::chrono::seconds>(base.time_since_epoch()).count();
}

// A fake instance: stores the rows it is sent by position, acknowledges
// them, confirms outputs, and fails or cancels on request.
class Instance {
 public:
  // A false result from Start means the server is up; every request is routed to handle.
  Instance() : server_([this](const StubRequest& r) { return handle(r); }) { EXPECT_FALSE(server_.Start()); }
  ~Instance() {
    // Releasing the hold first lets any UpdateLog request parked in handle return before the
    // server stops.
    HoldLogs(false);
    server_.Stop();
  }

  // While held, UpdateLog calls get no answer (heldLogCalls counts them).
  void HoldLogs(bool hold) {
    // notify_all wakes every request parked on the hold so that each one rechecks hold_.
    std::lock_guard l(holdMu_);
    hold_ = hold;
    holdCv_.notify_all();
  }
  // Counts the UpdateLog calls that arrived while held, so a test can wait until the reporter is
  // blocked on an unanswered call.
  std::atomic<int> heldLogCalls{0};

  std::shared_ptr<const client::Client> Client() {
    return client::New(server_.URL(), false, "runner-uuid", "runner-token", "v0.1");
  }

  // Guards every public field below; tests lock it to read or change them while the reporter's
  // threads are sending.
  std::mutex mu;
  // The ack_index to give; by default every row sent.
  std::function<int64_t(const UpdateLogRequest&)> ack;
  int failLogCalls = 0;  // the next n UpdateLog calls fail
  bool confirmOutputs = true;
  int cancelAtTaskCall = 0;  // answer cancelled from this UpdateTask call on (1-based)
  std::vector<UpdateLogRequest> logs;
  std::vector<UpdateTaskRequest> tasks;
  // Keyed by log position, so a resent row overwrites its own key, and a test can check that
  // positions run 0, 1, 2 and so on without a gap.
  std::map<int64_t, std::string> stored;

  std::vector<UpdateLogRequest> Logs() {
    std::lock_guard l(mu);
    return logs;
  }
  std::vector<UpdateTaskRequest> Tasks() {
    std::lock_guard l(mu);
    return tasks;
  }

 private:
  StubReply handle(const StubRequest& r) {
    if (r.target == "/api/actions/runner.v1.RunnerService/UpdateLog") {
      // The hold is waited out under holdMu_ alone, not under mu, so tests and UpdateTask calls
      // can still use mu while the logs are held.
      std::unique_lock l(holdMu_);
      if (hold_) ++heldLogCalls;
      holdCv_.wait(l, [&] { return !hold_; });
    }
    std::lock_guard l(mu);
    if (r.target == "/api/actions/runner.v1.RunnerService/UpdateLog") {
      UpdateLogRequest req;
      EXPECT_TRUE(req.ParseFromString(r.body));
      logs.push_back(req);
      // A failed call is still recorded in logs but stores nothing, so logs.size() counts
      // attempts, failed ones included.
      if (failLogCalls > 0) {
        --failLogCalls;
        return StubReply::Error(503, R"({"code":"unavailable","message":"try later"})");
      }
      for (int i = 0; i < req.rows_size(); ++i) stored[req.index() + i] = req.rows(i).content();
      ::runner::v1::UpdateLogResponse resp;
      // By default every row sent is acknowledged: a request at index 3 with 2 rows gets 5.
      resp.set_ack_index(ack ? ack(req) : req.index() + req.rows_size());
      return StubReply::Proto(resp.SerializeAsString());
    }
    if (r.target == "/api/actions/runner.v1.RunnerService/UpdateTask") {
      UpdateTaskRequest req;
      EXPECT_TRUE(req.ParseFromString(r.body));
      tasks.push_back(req);
      ::runner::v1::UpdateTaskResponse resp;
      // Echoing each name back confirms the output; with confirmOutputs false, every output stays
      // unconfirmed.
      if (confirmOutputs) {
        for (const auto& [k, v] : req.outputs()) resp.add_sent_outputs(k);
      }
      // tasks.size() already counts this call, so a value of 2 answers cancelled on the second
      // UpdateTask and on every one after it.
      if (cancelAtTaskCall > 0 && static_cast<int>(tasks.size()) >= cancelAtTaskCall) {
        resp.mutable_state()->set_result(::runner::v1::RESULT_CANCELLED);
      }
      return StubReply::Proto(resp.SerializeAsString());
    }
    // Any other target gets a 404 with an empty body.
    return {404, {}, ""};
  }

  std::mutex holdMu_;
  std::condition_variable holdCv_;
  bool hold_ = false;
  StubServer server_;
};

// The entry's time is at(second), so rows and step times can be checked as seconds after base.
log::Entry entry(std::string message, log::Fields fields = {}, int second = 0, log::Level level = log::Level::Info) {
  log::Entry e;
  e.message = std::move(message);
  e.data() = std::move(fields);
  e.time = at(second);
  e.level = level;
  return e;
}

// emplace keeps a key that `more` already holds, so a caller can override stage or stepNumber.
log::Fields mainOf(int step, log::Fields more = {}) {
  more.emplace("stage", "Main");
  more.emplace("stepNumber", step);
  return more;
}

// Step output as the hook keeps it: main stage, the given step, raw_output true.
log::Fields raw(int step) { return mainOf(step, {{"raw_output", true}}); }

// The rows' texts alone, in order, for comparing with an expected list.
std::vector<std::string> contents(const std::vector<LogRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.content());
  return out;
}

class ReporterTest : public ::testing::Test {
 protected:
  // Every reporter sees the runner's clock at(1000), and every final-report retry waits zero but
  // records its k in waits.
  ReporterTest() {
    std::tie(ctx, cancel) = support::WithCancel(Context::Background());
    options.now = [] { return at(1000); };
    options.retryWait = [this](int k) {
      std::lock_guard l(waitsMu);
      waits.push_back(k);
      return std::chrono::nanoseconds::zero();
    };
  }
  // Ends the task context so that any ticker still running stops.
  ~ReporterTest() override { cancel(); }

  std::shared_ptr<Reporter> make(const Task& task = Task()) {
    return NewReporter(ctx, cancel, instance.Client(), task, options);
  }
  // The hook never fails, so any error it returns fails the test.
  void fire(Reporter& r, log::Entry e) { EXPECT_FALSE(r.Fire(e)); }

  connect::testing::NoProxyEnvironment noProxy;
  Instance instance;
  Context ctx;
  support::CancelFunc cancel;
  Options options;
  std::mutex waitsMu;
  std::vector<int> waits;
};

// Follows one job through two steps and checks which entries become rows, and what each step's
// state records.
TEST_F(ReporterTest, RowsAndStepStatesFollowTheEntries) {
  Task task;
  task.set_id(42);
  auto r = make(task);
  // Creates the steps with ids 0 and 1 and no results yet.
  r->ResetSteps(2);
  ASSERT_EQ(r->State().steps_size(), 2);
  EXPECT_EQ(r->State().steps(1).id(), 1);

  // Before any step has logged, job-level entries and runner rows are kept.
  fire(*r, entry("Set up job", {{"job", "build"}}, 1));
  r->Logf("runner row %d", 1);
  // Step number 5 is past both steps, so this entry counts as a job-level row and not as step
  // output.
  fire(*r, entry("beyond the steps", mainOf(5, {{"raw_output", true}}), 2));  // a job-level row
  // The trailing "\r\n" is dropped from the row. This row takes position 3, after the three before
  // it, which becomes step 0's log_index and its start at second 3.
  fire(*r, entry("out a\r\n", raw(0), 3));
  // From here until the last step has a result, only step output counts.
  fire(*r, entry("⭐ Run Main echo", mainOf(0), 3));
  fire(*r, entry("job-level while steps run", {}, 3));
  r->Logf("runner row %d", 2);
  // raw_output false adds no row either.
  fire(*r, entry("not raw", mainOf(0, {{"raw_output", false}}), 4));
  // Step 0 still ends with success at second 5, which the next entry gives it.
  fire(*r, entry("", mainOf(0, {{"stepResult", model::StepStatusFailure}}), 4));  // an inner step of a composite
  fire(*r, entry("  ✅  Success - Main echo", mainOf(0, {{"stepResult", model::StepStatusSuccess}}), 5));
  // Fire marks an error entry of the main stage as raw output in the entry itself. It therefore
  // becomes the row "boom" at position 4 and starts step 1 at second 6.
  log::Entry boom = entry("boom", mainOf(1), 6, log::Level::Error);
  ASSERT_FALSE(r->Fire(boom));
  ASSERT_NE(boom.data().find("raw_output"), boom.data().end());  // the entry itself is marked
  // Step numbers -1, 2 (past the last step) and a string are not valid steps, and while steps run
  // none of these entries is kept.
  for (const gofmt::Arg& bad : {gofmt::Arg(-1), gofmt::Arg(2), gofmt::Arg("1")}) {
    fire(*r, entry("bad step number", {{"stage", "Main"}, {"stepNumber", bad}, {"raw_output", true}}, 7));
  }
  // Output of the Pre stage does not count as step output and is dropped here.
  fire(*r, entry("pre output", {{"stage", "Pre"}, {"stepNumber", 1}, {"raw_output", true}}, 7));
  // Step 1 is the last step, and its result ends the run of steps, so the job-level entry that
  // follows is kept again.
  fire(*r, entry("  ❌  Failure - Main make", mainOf(1, {{"stepResult", model::StepStatusFailure}}), 8));
  // jobResult "failure" sets the task's result and its stop time, second 9.
  fire(*r, entry("Job failed", {{"jobResult", "failure"}}, 9));

  EXPECT_EQ(contents(r->PendingRows()), (std::vector<std::string>{"Set up job", "runner row 1", "beyond the steps",
                                                                  "out a", "boom", "Job failed"}));
  // Row 1 came from Logf, so its time is the runner's clock and not an entry's time.
  EXPECT_EQ(secondsOf(r->PendingRows()[1].time()), 1000);  // runner rows carry the runner's clock

  TaskState s = r->State();
  EXPECT_EQ(s.id(), 42);
  EXPECT_EQ(s.result(), ::runner::v1::RESULT_FAILURE);
  // The task started at its first entry, second 1.
  EXPECT_EQ(secondsOf(s.started_at()), 1);
  EXPECT_EQ(secondsOf(s.stopped_at()), 9);
  const auto& s0 = s.steps(0);
  EXPECT_EQ(s0.result(), ::runner::v1::RESULT_SUCCESS);
  // Step 0 holds only position 3 ("out a"), and step 1 only position 4 ("boom").
  EXPECT_EQ(s0.log_index(), 3);
  EXPECT_EQ(s0.log_length(), 1);
  EXPECT_EQ(secondsOf(s0.started_at()), 3);
  EXPECT_EQ(secondsOf(s0.stopped_at()), 5);
  const auto& s1 = s.steps(1);
  EXPECT_EQ(s1.result(), ::runner::v1::RESULT_FAILURE);
  EXPECT_EQ(s1.log_index(), 4);
  EXPECT_EQ(s1.log_length(), 1);
  EXPECT_EQ(secondsOf(s1.started_at()), 6);
}

TEST_F(ReporterTest, StepWithoutRowsGetsThePositionItsRowsWouldHave) {
  auto r = make();
  r->ResetSteps(3);
  fire(*r, entry("a", raw(0)));
  fire(*r, entry("b", raw(0)));
  // Acknowledging "a" and "b" moves the log offset to 2 and empties the pending rows.
  ASSERT_FALSE(r->ReportLog(false));
  EXPECT_EQ(r->LogOffset(), 2);
  fire(*r, entry("c", raw(0)));
  // A result alone, with no rows, still settles step 1, as skipped.
  fire(*r, entry("", mainOf(1, {{"stepResult", "skipped"}})));
  TaskState s = r->State();
  EXPECT_EQ(s.steps(1).log_index(), 3);  // offset 2 + 1 pending
  EXPECT_EQ(s.steps(1).log_length(), 0);
  EXPECT_EQ(s.steps(1).result(), ::runner::v1::RESULT_SKIPPED);
  // Step 2 has had no entry at all, so its log_index stays 0.
  EXPECT_EQ(s.steps(2).log_index(), 0);
}

TEST_F(ReporterTest, JobResultSettlesStepsWithoutResult) {
  struct Case {
    gofmt::Arg jobResult;
    ::runner::v1::Result job, open;
  };
  // Each case gives a job result, the task result it yields, and the result of step 1, which never
  // got one of its own. "skipped" skips step 1; success, failure and cancelled all cancel it; an
  // unknown string or a non-string value leaves both unspecified.
  const std::vector<Case> cases = {
      {"skipped", ::runner::v1::RESULT_SKIPPED, ::runner::v1::RESULT_SKIPPED},
      {"success", ::runner::v1::RESULT_SUCCESS, ::runner::v1::RESULT_CANCELLED},
      {"failure", ::runner::v1::RESULT_FAILURE, ::runner::v1::RESULT_CANCELLED},
      {"cancelled", ::runner::v1::RESULT_CANCELLED, ::runner::v1::RESULT_CANCELLED},
      {"bogus", ::runner::v1::RESULT_UNSPECIFIED, ::runner::v1::RESULT_UNSPECIFIED},
      {7, ::runner::v1::RESULT_UNSPECIFIED, ::runner::v1::RESULT_UNSPECIFIED},
  };
  for (const auto& c : cases) {
    auto r = make();
    r->ResetSteps(2);
    fire(*r, entry("", mainOf(0, {{"stepResult", model::StepStatusSuccess}})));
    fire(*r, entry("end", {{"jobResult", c.jobResult}}));
    TaskState s = r->State();
    // Text() names the case in any failure message.
    SCOPED_TRACE(c.jobResult.Text());
    EXPECT_EQ(s.result(), c.job);
    EXPECT_EQ(s.steps(0).result(), ::runner::v1::RESULT_SUCCESS);
    EXPECT_EQ(s.steps(1).result(), c.open);
  }
}

TEST_F(ReporterTest, MasksSecretsAndHandlesCommands) {
  // Both spellings are run. Only "true" makes a ::debug:: line show as a row, as the want list
  // below shows.
  for (const std::string debug : {"true", "True"}) {
    SCOPED_TRACE(debug);
    Task task;
    // The token and the tuvel_runtime_token fields of the task context are masked like secrets.
    auto& fields = *task.mutable_context()->mutable_fields();
    fields["token"].set_string_value("tok-123");
    fields["tuvel_runtime_token"].set_string_value("rt-456");
    (*task.mutable_secrets())["A"] = "s3cret";
    (*task.mutable_secrets())["EMPTY"] = "";
    (*task.mutable_secrets())["MULTI"] = "line-one\nline-two";
    (*task.mutable_secrets())["ACTIONS_STEP_DEBUG"] = debug;
    auto r = make(task);
    for (const char* line : {
             "tok-123 rt-456 s3cret",
             "line-one",
             "x line-two y",
             "::add-mask::added-val",
             "has added-val",
             "::add-mask::",
             "::debug::dbg msg",
             "::warning file=a.txt::careful",
             "::set-output name=x::y",
             "::stop-commands::tok42",
             "::add-mask::not-a-mask",
             "not-a-mask",
             "::tok42::",
             "::add-mask::now-masked",
             "now-masked and s3cret",
             "bad \xff\xfe utf8",
         }) {
      // Without fields, each line is a job-level entry, and its row is kept because no step is
      // running.
      fire(*r, entry(line));
    }
    r->Logf("runner row with %s", "s3cret");
    // Command lines that take effect leave no row: the add-mask lines, ::stop-commands::tok42 and
    // its end "::tok42::". The debug line keeps only its message. Warning and set-output lines
    // stay as written. The invalid UTF-8 bytes turn into "?".
    std::vector<std::string> want = {"*** *** ***", "***", "x *** y", "has ***"};
    if (debug == "true") want.push_back("dbg msg");
    // The add-mask line held while commands are stopped is no mask, and
    // its row still shows no value.
    for (const char* w : {"::warning file=a.txt::careful", "::set-output name=x::y", "::add-mask::***", "not-a-mask",
                          "*** and ***", "bad ? utf8", "runner row with ***"}) {
      want.push_back(w);
    }
    EXPECT_EQ(contents(r->PendingRows()), want);
    // The run's masks, which the engine takes: the tokens and secrets, not
    // what the steps added.
    EXPECT_EQ(r->Masks()->Replace("tok-123 rt-456 s3cret line-two added-val"), "*** *** *** *** added-val");
  }
}

// Commands read as the engine reads them: the name ends at the first "::"
// (or "]"), the data is decoded, and while commands are stopped only the
// end token counts.
TEST_F(ReporterTest, ReadsCommandsAsTheEngineDoes) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  };
  // In each case the lines go in as job-level entries, and `want` lists the rows kept. Examples:
  // "%25" decodes to "%", so the mask is "pct%val" and "pct%25val" stays visible. "%0D" and "%0A"
  // decode to a carriage return and a line feed, and a two-line mask also hides each of its lines
  // alone. A stop whose token is "add-mask" ends at "::add-mask::x1", which adds no mask. An empty
  // token keeps its line as a row and stops nothing.
  const Case cases[] = {
      {"a mask holding colons", {"::add-mask::a::b", "x a::b y"}, {"x *** y"}},
      {"the bracket form", {"##[add-mask]br-secret", "br-secret", "##[debug]hidden"}, {"***"}},
      {"decoded data", {"::add-mask::pct%25val", "pct%val", "pct%25val"}, {"***", "pct%25val"}},
      {"a carriage return inside the value",
       {"::add-mask::crX7\rMx5", "see crX7\rMx5 here", "::add-mask::pcA1%0DpcB2", "see pcA1\rpcB2 here"},
       {"see *** here", "see *** here"}},
      {"a line feed inside the value",
       {"::add-mask::lfA1%0AlfB2", "lfA1\nlfB2", "lfA1", "lfB2"},
       {"***", "***", "***"}},
      {"an end token named like a command",
       {"::stop-commands::add-mask", "::warning::held", "::add-mask::x1", "::add-mask::late", "x1 late"},
       {"::warning::held", "x1 ***"}},
      {"an empty token stops nothing", {"::stop-commands::", "::add-mask::m1", "m1"}, {"::stop-commands::", "***"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reporter per case, so no mask or stop carries over from one case to the next.
    auto r = make(Task());
    for (const auto& line : c.lines) fire(*r, entry(line));
    EXPECT_EQ(contents(r->PendingRows()), c.want);
  }
}

// Captures what the process logger writes.
class Capture : public support::Writer {
 public:
  // Appends under a lock, since the logger may write from the reporter's threads, and reports
  // every byte as written.
  support::Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard l(mu);
    text.append(data);
    return data.size();
  }
  std::string Text() {
    std::lock_guard l(mu);
    return text;
  }

 private:
  std::mutex mu;
  std::string text;
};

TEST_F(ReporterTest, EchoToTheProcessLogIsMasked) {
  // The standard logger's output and level are swapped for a capture at Trace, so every echoed
  // entry shows. They are restored before the checks.
  auto std = log::StandardLogger();
  auto oldOut = std->Output();
  auto oldLevel = std->GetLevel();
  auto capture = std::make_shared<Capture>();
  std->SetOutput(capture);
  std->SetLevel(log::Level::Trace);

  Task task;
  (*task.mutable_secrets())["A"] = "s3cret";
  auto r = make(task);
  // Both the message and the "step" field contain the secret, and both must appear masked in the
  // echo.
  fire(*r, entry("value s3cret", {{"step", "echo s3cret"}, {"stepNumber", 0}}));
  // A mask added by a step hides even its own command line in the echo.
  fire(*r, entry("::add-mask::fresh-mask"));
  // "aped" must be absent, so the echo shows neither the escaped form nor the decoded one.
  fire(*r, entry("::add-mask::esc%25aped"));  // its escaped form is no mask

  std->SetOutput(oldOut);
  std->SetLevel(oldLevel);
  std::string out = capture->Text();
  EXPECT_NE(out.find("value ***"), std::string::npos) << out;
  EXPECT_NE(out.find("echo ***"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(out.find("fresh-mask"), std::string::npos) << out;
  EXPECT_EQ(out.find("aped"), std::string::npos) << out;
}

TEST_F(ReporterTest, AcknowledgedRowsLeaveAndPositionsAdvance) {
  Task task;
  task.set_id(7);
  auto r = make(task);
  for (int i = 1; i <= 5; ++i) fire(*r, entry("r" + std::to_string(i)));
  // Acknowledging index + 3 takes three of the five rows: offset 3, with "r4" and "r5" still
  // pending.
  instance.ack = [](const UpdateLogRequest& req) { return req.index() + 3; };
  ASSERT_FALSE(r->ReportLog(false));
  EXPECT_EQ(r->LogOffset(), 3);
  EXPECT_EQ(contents(r->PendingRows()), (std::vector<std::string>{"r4", "r5"}));

  instance.ack = nullptr;
  // The next request starts at position 3 and carries only "r4" and "r5".
  ASSERT_FALSE(r->ReportLog(false));
  auto logs = instance.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].task_id(), 7);
  EXPECT_EQ(logs[0].index(), 0);
  EXPECT_EQ(logs[0].rows_size(), 5);
  EXPECT_FALSE(logs[0].no_more());
  EXPECT_EQ(logs[1].index(), 3);
  EXPECT_EQ(logs[1].rows(0).content(), "r4");
  EXPECT_EQ(r->LogOffset(), 5);
  EXPECT_TRUE(r->PendingRows().empty());

  // Answers that would lose or invent rows change nothing.
  fire(*r, entry("r6"));
  struct Case {
    int64_t ack;
    std::string error;
  };
  // The request starts at 5 and carries one row, ending at 6. An ack of 0 falls below its start
  // and an ack of 9 goes past its end, so ReportLog fails and leaves the offset and the row
  // unchanged.
  for (const Case& c : {Case{0, "submitted logs are lost"}, Case{9, "acknowledged logs beyond"}}) {
    instance.ack = [&](const UpdateLogRequest&) { return c.ack; };
    support::Error err = r->ReportLog(false);
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    EXPECT_EQ(r->LogOffset(), 5);
    EXPECT_EQ(contents(r->PendingRows()), std::vector<std::string>{"r6"});
  }
  instance.ack = nullptr;
  // A 503 with the code "unavailable" comes back as the Connect code Unavailable, and the row
  // stays pending.
  instance.failLogCalls = 1;
  EXPECT_EQ(connect::CodeOf(r->ReportLog(false)), connect::Code::Unavailable);
  EXPECT_EQ(r->PendingRows().size(), 1u);
}

TEST_F(ReporterTest, CancelledAnswerCancelsTheTaskContext) {
  Task task;
  task.set_id(9);
  auto r = make(task);
  r->ResetSteps(1);
  // The first answer carries no cancelled state, so the context stays live.
  ASSERT_FALSE(r->ReportState());
  EXPECT_FALSE(ctx.Done());
  // The second UpdateTask answers cancelled, which cancels ctx through the cancel function given
  // to the reporter.
  instance.cancelAtTaskCall = 2;
  ASSERT_FALSE(r->ReportState());
  EXPECT_TRUE(ctx.Done());
  auto tasks = instance.Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1].state().id(), 9);
  EXPECT_EQ(tasks[1].state().steps_size(), 1);
}

TEST_F(ReporterTest, OutputsAreLimitedAndSentUntilConfirmed) {
  auto r = make();
  // A 255-byte name and a value of exactly MaxOutputValueBytes pass. One byte more in either is
  // refused, with a runner row.
  const std::string name255(255, 'n'), name256(256, 'n');
  const std::string exact(MaxOutputValueBytes, 'v'), tooBig(MaxOutputValueBytes + 1, 'v');
  r->SetOutputs({{name255, "ok"}, {name256, "x"}, {"exact", exact}, {"big", tooBig}, {"first", "one"}});
  // A later value for a name already given is ignored.
  r->SetOutputs({{"first", "two"}});
  // The refusal rows follow the map's key order: "big" sorts before the run of n's.
  EXPECT_EQ(contents(r->PendingRows()),
            (std::vector<std::string>{"ignore output because the value \"big\" is too long: 1048577",
                                      "ignore output because the key is too long: \"" + name256 + "\""}));

  // While outputs are unconfirmed, ReportState fails naming them, and they are sent again on the
  // next call.
  instance.confirmOutputs = false;
  support::Error err = r->ReportState();
  EXPECT_NE(err.Message().find("there are still outputs that have not been sent: ["), std::string::npos)
      << err.Message();
  instance.confirmOutputs = true;
  EXPECT_FALSE(r->ReportState());
  EXPECT_FALSE(r->ReportState());
  auto tasks = instance.Tasks();
  // Three calls: the unconfirmed one and the confirming one each carry all three outputs, and the
  // third carries none.
  ASSERT_EQ(tasks.size(), 3u);
  const auto& out = tasks[0].outputs();
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out.at(name255), "ok");
  EXPECT_EQ(out.at("exact").size(), MaxOutputValueBytes);
  EXPECT_EQ(out.at("first"), "one");
  EXPECT_EQ(tasks[1].outputs().size(), 3u);
  EXPECT_TRUE(tasks[2].outputs().empty());  // confirmed ones are not sent again
}

TEST_F(ReporterTest, CloseSettlesAMissingResultAndRetriesTheFinalReport) {
  Task task;
  (*task.mutable_secrets())["A"] = "s3cret";
  auto r = make(task);
  r->ResetSteps(2);
  fire(*r, entry("step done", mainOf(0, {{"stepResult", "success"}})));
  // The first two final UpdateLog attempts fail, so Close waits twice (k = 1 and 2) and the third
  // attempt succeeds.
  instance.failLogCalls = 2;
  ASSERT_FALSE(r->Close(""));
  EXPECT_EQ(waits, (std::vector<int>{1, 2}));

  auto logs = instance.Logs();
  ASSERT_EQ(logs.size(), 3u);
  // Every attempt carries the last pending rows, so every one of them sets no_more.
  for (const auto& l : logs) EXPECT_TRUE(l.no_more());
  EXPECT_EQ(instance.stored.at(0), "step done");
  // With no job result and no last words, Close adds this row and settles the result as failure,
  // stopped at the runner's clock. Step 1, which has no result, is cancelled.
  EXPECT_EQ(instance.stored.at(1), "Early termination");
  auto tasks = instance.Tasks();
  // The state goes once, after the log has been delivered.
  ASSERT_EQ(tasks.size(), 1u);
  const TaskState& s = tasks[0].state();
  EXPECT_EQ(s.result(), ::runner::v1::RESULT_FAILURE);
  EXPECT_EQ(secondsOf(s.stopped_at()), 1000);
  EXPECT_EQ(s.steps(0).result(), ::runner::v1::RESULT_SUCCESS);
  EXPECT_EQ(s.steps(1).result(), ::runner::v1::RESULT_CANCELLED);
}

TEST_F(ReporterTest, CloseRowsFollowTheJobResult) {
  struct Case {
    bool jobEnded;
    std::string lastWords;
    std::vector<std::string> rows;
  };
  // Without a job result, the last words become a masked row and the result is failure. After a
  // job result, empty last words add nothing, and other last words follow the job's rows.
  const std::vector<Case> cases = {
      {false, "panic: oops s3cret", {"panic: oops ***"}},
      {true, "", {"done"}},
      {true, "the job failed", {"done", "the job failed"}},
  };
  for (const auto& c : cases) {
    // A fresh instance per case, so stored holds only this case's rows.
    Instance fresh;
    Task task;
    (*task.mutable_secrets())["A"] = "s3cret";
    auto r = NewReporter(ctx, cancel, fresh.Client(), task, options);
    if (c.jobEnded) fire(*r, entry("done", {{"jobResult", "success"}}));
    ASSERT_FALSE(r->Close(c.lastWords));
    std::vector<std::string> got;
    for (const auto& [i, text] : fresh.stored) got.push_back(text);
    EXPECT_EQ(got, c.rows) << c.lastWords;
    EXPECT_EQ(fresh.Tasks().back().state().result(),
              c.jobEnded ? ::runner::v1::RESULT_SUCCESS : ::runner::v1::RESULT_FAILURE);
  }
}

TEST_F(ReporterTest, FinalLogPartlyAcknowledgedIsSentAgain) {
  auto r = make();
  fire(*r, entry("one"));
  fire(*r, entry("two"));
  int calls = 0;
  // The first final UpdateLog gets only row 0 acknowledged. The second attempt resends from
  // position 1 with "two" and the added "bye", and the state goes once after that.
  instance.ack = [&](const UpdateLogRequest& req) {
    return ++calls == 1 ? req.index() + 1 : req.index() + req.rows_size();
  };
  ASSERT_FALSE(r->Close("bye"));
  auto logs = instance.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].index(), 1);
  EXPECT_EQ(logs[1].rows_size(), 2);
  EXPECT_TRUE(logs[1].no_more());
  EXPECT_EQ(instance.stored.size(), 3u);
  EXPECT_EQ(instance.Tasks().size(), 1u);
}

TEST_F(ReporterTest, CloseGivesUpAfterTenAttempts) {
  auto r = make();
  r->SetOutputs({{"out", "v"}});
  // Outputs are never confirmed, so every UpdateTask fails: ten attempts with nine waits between
  // them, and the error names the last attempt.
  instance.confirmOutputs = false;
  support::Error err = r->Close("");
  ASSERT_TRUE(err);
  EXPECT_EQ(instance.Tasks().size(), 10u);
  EXPECT_EQ(waits.size(), 9u);
  EXPECT_NE(err.Message().find("attempt 10: there are still outputs that have not been sent: [out]"), std::string::npos)
      << err.Message();
}

TEST_F(ReporterTest, CloseUnderAnEndedContextStillSendsTheFinalReport) {
  auto r = make();
  fire(*r, entry("row"));
  // The task context ends before Close, and nothing has reported a job result.
  cancel();  // cancelled by the instance, timed out or shut down
  ASSERT_FALSE(r->Close("cancelled"));
  auto logs = instance.Logs();
  ASSERT_EQ(logs.size(), 1u);
  // The single final request carries the last words as a row after "row", and the result is
  // cancelled because the context ended first.
  EXPECT_TRUE(logs.back().no_more());
  EXPECT_EQ(contents({logs.back().rows().begin(), logs.back().rows().end()}),
            (std::vector<std::string>{"row", "cancelled"}));
  auto tasks = instance.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks.back().state().result(), ::runner::v1::RESULT_CANCELLED);
}

TEST_F(ReporterTest, CloseWaitsAreBoundOnlyOnceTheShutdownEnds) {
  // Ended before Close, or while Close waits: finalTimeout from then.
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "shut down before" : "shut down during");
    Instance fresh;
    // Every UpdateLog fails and every retry would wait an hour, so only the shutdown's bound can
    // end Close.
    fresh.failLogCalls = 100;
    auto [shutdown, shutDown] = support::WithCancel(Context::Background());
    options.shutdown = shutdown;
    options.retryWait = [](int) { return std::chrono::hours(1); };
    // Time for the first attempt to reach the instance in a sanitizer
    // build on a busy machine too.
    options.finalTimeout = std::chrono::seconds(1);
    auto r = NewReporter(ctx, cancel, fresh.Client(), Task(), options);
    if (before) shutDown();
    // In the "during" case this ends the shutdown 100 ms into Close. In the "before" case the
    // shutdown has already ended.
    std::thread later([&, shutDown = shutDown] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      shutDown();
    });
    const auto start = std::chrono::steady_clock::now();
    support::Error err = r->Close("");
    later.join();
    // The bound is finalTimeout (1 s) from the shutdown's end, far below the hour-long wait; 5 s
    // leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Attempt 1 reaches the instance and fails, and the wait before attempt 2 is cut by the
    // deadline, so exactly one UpdateLog is recorded.
    EXPECT_NE(err.Message().find("attempt 2: context deadline exceeded"), std::string::npos) << err.Message();
    EXPECT_EQ(fresh.Logs().size(), 1u);
  }
}

TEST(DefaultRetryWait, DoublesFromATenthOfASecond) {
  std::chrono::nanoseconds total{0};
  // k runs from 1 to 9, the waits between ten attempts. Wait k is at least 100 ms * 2^(k-1) and
  // less than 100 ms above that.
  for (int k = 1; k < FinalReportAttempts; ++k) {
    const auto w = DefaultRetryWait(k);
    const auto least = std::chrono::milliseconds(100) * (1 << (k - 1));
    EXPECT_GE(w, least) << k;
    EXPECT_LT(w, least + std::chrono::milliseconds(100)) << k;
    total += w;
  }
  // The least sum is 100 ms * (2^9 - 1) = 51.1 s. Nine extras, each under 100 ms, keep the sum
  // under 52 s.
  EXPECT_GE(total, std::chrono::milliseconds(51100));
  EXPECT_LT(total, std::chrono::milliseconds(52000));
}

TEST_F(ReporterTest, ResultsAfterTheTaskContextEndedAreCancelled) {
  // The instance cancelled the task, its time-out passed or the daemon
  // shut down: what fails from then on was cut short.
  // With the engine's job result, or settled by Close without one.
  for (bool jobResult : {false, true}) {
    Instance fresh;
    auto [taskCtx, cancelTask] = support::WithCancel(Context::Background());
    auto r = NewReporter(taskCtx, cancelTask, fresh.Client(), Task(), options);
    r->ResetSteps(3);
    fire(*r, entry("first", mainOf(0, {{"stepResult", "success"}})));
    fire(*r, entry("second", raw(1)));
    // The context ends after step 1 has begun but before its failure is logged.
    cancelTask();
    // This failure comes after the context ended, so step 1 reports cancelled, and so does step 2,
    // which never began.
    fire(*r, entry("this step has been cancelled", mainOf(1, {{"stepResult", "failure"}}), 0, log::Level::Error));
    if (jobResult) fire(*r, entry("Job failed", {{"jobResult", "failure"}}));
    // Without a job result, Close settles the result from the last words. In both cases the task
    // is reported cancelled.
    ASSERT_FALSE(r->Close(jobResult ? "" : "Job 'build' failed"));
    const TaskState s = fresh.Tasks().back().state();
    EXPECT_EQ(s.result(), ::runner::v1::RESULT_CANCELLED) << jobResult;
    EXPECT_EQ(s.steps(0).result(), ::runner::v1::RESULT_SUCCESS);
    EXPECT_EQ(s.steps(1).result(), ::runner::v1::RESULT_CANCELLED);  // the step it cut short
    EXPECT_EQ(s.steps(2).result(), ::runner::v1::RESULT_CANCELLED);  // never began
  }
  // A failure before the end stays a failure.
  Instance fresh;
  auto [taskCtx, cancelTask] = support::WithCancel(Context::Background());
  auto r = NewReporter(taskCtx, cancelTask, fresh.Client(), Task(), options);
  r->ResetSteps(1);
  fire(*r, entry("failed", mainOf(0, {{"stepResult", "failure"}})));
  fire(*r, entry("Job failed", {{"jobResult", "failure"}}));
  // Here both failures came before the context ended, so they stay failures.
  cancelTask();
  ASSERT_FALSE(r->Close(""));
  const TaskState s = fresh.Tasks().back().state();
  EXPECT_EQ(s.result(), ::runner::v1::RESULT_FAILURE);
  EXPECT_EQ(s.steps(0).result(), ::runner::v1::RESULT_FAILURE);
}

TEST_F(ReporterTest, RowsGoInRequestsOfBoundedSize) {
  auto r = make();
  // 2005 rows need three requests of 1000, 1000 and 5, and only the last sets no_more.
  const std::size_t total = 2 * MaxRowsPerRequest + 5;
  for (std::size_t i = 0; i < total; ++i) fire(*r, entry("row " + std::to_string(i)));
  ASSERT_FALSE(r->ReportLog(true));
  auto logs = instance.Logs();
  ASSERT_EQ(logs.size(), 3u);
  for (std::size_t i = 0; i < logs.size(); ++i) {
    EXPECT_LE(static_cast<std::size_t>(logs[i].rows_size()), MaxRowsPerRequest);
    EXPECT_EQ(logs[i].no_more(), i + 1 == logs.size());
  }
  // The third request starts at position 2000.
  EXPECT_EQ(logs[2].index(), static_cast<int64_t>(2 * MaxRowsPerRequest));
  EXPECT_EQ(instance.stored.size(), total);
  EXPECT_TRUE(r->PendingRows().empty());
}

TEST_F(ReporterTest, PartialAcknowledgementStopsTheChunksAndResends) {
  auto r = make();
  for (std::size_t i = 0; i < MaxRowsPerRequest + 10; ++i) fire(*r, entry("row"));
  // Only 3 of the first request's 1000 rows are acknowledged, so ReportLog stops without sending
  // the next chunk.
  instance.ack = [](const UpdateLogRequest& req) { return req.index() + 3; };
  ASSERT_FALSE(r->ReportLog(false));
  EXPECT_EQ(instance.Logs().size(), 1u);
  EXPECT_EQ(r->LogOffset(), 3);
  instance.ack = nullptr;
  // Sent again from position 3: 1000 rows, then the last 7, making three requests in all.
  ASSERT_FALSE(r->ReportLog(false));
  auto logs = instance.Logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[1].index(), 3);
  EXPECT_TRUE(r->PendingRows().empty());
}

TEST_F(ReporterTest, RunDaemonReportsAtOnceAndCloseEndsIt) {
  // An hour-long interval means only the report made at once can happen during the test.
  options.interval = std::chrono::hours(1);
  auto r = make();
  r->RunDaemon();
  // Counted right after RunDaemon returns, so the first report has been made by then.
  EXPECT_EQ(instance.Logs().size(), 1u);
  EXPECT_EQ(instance.Tasks().size(), 1u);
  // Close ends the daemon's hour-long pause instead of waiting it out.
  ASSERT_FALSE(r->Close(""));  // does not wait for the next tick
  auto logs = instance.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs.back().no_more());
  // Once closed, RunDaemon sends nothing more.
  r->RunDaemon();  // closed: nothing more
  EXPECT_EQ(instance.Logs().size(), 2u);
}

TEST_F(ReporterTest, TickerStopsWhenTheInstanceCancels) {
  options.interval = std::chrono::milliseconds(1);
  // The third UpdateTask answers cancelled, and the ticker, running every millisecond, makes no
  // state call after that.
  instance.cancelAtTaskCall = 3;
  auto r = make();
  r->RunDaemon();
  ASSERT_TRUE(ctx.WaitFor(std::chrono::seconds(30)));
  r.reset();  // joins the ticker
  EXPECT_EQ(instance.Tasks().size(), 3u);
}

TEST_F(ReporterTest, ConcurrentEntriesWhileTheTickerSends) {
  constexpr int threads = 4, perThread = 300;
  options.interval = std::chrono::milliseconds(1);
  auto r = make();
  // One step per thread, and each thread writes only its own step's output.
  r->ResetSteps(threads);
  r->RunDaemon();
  // The main thread's arrival releases all the workers at once, so their entries interleave.
  std::latch start(threads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      const std::string secret = "secret-" + std::to_string(t);
      // Each thread adds a mask for its own secret before its 300 rows, and every stored row must
      // have that secret hidden.
      fire(*r, entry("::add-mask::" + secret, raw(t)));
      for (int i = 0; i < perThread; ++i) {
        fire(*r, entry(std::to_string(t) + ":" + std::to_string(i) + " " + secret, raw(t)));
        // Runner rows while steps run are dropped. They can still pass before the first step logs
        // or after the last one ends, which the check below allows.
        if (i % 50 == 0) r->Logf("dropped while steps run");
      }
      fire(*r, entry("step done", mainOf(t, {{"stepResult", "success"}})));
    });
  }
  start.arrive_and_wait();
  for (auto& w : workers) w.join();
  fire(*r, entry("Job succeeded", {{"jobResult", "success"}}));
  ASSERT_FALSE(r->Close(""));

  // The report is closed, so reading the instance's fields under mu sees everything that was sent.
  std::lock_guard l(instance.mu);
  std::vector<int> next(threads, 0);
  int64_t pos = 0;
  // Positions must run without a gap, and each thread's rows must come in its own order, however
  // the threads interleave.
  for (const auto& [index, text] : instance.stored) {
    ASSERT_EQ(index, pos++);
    EXPECT_EQ(text.find("secret-"), std::string::npos) << text;
    // Job-level rows pass while the first step has not logged or the last
    // one has ended, which the threads' order decides.
    if (text == "Job succeeded" || text == "dropped while steps run" || text == "step done") continue;
    // The leading digit names the thread, since there are fewer than ten.
    int t = text[0] - '0';
    ASSERT_TRUE(t >= 0 && t < threads) << text;
    EXPECT_EQ(text, std::to_string(t) + ":" + std::to_string(next[t]++) + " ***");
  }
  for (int n : next) EXPECT_EQ(n, perThread);
  EXPECT_EQ(instance.stored.rbegin()->second, "Job succeeded");
  const TaskState& s = instance.tasks.back().state();
  EXPECT_EQ(s.result(), ::runner::v1::RESULT_SUCCESS);
  // Each step counts its 300 rows; the add-mask line adds none.
  for (const auto& step : s.steps()) EXPECT_EQ(step.log_length(), perThread);
  EXPECT_TRUE(instance.logs.back().no_more());
}

// Polls every 5 ms until pred holds, returning false once the timeout has passed.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A directory of the test's own, and the descriptors of this process open
// on files in it (unnamed ones included).
class SpoolDir {
 public:
  SpoolDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vellicor-report-XXXXXX").string();
    // mkdtemp creates the directory from the X pattern. The canonical path is kept so that it
    // matches the link targets read from /proc/self/fd.
    if (::mkdtemp(t.data())) path_ = std::filesystem::canonical(t).string();
    EXPECT_FALSE(path_.empty());
  }
  ~SpoolDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  int OpenFiles() const {
    int n = 0;
    // On Linux each descriptor's link names its file, and a file removed while open keeps its old
    // path with " (deleted)" appended, so an unnamed spool file is counted too.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(e.path(), ec).string();
      if (!ec && target.starts_with(path_ + "/")) ++n;
    }
    return n;
  }

 private:
  std::string path_;
};

// Settings of a reporter whose rows wait in dir, within small bounds, sent
// every few milliseconds.
void spoolIn(Options& o, const SpoolDir& dir, std::size_t memory, std::size_t disk, int intervalMs) {
  o.memoryRowBytes = memory;
  o.spoolDirs = {dir.path()};
  o.spoolBytes = disk;
  o.interval = std::chrono::milliseconds(intervalMs);
}

// The instance refuses the rows for a while as a job logs far more than
// the reporter keeps in memory: the rest waits in a file of the task's
// own, every row arrives once and in order, and the file is gone with the
// task.
TEST_F(ReporterTest, ABacklogWaitsInAFileAndArrivesWholeInOrder) {
  SpoolDir dir;
  // 32 KiB of rows in memory, up to 1 GiB in the file, and sends every 5 ms.
  spoolIn(options, dir, 32 << 10, 1 << 30, 5);
  // The first 40 UpdateLog calls fail while the rows keep coming, so most of them must wait in the
  // file.
  instance.failLogCalls = 40;
  constexpr int total = 30000;
  auto r = make();
  r->RunDaemon();
  // Row i carries i % 97 dots, so the rows vary in length by up to 96 bytes.
  for (int i = 0; i < total; ++i) fire(*r, entry("row " + std::to_string(i) + std::string(i % 97, '.')));
  EXPECT_EQ(dir.OpenFiles(), 1);
  // The file is open but has no name in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard l(instance.mu);
        return instance.failLogCalls == 0;
      },
      std::chrono::seconds(60)));
  ASSERT_FALSE(r->Close("done"));
  // The file's descriptor is closed with the report.
  EXPECT_EQ(dir.OpenFiles(), 0);

  // Where the file could not keep up (a loaded machine), the job's output
  // was held and a row says so where it went on: those rows aside, every
  // row of the job is there once, in order.
  std::lock_guard l(instance.mu);
  int64_t index = 0;
  int row = 0;
  // Notes about held output are skipped. The rest must be the 30,000 rows in order, then "done",
  // making total + 1.
  for (const auto& [at, text] : instance.stored) {
    ASSERT_EQ(at, index++);
    if (text.starts_with("The runner held this job's output for ")) continue;
    if (row < total) {
      ASSERT_EQ(text, "row " + std::to_string(row) + std::string(row % 97, '.'));
    }
    ++row;
  }
  EXPECT_EQ(row, total + 1);
  EXPECT_EQ(instance.stored.rbegin()->second, "done");
  // Each accepted request began where the previous one was acknowledged.
  int64_t acked = 0;
  // Each request starts at or before the highest position acknowledged so far, so the stream never
  // skips a position.
  for (const auto& req : instance.logs) {
    EXPECT_LE(req.index(), acked);
    acked = std::max<int64_t>(acked, req.index() + req.rows_size());
  }
}

// UpdateLog gets no answer while a large backlog waits: the state goes on
// its own schedule, so a cancellation by the instance still ends the task
// context at once, and the rows all go afterwards.
TEST_F(ReporterTest, ACancellationArrivesWhileABacklogWaits) {
  SpoolDir dir;
  spoolIn(options, dir, 32 << 10, 1 << 30, 10);
  // An hour-long call timeout keeps a held UpdateLog pending instead of failing it.
  options.callTimeout = std::chrono::hours(1);
  auto r = make();
  r->RunDaemon();
  instance.HoldLogs(true);
  constexpr int total = 20000;
  for (int i = 0; i < total; ++i) fire(*r, entry("row " + std::to_string(i)));
  // Waits until the rows' thread is blocked on an unanswered call.
  ASSERT_TRUE(eventually([&] { return instance.heldLogCalls.load() > 0; }, std::chrono::seconds(30)));
  {
    std::lock_guard l(instance.mu);
    // The next UpdateTask answers cancelled. It can only arrive because the state is sent on a
    // thread of its own.
    instance.cancelAtTaskCall = static_cast<int>(instance.tasks.size()) + 1;
  }
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(30)));
  instance.HoldLogs(false);
  ASSERT_FALSE(r->Close(""));
  std::lock_guard l(instance.mu);
  // The 20,000 rows plus the "Early termination" row Close adds, since no job result was given.
  ASSERT_EQ(instance.stored.size(), static_cast<std::size_t>(total + 1));
  EXPECT_EQ(instance.stored.at(total - 1), "row " + std::to_string(total - 1));
  EXPECT_EQ(instance.tasks.back().state().result(), ::runner::v1::RESULT_CANCELLED);
}

// The process log's lines while alive.
class ProcessLog {
 public:
  // Swaps the standard logger's output for a capture, and restores it on destruction.
  ProcessLog() : logger_(log::StandardLogger()), oldOut_(logger_->Output()) { logger_->SetOutput(capture_); }
  ~ProcessLog() { logger_->SetOutput(oldOut_); }
  std::string Text() { return capture_->Text(); }
  bool Has(const std::string& needle) { return Text().find(needle) != std::string::npos; }

 private:
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<support::Writer> oldOut_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

// A step that writes rows through the hook on a thread of its own, as
// the process reading its output does.
class LoggingStep {
 public:
  LoggingStep(Reporter& r, int rows) : rows_(rows) {
    // rows_ and written are declared before thread_, so both are set up before the thread starts.
    // written lags while Fire is held, so a test sees written < rows.
    thread_ = std::thread([&r, this] {
      for (int i = 0; i < rows_; ++i) {
        log::Entry e = entry("line " + std::to_string(i) + " " + std::string(90, '.'), raw(0));
        (void)r.Fire(e);
        written.store(i + 1);
      }
    });
  }
  ~LoggingStep() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<int> written{0};

 private:
  int rows_;
  std::thread thread_;
};

// The rows a fake instance stored, checked to be the step's lines once
// each and in order, with other rows allowed between them; gives those.
std::vector<std::string> checkLines(Instance& instance, int lines) {
  std::lock_guard l(instance.mu);
  std::vector<std::string> others;
  int next = 0;
  int64_t pos = 0;
  // Positions must run without a gap, and the lines must come in order; any other row is collected
  // in order for the caller.
  for (const auto& [index, text] : instance.stored) {
    EXPECT_EQ(index, pos++);
    if (text.starts_with("line ")) {
      EXPECT_EQ(text, "line " + std::to_string(next++) + " " + std::string(90, '.'));
    } else {
      others.push_back(text);
    }
  }
  EXPECT_EQ(next, lines);
  return others;
}

// The rows fill their memory and their file while the instance takes
// none: the hook waits, so the step does, and the process log says why;
// once the instance takes rows again the step goes on, a row says how
// long it was held, and every line arrives once and in order, counted for
// its step with the note.
TEST_F(ReporterTest, FullBoundsHoldTheStepUntilTheInstanceTakesRows) {
  SpoolDir dir;
  // 16 KiB in memory and 64 KiB in the file, sent every 5 ms.
  spoolIn(options, dir, 16 << 10, 64 << 10, 5);
  options.callTimeout = std::chrono::hours(1);
  ProcessLog processLog;
  auto r = make();
  r->ResetSteps(1);
  r->RunDaemon();
  instance.HoldLogs(true);
  // Each line is over 90 bytes, so 5000 of them far exceed the 80 KiB both bounds hold.
  constexpr int lines = 5000;  // about 600 KiB
  LoggingStep step(*r, lines);
  // The process log says the output waits once both bounds are full and the hook starts to wait.
  ASSERT_TRUE(eventually([&] { return processLog.Has("the job's output waits"); }, std::chrono::seconds(60)))
      << processLog.Text();
  // The step is still held, so not every line has been written.
  EXPECT_LT(step.written.load(), lines);
  // The message gives both bounds, in KiB with one decimal, and the directory of the file.
  EXPECT_NE(processLog.Text().find("which fill 16.0 KiB in memory and 64.0 KiB in a file in " + dir.path()),
            std::string::npos)
      << processLog.Text();
  instance.HoldLogs(false);
  step.Join();
  fire(*r, entry("done", mainOf(0, {{"stepResult", "success"}})));
  fire(*r, entry("Job succeeded", {{"jobResult", "success"}}));
  ASSERT_FALSE(r->Close(""));

  auto others = checkLines(instance, lines);
  ASSERT_GE(others.size(), 2u);
  // The first other row is the note placed where the held output went on, which names how long it
  // was held.
  EXPECT_TRUE(others[0].starts_with("The runner held this job's output for ")) << others[0];
  EXPECT_NE(others[0].find("the instance had not taken the "), std::string::npos) << others[0];
  EXPECT_TRUE(processLog.Has("the job's output goes on after waiting")) << processLog.Text();
  // The first wait is told of where it was, later ones (short here) are
  // summed up at the end.
  const auto notes = std::count_if(others.begin(), others.end(), [](const std::string& o) {
    return o.starts_with("The runner held this job's output for ");
  });
  EXPECT_EQ(notes, 1);
  const auto tasks = instance.Tasks();
  const auto& st = tasks.back().state().steps(0);
  EXPECT_EQ(st.log_index(), 0);
  // The notes count in step 0's log, so its length is lines plus notes.
  EXPECT_EQ(st.log_length(), lines + notes);
  // A summing note for later short holds may follow "Job succeeded" at the end.
  if (others.size() == 2) {
    EXPECT_EQ(others.back(), "Job succeeded");
  } else {
    ASSERT_EQ(others.size(), 3u);
    EXPECT_EQ(others[1], "Job succeeded");
    EXPECT_TRUE(others[2].starts_with("The runner held this job's output ")) << others[2];
    EXPECT_TRUE(others[2].ends_with(" in all, as the instance took its log more slowly than the job wrote it."))
        << others[2];
  }
}

// A step held by full bounds goes on at once when the task ends, or when
// the report is closed: what it writes from then on is dropped, and the
// rows that arrive are its first lines, in order, which their step's count
// agrees with. Once the task has ended, a last row says how many were
// dropped.
TEST_F(ReporterTest, AnEndedTaskFreesAHeldStepAndCountsWhatItDrops) {
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "closed" : "cancelled");
    Instance fresh;
    auto [taskCtx, cancelTask] = support::WithCancel(Context::Background());
    SpoolDir dir;
    spoolIn(options, dir, 16 << 10, 32 << 10, 5);
    // UpdateLog is refused (so the ticker's calls end and Close need not
    // wait for them) until the final report's second attempt.
    fresh.failLogCalls = 1 << 30;
    // The first retry of the final report lets UpdateLog succeed from its second attempt on.
    options.retryWait = [&fresh](int) {
      std::lock_guard l(fresh.mu);
      fresh.failLogCalls = 0;
      return std::chrono::nanoseconds::zero();
    };
    ProcessLog processLog;
    auto r = NewReporter(taskCtx, cancelTask, fresh.Client(), Task(), options);
    r->ResetSteps(1);
    r->RunDaemon();
    constexpr int lines = 3000;
    LoggingStep step(*r, lines);
    ASSERT_TRUE(eventually([&] { return processLog.Has("the job's output waits"); }, std::chrono::seconds(60)));
    // The waiting message includes the error of the last UpdateLog call.
    EXPECT_NE(processLog.Text().find("(UpdateLog: unavailable: try later)"), std::string::npos) << processLog.Text();
    support::Error closed;
    if (byClose) {
      // The step is still held: the final report waits for no hook.
      closed = r->Close("");
      step.Join();
    } else {
      // Ending the context frees the held hook, and from then on the step's rows are dropped.
      cancelTask();
      step.Join();
      EXPECT_TRUE(processLog.Has("the job's output is dropped from here on, as the task has ended"))
          << processLog.Text();
      closed = r->Close("");
    }
    ASSERT_FALSE(closed) << closed.Message();

    std::lock_guard l(fresh.mu);
    int64_t pos = 0, lineRows = 0;
    for (const auto& [index, text] : fresh.stored) {
      ASSERT_EQ(index, pos++);
      if (!text.starts_with("line ")) continue;
      ASSERT_EQ(text, "line " + std::to_string(lineRows) + " " + std::string(90, '.'));
      ++lineRows;
    }
    // Some lines were dropped, and step 0's log_length counts only the ones that arrived.
    EXPECT_LT(lineRows, lines);
    const auto& st = fresh.tasks.back().state().steps(0);
    EXPECT_EQ(st.log_index(), 0);
    EXPECT_EQ(st.log_length(), lineRows);
    if (!byClose) {
      // The count is the lines not stored: for example, 3000 written and 1200 stored gives "1800
      // rows of this log were dropped ...".
      const std::string last = std::prev(fresh.stored.end(), 2)->second;  // before "Early termination"
      EXPECT_EQ(last, std::to_string(lines - lineRows) +
                          " rows of this log were dropped at the end of the task: the instance had not taken the "
                          "rows before them.");
    }
  }
}

// UpdateLog fails for longer than the final report's attempts while
// UpdateTask answers: the final state still goes, and the log and the
// process log say that the log is incomplete.
TEST_F(ReporterTest, TheFinalStateGoesWhenTheLogCannot) {
  ProcessLog processLog;
  auto r = make();
  r->ResetSteps(1);
  fire(*r, entry("a row", raw(0)));
  fire(*r, entry("done", mainOf(0, {{"stepResult", "success"}})));
  fire(*r, entry("Job succeeded", {{"jobResult", "success"}}));
  // Every UpdateLog fails, so the rows can never be delivered.
  instance.failLogCalls = 1 << 30;
  support::Error err = r->Close("");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("attempt 10: unavailable: try later"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("the final state went without the rest of the log"), std::string::npos) << err.Message();
  // The ten attempts and one with the note.
  auto logs = instance.Logs();
  // Ten failed attempts at the rows, plus one more carrying the note.
  ASSERT_EQ(logs.size(), 11u);
  const auto& rows = logs.back().rows();
  // The note follows "a row" and "Job succeeded". The step result entry "done" adds no row.
  ASSERT_EQ(rows.size(), 3);
  // Nothing was ever acknowledged, so the note names position 0.
  EXPECT_EQ(rows[2].content(),
            "The runner could not deliver this log (UpdateLog: unavailable: try later) and sends the task's result "
            "without it: rows from position 0 on may be missing.");
  auto tasks = instance.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  // The state still goes once, with the job's success.
  EXPECT_EQ(tasks[0].state().result(), ::runner::v1::RESULT_SUCCESS);
  // The warning names task 0, the default id, and the three rows still pending.
  EXPECT_NE(processLog.Text().find("level=warning msg=\"task 0: its log is incomplete: the instance has not taken "
                                   "its rows from position 0 on (3 rows); the final state goes without them\""),
            std::string::npos)
      << processLog.Text();
}

}  // namespace
}  // namespace vellicor::report
