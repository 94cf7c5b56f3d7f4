#include "internal/pkg/report/reporter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "engine/pkg/common/masks.h"
#include "engine/pkg/common/workflow_command.h"
#include "internal/pkg/client/client.h"
#include "internal/pkg/report/row_spool.h"
#include "protocol/runner/v1/messages.pb.h"
#include "support/flags/flags.h"
#include "support/text/utf8.h"

namespace vellicor::report {

namespace log = support::log;
namespace gofmt = support::gofmt;
using support::Error;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

const std::map<std::string, ::runner::v1::Result, std::less<>>& stringToResult() {
  static const std::map<std::string, ::runner::v1::Result, std::less<>> table = {
      {"success", ::runner::v1::RESULT_SUCCESS},
      {"failure", ::runner::v1::RESULT_FAILURE},
      {"cancelled", ::runner::v1::RESULT_CANCELLED},
      {"skipped", ::runner::v1::RESULT_SKIPPED},
  };
  return table;
}

void setTime(google::protobuf::Timestamp* ts, TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  ts->set_seconds(secs);
  ts->set_nanos(static_cast<int32_t>(nanos));
}

// True when the argument is a program value with a text form of its own
// (as the engine's step status is), not one of the plain kinds.
bool hasOwnText(const gofmt::Arg& a) {
  return !a.IsNil() && !a.AsBool() && !a.AsInt() && !a.AsUint() && !a.AsFloat() && !a.AsString() && !a.AsError() &&
         !a.AsValue() && !a.AsRecord() && !a.AsList() && !a.AsMap();
}

std::optional<::runner::v1::Result> parseResult(const gofmt::Arg& value) {
  std::string text;
  if (const std::string* s = value.AsString()) {
    text = *s;
  } else if (hasOwnText(value)) {
    text = value.Text();
  }
  const auto& table = stringToResult();
  auto it = table.find(text);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

const gofmt::Arg* field(const log::Entry& entry, std::string_view key) {
  auto it = entry.data().find(key);
  return it == entry.data().end() ? nullptr : &it->second;
}

std::string contextString(const ::runner::v1::Task& task, const std::string& key) {
  if (!task.has_context()) return {};
  const auto& fields = task.context().fields();
  auto it = fields.find(key);
  if (it == fields.end() || it->second.kind_case() != google::protobuf::Value::kStringValue) return {};
  return it->second.string_value();
}

// Set while this thread echoes an entry, so that an echo that reaches a
// logger carrying this hook is not echoed again.
thread_local bool echoing = false;

// A wait of the log hook this long is told of in the log on its own;
// shorter ones after the first are summed up at the end.
constexpr std::chrono::milliseconds longWait = std::chrono::seconds(10);

std::string durationText(std::chrono::milliseconds d) {
  return support::flags::FormatDuration(std::chrono::nanoseconds(d).count());
}

template <class F>
Error guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception& ex) {
    return Error::New(std::string("report: ") + ex.what());
  } catch (...) {
    return Error::New("report: unknown exception");
  }
}

}  // namespace

std::chrono::nanoseconds DefaultRetryWait(int k) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> extra(0, 99'999'999);
  return std::chrono::milliseconds(100) * (int64_t{1} << (k - 1)) + std::chrono::nanoseconds(extra(rng));
}

struct Reporter::Impl {
  support::Context ctx;
  support::CancelFunc cancel;
  std::atomic<bool> closed{false};
  std::shared_ptr<const client::Client> client;
  // Held for the whole of each UpdateLog call (logM) and of each
  // UpdateTask call (taskM): one call of each kind at a time, and the
  // state never waits behind the rows.
  std::mutex logM;
  std::mutex taskM;
  // Set by Close: the context of the final report. Written with both
  // logM and taskM held, read with either.
  std::optional<support::Context> finalCtx;
  // The context of one call to the instance; called with logM or taskM
  // held.
  std::pair<support::Context, support::CancelFunc> callCtx() const {
    return support::WithTimeout(finalCtx ? *finalCtx : ctx, options.callTimeout);
  }

  // Guarded by stateMu.
  int64_t logOffset = 0;
  std::unique_ptr<RowSpool> logRows;
  // The task's masks, which the engine's run takes too, and the values of
  // the add-mask lines read here, for the whole task (the list locks
  // itself; it changes only under stateMu).
  std::shared_ptr<const common::RunMasks> runMasks;
  common::MaskList added;
  std::unique_ptr<common::JobMasker> masker;  // over runMasks and added
  std::string masked(std::string_view text) const {
    auto m = masker->Current();
    return m ? m->Replace(text) : std::string(text);
  }
  ::runner::v1::TaskState state;
  std::string stopCommandEndToken;
  mutable std::shared_mutex stateMu;

  // Hooks that find both bounds of the pending rows reached wait here,
  // with stateMu released, until the sender makes room or the task ends.
  std::condition_variable_any roomCv;
  support::CancelRegistration wakeOnEnd;
  // Whether the periodic sender runs: without it nothing makes room.
  std::atomic<bool> senderRunning{false};
  // Guarded by stateMu: the last failure of UpdateLog (empty after a
  // success); since when hooks wait, and why; whether the rows of the
  // entry being handled are refused, and how many were.
  std::string lastLogError;
  std::optional<std::chrono::steady_clock::time_point> waitSince;
  std::string waitWhy;
  // The waits that ended, and their time.
  int64_t waits = 0;
  std::chrono::milliseconds waited{0};
  bool refuseRows = false;
  int64_t droppedRows = 0;
  bool dropWarned = false;

  // Name to value while the instance has not confirmed it, to nothing
  // once it has. Taken inside stateMu where both are held.
  std::mutex outputsMu;
  std::map<std::string, std::optional<std::string>> outputs;

  bool debugOutputEnabled = false;
  Options options;

  // The periodic reporting.
  std::mutex tickMu;
  std::condition_variable tickCv;
  std::atomic<bool> stopTicker{false};
  bool tickerStarted = false;
  bool logKick = false;  // guarded by tickMu
  std::atomic<bool> hooksWaiting{false};
  std::thread logTicker;
  std::thread stateTicker;
  support::CancelRegistration wakeOnCancel;

  TimePoint now() const { return options.now ? options.now() : std::chrono::system_clock::now(); }

  // The state lock must be held for everything below.
  bool duringSteps() const {
    if (state.steps_size() == 0) return false;
    const auto& first = state.steps(0);
    if (first.result() == ::runner::v1::RESULT_UNSPECIFIED && first.log_length() == 0) return false;
    return state.steps(state.steps_size() - 1).result() == ::runner::v1::RESULT_UNSPECIFIED;
  }

  // Every row the runner adds of its own is masked here, whatever its
  // caller masked already.
  void appendRow(TimePoint t, std::string_view content) {
    ::runner::v1::LogRow row;
    setTime(row.mutable_time(), t);
    row.set_content(support::text::ToValidUTF8(masked(content), "?"));
    logRows->Push(row);
  }

  // Runner rows are not searched for commands, but they are masked: error
  // texts may quote a secret.
  void logf(std::string text) {
    if (duringSteps()) return;
    appendRow(now(), text);
  }

  std::optional<std::string> handleCommand(const std::string& line, std::string_view command,
                                           const std::string& value) {
    if (!stopCommandEndToken.empty()) {
      // While commands are stopped only the end token counts, whatever
      // command it is named like.
      if (command != stopCommandEndToken) return line;
      stopCommandEndToken.clear();
      return std::nullopt;
    }
    if (command == "add-mask") {
      added.Add(value);
      return std::nullopt;
    }
    if (command == "debug") {
      if (debugOutputEnabled) return value;
      return std::nullopt;
    }
    if (command == "notice" || command == "warning" || command == "error" || command == "group" ||
        command == "endgroup") {
      return line;
    }
    if (command == "stop-commands") {
      // An empty token stops nothing; the engine says so in the log.
      if (value.empty()) return line;
      stopCommandEndToken = value;
      return std::nullopt;
    }
    return line;
  }

  // A job or step that fails once the task context has ended was cut
  // short by its end: it is cancelled.
  std::optional<::runner::v1::Result> cutShort(std::optional<::runner::v1::Result> r) const {
    if (r == ::runner::v1::RESULT_FAILURE && ctx.Done()) return ::runner::v1::RESULT_CANCELLED;
    return r;
  }

  bool parseLogRow(const log::Entry& entry, ::runner::v1::LogRow* row) {
    std::string_view msg = entry.message;
    while (!msg.empty() && (msg.back() == '\r' || msg.back() == '\n')) msg.remove_suffix(1);
    std::string text(msg);
    // The engine reads the same line the same way, so both hide what it
    // masks.
    if (auto cmd = common::ParseWorkflowCommand(text)) {
      auto content = handleCommand(text, cmd->Name, common::UnescapeCommandData(cmd->Data));
      if (!content) return false;
      // An add-mask line that becomes a row (commands are stopped) shows
      // no value.
      auto hidden = cmd->Name == "add-mask" ? common::HiddenAddMask(text) : std::nullopt;
      text = hidden ? std::move(*hidden) : std::move(*content);
    }
    if (refuseRows) {
      ++droppedRows;
      return false;
    }
    setTime(row->mutable_time(), entry.time);
    row->set_content(support::text::ToValidUTF8(masked(text), "?"));
    return true;
  }

  bool ended() const { return closed.load() || ctx.Done(); }

  // What the waiting rows fill, and the instance's last answer.
  std::string backlogText(std::string_view has = "has") const {
    return gofmt::Sprintf("the instance %s not taken the %d log rows before it, which fill %s (UpdateLog: %s)", has,
                          logRows->Size(), logRows->Describe(),
                          lastLogError.empty() ? std::string("no answer yet") : lastLogError);
  }

  // Called by Fire with the state lock held, before the entry is handled:
  // while both bounds of the pending rows are reached, waits for the sender
  // to make room. Gives true when the entry's rows are to be dropped: the
  // report is closed, or the bounds are reached and nothing will make room
  // while the hook waits (the task has ended or nothing sends).
  bool waitForRoom(std::unique_lock<std::shared_mutex>& lock, const log::Entry& entry) {
    // The final report sends what is pending when it begins.
    if (closed.load()) return true;
    if (!logRows->Full()) return false;
    if (!ended() && senderRunning.load()) {
      if (!waitSince) {
        waitSince = std::chrono::steady_clock::now();
        hooksWaiting = true;
        {
          std::lock_guard tickLock(tickMu);  // inside stateMu, never the other way round
          logKick = true;
          tickCv.notify_all();
        }
        // The first wait is warned of; those that follow, as the instance
        // takes rows more slowly than the job writes them, are summed up at
        // the end.
        log::Std().Logf(waits == 0 ? log::Level::Warning : log::Level::Debug, "task %d: the job's output waits: %s",
                        state.id(), backlogText());
        waitWhy = backlogText("had");
      }
      roomCv.wait(lock, [&] { return logRows->Roomy() || ended() || !senderRunning.load(); });
      if (!logRows->Full()) {
        noteWait(entry);
        return false;
      }
    }
    if (waitSince) {
      waitSince.reset();
      hooksWaiting = false;
    }
    if (!dropWarned) {
      dropWarned = true;
      log::Std().Warnf("task %d: the job's output is dropped from here on, as %s: %s", state.id(),
                       ended() ? "the task has ended" : "nothing sends the log", backlogText());
    }
    return true;
  }

  // The first hook that goes on after a wait says so in the process log
  // and, after the first wait or a long one, in a row before its entry's
  // own, which counts where that entry's rows count.
  void noteWait(const log::Entry& entry) {
    if (!waitSince) return;
    hooksWaiting = false;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *waitSince);
    waitSince.reset();
    ++waits;
    waited += took;
    const bool told = waits == 1 || took >= longWait;
    const std::string tookText = durationText(took);
    log::Std().Logf(told ? log::Level::Info : log::Level::Debug, "task %d: the job's output goes on after waiting %s",
                    state.id(), tookText);
    if (!told) return;
    log::Entry note = entry;
    note.message = gofmt::Sprintf("The runner held this job's output for %s here: %s.", tookText, waitWhy);
    note.data().erase("stepResult");
    note.data().erase("jobResult");
    fire(note);
  }

  void appendEntryRow(const log::Entry& entry) {
    ::runner::v1::LogRow row;
    if (parseLogRow(entry, &row)) logRows->Push(row);
  }

  void fire(log::Entry& entry) {
    if (!state.has_started_at()) setTime(state.mutable_started_at(), entry.time);

    const gofmt::Arg* stage = field(entry, "stage");
    const std::string* stageText = stage ? stage->AsString() : nullptr;
    if (!stageText || *stageText != "Main") {
      if (const gofmt::Arg* jr = field(entry, "jobResult")) {
        if (auto r = cutShort(parseResult(*jr))) {
          state.set_result(*r);
          setTime(state.mutable_stopped_at(), entry.time);
          for (auto& s : *state.mutable_steps()) {
            if (s.result() == ::runner::v1::RESULT_UNSPECIFIED) {
              s.set_result(*r == ::runner::v1::RESULT_SKIPPED ? ::runner::v1::RESULT_SKIPPED
                                                              : ::runner::v1::RESULT_CANCELLED);
            }
          }
        }
      }
      if (!duringSteps()) appendEntryRow(entry);
      return;
    }

    ::runner::v1::StepState* step = nullptr;
    if (const gofmt::Arg* sn = field(entry, "stepNumber")) {
      std::optional<int64_t> n;
      if (const int64_t* i = sn->AsInt()) n = *i;
      if (const uint64_t* u = sn->AsUint(); u && *u <= static_cast<uint64_t>(INT64_MAX)) n = static_cast<int64_t>(*u);
      if (n && *n >= 0 && *n < state.steps_size()) step = state.mutable_steps(static_cast<int>(*n));
    }
    if (!step) {
      if (!duringSteps()) appendEntryRow(entry);
      return;
    }

    if (!step->has_started_at()) setTime(step->mutable_started_at(), entry.time);
    if (entry.level == log::Level::Error) entry.data()["raw_output"] = true;

    auto startRows = [&] {
      if (step->log_length() == 0) step->set_log_index(logOffset + static_cast<int64_t>(logRows->Size()));
    };
    if (const gofmt::Arg* raw = field(entry, "raw_output")) {
      const bool* b = raw->AsBool();
      ::runner::v1::LogRow row;
      if (b && *b && parseLogRow(entry, &row)) {
        startRows();
        step->set_log_length(step->log_length() + 1);
        logRows->Push(row);
      }
    } else if (!duringSteps()) {
      appendEntryRow(entry);
    }

    if (const gofmt::Arg* sr = field(entry, "stepResult")) {
      if (auto r = cutShort(parseResult(*sr))) {
        startRows();
        step->set_result(*r);
        setTime(step->mutable_stopped_at(), entry.time);
      }
    }
  }

  // Close settles a missing job result, adding the last words (or "Early
  // termination") as a row, or adds the last words after the job's own
  // result, and says how many rows were dropped at the task's end. These
  // rows are appended whatever the steps are doing; waiting hooks go on.
  void settleResult(std::string_view lastWords) {
    std::unique_lock lock(stateMu);
    roomCv.notify_all();
    const TimePoint t = now();
    if (waits > 1) {
      const std::string text = gofmt::Sprintf("The runner held this job's output %d times, for %s in all, as the "
                                              "instance took its log more slowly than the job wrote it.",
                                              waits, durationText(waited));
      log::Std().Infof("task %d: %s", state.id(), text);
      appendRow(t, text);
    }
    if (droppedRows > 0) {
      log::Std().Warnf("task %d: %d rows of the job's output were dropped at the end of the task", state.id(),
                       droppedRows);
      appendRow(t, gofmt::Sprintf("%d rows of this log were dropped at the end of the task: the instance had not "
                                  "taken the rows before them.",
                                  droppedRows));
    }
    if (state.result() == ::runner::v1::RESULT_UNSPECIFIED) {
      for (auto& s : *state.mutable_steps()) {
        if (s.result() == ::runner::v1::RESULT_UNSPECIFIED) s.set_result(::runner::v1::RESULT_CANCELLED);
      }
      state.set_result(ctx.Done() ? ::runner::v1::RESULT_CANCELLED : ::runner::v1::RESULT_FAILURE);
      appendRow(t, lastWords.empty() ? std::string_view("Early termination") : lastWords);
      setTime(state.mutable_stopped_at(), t);
    } else if (!lastWords.empty()) {
      appendRow(t, lastWords);
    }
  }

  // The context of the final report's calls from now on.
  void setFinalCtx(const support::Context& c) {
    std::scoped_lock lock(logM, taskM);
    finalCtx = c;
  }

  // Up to FinalReportAttempts attempts with the waits between them, bound
  // to c; each failure is added to failures. Empty when one succeeded.
  template <class F>
  Error finalAttempts(const support::Context& c, std::vector<std::string>& failures, F attempt) {
    for (int k = 1; k <= FinalReportAttempts; ++k) {
      if (k > 1) {
        auto wait = options.retryWait ? options.retryWait(k - 1) : DefaultRetryWait(k - 1);
        if (wait > std::chrono::nanoseconds::zero()) (void)c.WaitFor(wait);
      }
      if (Error ctxErr = c.Err()) {
        if (failures.empty()) return ctxErr;
        failures.push_back(gofmt::Sprintf("attempt %d: %s", k, ctxErr.Message()));
        return ctxErr;
      }
      Error err = attempt();
      if (!err) return Error();
      std::shared_lock lock(stateMu);
      failures.push_back(gofmt::Sprintf("attempt %d: %s", k, masked(err.Message())));
    }
    return Error::New("every attempt failed");
  }

  // The log ends with a row saying that the rest may be missing.
  void noteIncompleteLog(const Error& err) {
    std::unique_lock lock(stateMu);
    const std::string why = lastLogError.empty() ? masked(err.Message()) : lastLogError;
    appendRow(now(), gofmt::Sprintf("The runner could not deliver this log (UpdateLog: %s) and sends the task's "
                                    "result without it: rows from position %d on may be missing.",
                                    why, logOffset));
  }

  void warnIncompleteLog() {
    std::shared_lock lock(stateMu);
    log::Std().Warnf("task %d: its log is incomplete: the instance has not taken its rows from position %d on "
                     "(%d rows); the final state goes without them",
                     state.id(), logOffset, logRows->Size());
  }

  // The fields of an echoed entry, with secrets masked in their text.
  log::Fields maskedFields(const log::Fields& in) const {
    log::Fields out;
    for (const auto& [k, v] : in) {
      std::string text = v.Text();
      std::string hidden = masked(text);
      if (hidden == text) {
        out.emplace(k, v);
      } else {
        out.emplace(k, gofmt::Arg(std::move(hidden)));
      }
    }
    return out;
  }

  // One periodic report; its errors are dropped, the next one tries
  // again. True when it succeeded.
  template <class F>
  bool tick(F&& report) {
    bool ok = false;
    Error err = guarded([&] {
      ok = !report();
      return Error();
    });
    if (err) log::Std().Errorf("%s", err.Message());
    return ok;
  }

  int64_t acknowledged() const {
    std::shared_lock lock(stateMu);
    return logOffset;
  }

  bool tickerShouldStop() { return stopTicker.load() || closed.load() || ctx.Done(); }

  // The log's ticker goes again at once, without the pause, while hooks
  // wait for room and the instance takes rows (its acknowledgements move
  // on); a hook that begins to wait wakes it (kick, set under tickMu).
  template <class F>
  void runTicker(F report, bool logs) {
    bool again = false;
    for (;;) {
      {
        std::unique_lock lock(tickMu);
        if (!again) tickCv.wait_for(lock, options.interval, [&] { return tickerShouldStop() || (logs && logKick); });
        if (logs) logKick = false;
        if (tickerShouldStop()) return;
      }
      const int64_t before = logs ? acknowledged() : 0;
      again = tick(report) && logs && hooksWaiting.load() && acknowledged() > before;
    }
  }

  template <class F>
  std::thread startTicker(F report, bool logs) {
    return std::thread([this, report, logs] {
      try {
        runTicker(report, logs);
      } catch (...) {
        log::Std().Error("reporter: periodic reporting ended by an exception");
      }
    });
  }

  void wakeTicker() {
    std::lock_guard lock(tickMu);
    tickCv.notify_all();
  }

  void stopAndJoinTicker() {
    {
      std::lock_guard lock(tickMu);
      stopTicker = true;
      tickCv.notify_all();
    }
    senderRunning = false;
    {
      std::unique_lock lock(stateMu);
      roomCv.notify_all();
    }
    for (std::thread* t : {&logTicker, &stateTicker}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id()) {
        t->detach();
      } else {
        t->join();
      }
    }
  }
};

Reporter::Reporter(support::Context ctx, support::CancelFunc cancel, std::shared_ptr<const client::Client> client,
                   const ::runner::v1::Task& task, Options options)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.ctx = std::move(ctx);
  m.cancel = std::move(cancel);
  m.client = std::move(client);
  m.options = std::move(options);
  m.logRows = std::make_unique<RowSpool>(
      RowSpool::Options{m.options.memoryRowBytes, m.options.spoolDirs, m.options.spoolBytes});
  std::vector<std::string> values = {contextString(task, "token"), contextString(task, "tuvel_runtime_token")};
  for (const auto& [name, value] : task.secrets()) values.push_back(value);
  m.runMasks = std::make_shared<const common::RunMasks>(values, false);
  m.masker = std::make_unique<common::JobMasker>(m.runMasks, &m.added);
  m.state.set_id(task.id());
  auto debug = task.secrets().find("ACTIONS_STEP_DEBUG");
  m.debugOutputEnabled = debug != task.secrets().end() && debug->second == "true";
  // Outside stateMu: on an ended context it runs at once.
  m.wakeOnEnd = m.ctx.OnCancel([&m] {
    std::unique_lock lock(m.stateMu);
    m.roomCv.notify_all();
  });
}

Reporter::~Reporter() {
  impl_->wakeOnEnd.Reset();
  impl_->wakeOnCancel.Reset();
  impl_->stopAndJoinTicker();
}

std::shared_ptr<Reporter> NewReporter(support::Context ctx, support::CancelFunc cancel,
                                      std::shared_ptr<const client::Client> client, const ::runner::v1::Task& task,
                                      Options options) {
  return std::make_shared<Reporter>(std::move(ctx), std::move(cancel), std::move(client), task, std::move(options));
}

std::vector<log::Level> Reporter::Levels() const {
  return {log::Level::Panic, log::Level::Fatal, log::Level::Error, log::Level::Warning,
          log::Level::Info,  log::Level::Debug, log::Level::Trace};
}

bool Reporter::Wants(log::Level) const { return true; }

Error Reporter::Fire(log::Entry& entry) {
  Impl& m = *impl_;
  const bool echo = !echoing && log::Std().Enabled(log::Level::Trace);
  std::string echoText;
  log::Fields echoFields;
  Error err = guarded([&] {
    std::unique_lock lock(m.stateMu);
    struct Refuse {
      bool& flag;
      ~Refuse() { flag = false; }
    } refuse{m.refuseRows};
    m.refuseRows = m.waitForRoom(lock, entry);
    m.fire(entry);
    // Echoed with the masks as they are after the entry, so that the value
    // of an add-mask line is hidden too.
    if (echo) {
      const auto hidden = common::HiddenAddMask(entry.message);
      echoText = m.masked(hidden ? *hidden : entry.message);
      echoFields = m.maskedFields(entry.data());
    }
    return Error();
  });
  if (echo && !err) {
    echoing = true;
    log::Std().WithFields(echoFields).Trace(echoText);
    echoing = false;
  }
  return err;
}

void Reporter::addRunnerRow(std::string text) {
  std::unique_lock lock(impl_->stateMu);
  impl_->logf(std::move(text));
}

void Reporter::ResetSteps(int n) {
  std::unique_lock lock(impl_->stateMu);
  for (int i = 0; i < n; ++i) impl_->state.add_steps()->set_id(i);
}

void Reporter::RunDaemon() {
  Impl& m = *impl_;
  if (m.closed.load() || m.ctx.Done()) return;
  m.tick([this] { return ReportLog(false); });
  m.tick([this] { return ReportState(); });
  bool start = false;
  {
    std::lock_guard lock(m.tickMu);
    if (!m.tickerStarted && !m.stopTicker) {
      m.tickerStarted = true;
      start = true;
    }
  }
  if (!start) return;
  // Registered outside tickMu: on an ended context it runs at once.
  m.wakeOnCancel = m.ctx.OnCancel([&m] { m.wakeTicker(); });
  std::lock_guard lock(m.tickMu);
  if (m.stopTicker) return;
  // A thread the system refuses leaves the task without periodic reports
  // of that kind; the final report still goes.
  try {
    m.logTicker = m.startTicker([this] { return ReportLog(false); }, true);
    m.senderRunning = true;
    m.stateTicker = m.startTicker([this] { return ReportState(); }, false);
  } catch (const std::system_error& ex) {
    log::Std().Errorf("reporter: cannot start the periodic reporting of task %d: %s", m.state.id(), ex.what());
  }
}

Error Reporter::ReportLog(bool noMore) {
  Impl& m = *impl_;
  std::lock_guard clientLock(m.logM);
  Error err = guarded([&]() -> Error {
    // Only the rows pending now: rows added meanwhile wait for the next call.
    int64_t end = 0;
    {
      std::shared_lock lock(m.stateMu);
      end = m.logOffset + static_cast<int64_t>(m.logRows->Size());
    }
    for (;;) {
      ::runner::v1::UpdateLogRequest req;
      {
        // The write lock: rows may be read back from their file.
        std::unique_lock lock(m.stateMu);
        req.set_task_id(m.state.id());
        req.set_index(m.logOffset);
        const auto n =
            std::min<std::size_t>(MaxRowsPerRequest, static_cast<std::size_t>(std::max<int64_t>(end - m.logOffset, 0)));
        auto filled = m.logRows->Fill(&req, n, MaxRequestRowBytes);
        if (!filled) return filled.error();
      }
      const int64_t sentEnd = req.index() + req.rows_size();
      const bool last = sentEnd >= end;
      req.set_no_more(noMore && last);
      auto [callCtx, cancelCall] = m.callCtx();
      support::CancelAtEnd callEnd(cancelCall);
      auto resp = m.client->UpdateLog(callCtx, req);
      if (!resp) return resp.error();
      const int64_t ack = resp->ack_index();
      if (ack < req.index()) return Error::New("submitted logs are lost");
      if (ack > sentEnd) {
        return gofmt::Errorf("acknowledged logs beyond the submitted ones: ack index %d, %d submitted", ack, sentEnd);
      }
      {
        std::unique_lock lock(m.stateMu);
        m.logRows->Drop(static_cast<std::size_t>(ack - m.logOffset));
        m.logOffset = ack;
        if (m.logRows->Roomy()) m.roomCv.notify_all();
      }
      if (ack < sentEnd) {
        // A partial acknowledgement: the rest goes with the next call.
        if (noMore) return Error::New("not all logs are submitted");
        return Error();
      }
      // A periodic report that Close overtakes leaves the rest to it.
      if (last || (!noMore && m.closed.load())) return Error();
    }
  });
  std::unique_lock lock(m.stateMu);
  m.lastLogError = err ? m.masked(err.Message()) : std::string();
  return err;
}

Error Reporter::ReportState() {
  Impl& m = *impl_;
  std::lock_guard clientLock(m.taskM);
  return guarded([&]() -> Error {
    ::runner::v1::UpdateTaskRequest req;
    {
      std::shared_lock lock(m.stateMu);
      req.mutable_state()->CopyFrom(m.state);
    }
    {
      std::lock_guard lock(m.outputsMu);
      auto* out = req.mutable_outputs();
      for (const auto& [name, value] : m.outputs) {
        if (value) (*out)[name] = *value;
      }
    }
    auto [callCtx, cancelCall] = m.callCtx();
    support::CancelAtEnd callEnd(cancelCall);
    auto resp = m.client->UpdateTask(callCtx, req);
    if (!resp) return resp.error();
    std::vector<std::string> unsent;
    {
      std::lock_guard lock(m.outputsMu);
      for (const auto& name : resp->sent_outputs()) m.outputs[name] = std::nullopt;
      for (const auto& [name, value] : m.outputs) {
        if (value) unsent.push_back(name);
      }
    }
    if (resp->has_state() && resp->state().result() == ::runner::v1::RESULT_CANCELLED) m.cancel();
    if (!unsent.empty()) return gofmt::Errorf("there are still outputs that have not been sent: %v", unsent);
    return Error();
  });
}

void Reporter::SetOutputs(const std::map<std::string, std::string>& outputs) {
  Impl& m = *impl_;
  std::unique_lock lock(m.stateMu);
  for (const auto& [name, value] : outputs) {
    if (name.size() > MaxOutputNameBytes) {
      m.logf(gofmt::Sprintf("ignore output because the key is too long: %q", name));
      continue;
    }
    if (value.size() > MaxOutputValueBytes) {
      log::Std().Infof("ignore output because the value is too long: %s %d", m.masked(name), value.size());
      m.logf(gofmt::Sprintf("ignore output because the value %q is too long: %d", name, value.size()));
      continue;
    }
    std::lock_guard outLock(m.outputsMu);
    m.outputs.try_emplace(name, value);
  }
}

Error Reporter::Close(std::string_view lastWords) {
  Impl& m = *impl_;
  m.closed.store(true);
  // A tick under way finishes first, so the final report is the last call.
  m.stopAndJoinTicker();
  m.settleResult(lastWords);

  // The task context may have ended (cancelled, timed out, shut down): the
  // last rows and the final state go under contexts of their own, which
  // only the daemon's shutdown bounds. The rows have the first part of
  // what is left after it, so that the final state still goes in the rest.
  auto [finalCtx, finalCancel] = support::WithGrace(m.options.shutdown, m.options.finalTimeout);
  support::CancelAtEnd cancelAtEnd(finalCancel);
  auto [logCtx, logCancel] =
      support::WithGrace(m.options.shutdown, m.options.finalTimeout - m.options.finalTimeout / 5);
  support::CancelAtEnd cancelLogAtEnd(logCancel);
  m.setFinalCtx(logCtx);
  // Whatever the final report could not deliver cannot go any more: the
  // rows and their file end with it.
  struct DropRows {
    Impl& m;
    ~DropRows() {
      std::unique_lock lock(m.stateMu);
      m.logRows->Clear();
    }
  } dropRows{m};
  std::vector<std::string> failures;
  bool logSent = false;
  Error err = m.finalAttempts(logCtx, failures, [&] {
    Error e = ReportLog(true);
    if (e) return e;
    logSent = true;
    return ReportState();
  });
  if (!err) return Error();
  auto failed = [&](std::string text) {
    for (const auto& f : failures) text += "\n  " + f;
    return Error::New(std::move(text));
  };
  // Attempts spent while the state failed alone are not made again.
  if (logSent && !logCtx.Err()) return failed("send the final report:");

  // The rows could not go: the state does all the same, so that the
  // instance does not keep the task running until its own time-out.
  if (!logSent) {
    m.noteIncompleteLog(err);
    // The note goes if the rows can go at all.
    if (!logCtx.Err() && !ReportLog(true)) logSent = true;
    if (!logSent) m.warnIncompleteLog();
  }
  m.setFinalCtx(finalCtx);
  std::vector<std::string> stateFailures;
  Error stateErr = m.finalAttempts(finalCtx, stateFailures, [&] { return ReportState(); });
  if (logSent && !stateErr) return Error();
  if (failures.empty() && stateFailures.empty()) return stateErr;  // ended before any attempt
  if (!stateErr) return failed("send the final report (the final state went without the rest of the log):");
  failures.push_back("then the final state alone:");
  for (auto& f : stateFailures) failures.push_back("  " + f);
  return failed("send the final report:");
}

::runner::v1::TaskState Reporter::State() const {
  std::shared_lock lock(impl_->stateMu);
  return impl_->state;
}

std::shared_ptr<const common::RunMasks> Reporter::Masks() const { return impl_->runMasks; }

std::vector<::runner::v1::LogRow> Reporter::PendingRows() const {
  std::unique_lock lock(impl_->stateMu);
  return impl_->logRows->All();
}

int64_t Reporter::LogOffset() const {
  std::shared_lock lock(impl_->stateMu);
  return impl_->logOffset;
}

}  // namespace vellicor::report
