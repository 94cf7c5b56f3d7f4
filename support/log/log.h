// The structured, levelled logger: entries with fields, hooks that see an
// entry before it is formatted, text and JSON formatters, and one process
// logger. An Entry is the field logger that code passes around.
// A Logger may be used from any thread: its settings, its hooks and its
// writes are serialized by its lock, and hooks are called outside that lock
// on the logging thread, so a hook must take calls from several threads at
// once. An Entry is a value: change one from one thread at a time; copies
// may log from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/errors.h"
#include "support/gofmt/gofmt.h"
#include "support/io/io.h"

namespace vellicor::support::log {

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic" ... "trace".
std::string_view LevelName(Level level);
// Reads a level name in any letter case; "warn" is warning.
Result<Level> ParseLevel(std::string_view text);

using FieldValue = gofmt::Arg;
using Fields = std::map<std::string, FieldValue, std::less<>>;

// A format text that remembers where it was written, for caller reporting.
struct Fmt {
  std::string_view text;
  std::source_location where;
  Fmt(const char* t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
  Fmt(std::string_view t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
  Fmt(const std::string& t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
};

struct Caller {
  std::string function;  // the bare function name
  std::string file;      // the source path
  unsigned line = 0;
};

class Logger;

// One log entry, and the field logger: a logger plus fields. Copies are
// cheap enough to pass by value.
class Entry {
 public:
  Entry() = default;
  explicit Entry(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

  Entry WithField(std::string key, FieldValue value) const;
  Entry WithFields(const Fields& fields) const;
  Entry WithError(const Error& err) const;  // the field "error"

  const std::shared_ptr<Logger>& logger() const { return logger_; }
  const Fields& data() const { return data_ ? *data_ : noFields(); }
  // The fields to change: this entry's own copy, made when they are shared.
  Fields& data();
  // The fields as they are shared between copies of the entry (null for
  // none): entries derived from one field logger share one map, which
  // never changes while it is shared.
  const std::shared_ptr<const Fields>& sharedData() const { return data_; }
  void setSharedData(std::shared_ptr<const Fields> fields) { data_ = std::move(fields); }

  // Filled when the entry is logged.
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  std::optional<Caller> caller;

  bool Enabled(Level level) const;

  void Log(Level level, std::string message, std::source_location where = std::source_location::current()) const;
  // Logs each text as the message of an entry of its own, in order, like
  // one Log call each; without hooks that want the level, the texts are
  // formatted together and written at once, at one time.
  void LogLines(Level level, std::span<const std::string_view> messages,
                std::source_location where = std::source_location::current()) const;
  template <class... A>
  void Logf(Level level, Fmt format, const A&... args) const {
    if (Enabled(level)) Log(level, gofmt::Sprintf(format.text, args...), format.where);
  }
  template <class... A>
  void Tracef(Fmt f, const A&... a) const {
    Logf(Level::Trace, f, a...);
  }
  template <class... A>
  void Debugf(Fmt f, const A&... a) const {
    Logf(Level::Debug, f, a...);
  }
  template <class... A>
  void Infof(Fmt f, const A&... a) const {
    Logf(Level::Info, f, a...);
  }
  template <class... A>
  void Warnf(Fmt f, const A&... a) const {
    Logf(Level::Warning, f, a...);
  }
  template <class... A>
  void Errorf(Fmt f, const A&... a) const {
    Logf(Level::Error, f, a...);
  }
  // Fatal and panic entries are written like the others; ending the
  // process is the caller's decision.
  template <class... A>
  void Fatalf(Fmt f, const A&... a) const {
    Logf(Level::Fatal, f, a...);
  }
  template <class... A>
  void Panicf(Fmt f, const A&... a) const {
    Logf(Level::Panic, f, a...);
  }

  // The message with its arguments printed as by Go's Sprint (blank between
  // operands when neither is a text).
  void Trace(std::string_view m, std::source_location w = std::source_location::current()) const {
    logIf(Level::Trace, m, w);
  }
  void Debug(std::string_view m, std::source_location w = std::source_location::current()) const {
    logIf(Level::Debug, m, w);
  }
  void Info(std::string_view m, std::source_location w = std::source_location::current()) const {
    logIf(Level::Info, m, w);
  }
  void Warn(std::string_view m, std::source_location w = std::source_location::current()) const {
    logIf(Level::Warning, m, w);
  }
  void Error(std::string_view m, std::source_location w = std::source_location::current()) const {
    logIf(Level::Error, m, w);
  }

 private:
  void logIf(Level level, std::string_view m, std::source_location w) const {
    if (Enabled(level)) Log(level, std::string(m), w);
  }
  static const Fields& noFields();
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<const Fields> data_;
};

using FieldLogger = Entry;

// Sees every entry of the levels it asks for, before it is formatted, and
// may change it. A hook's error is reported on standard error and the entry
// is still written.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool Wants(Level level) const = 0;
  virtual support::Error Fire(Entry& entry) = 0;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) const = 0;
  // Appends to `out` the entry formatted with each of the messages in turn
  // in place of its own.
  virtual void FormatLines(const Entry& entry, std::span<const std::string_view> messages, std::string& out) const;
};

// The text layout: time=... level=... msg=... func=... file=... then the
// fields sorted by key; values quoted unless they are plain words.
class TextFormatter final : public Formatter {
 public:
  bool DisableTimestamp = false;
  bool ForceColors = false;
  bool DisableColors = true;
  // Formats the caller into the func and file texts; the default gives
  // "[name]" and "[file.cpp:12]".
  std::function<std::pair<std::string, std::string>(const Caller&)> CallerPrettyfier;
  // Fixed local offset for tests; otherwise the machine's local zone.
  std::optional<std::chrono::minutes> ZoneOffset;

  std::string Format(const Entry& entry) const override;
};

// One JSON object per line with "level", "msg", "time" and the fields.
class JSONFormatter final : public Formatter {
 public:
  bool DisableTimestamp = false;
  std::optional<std::chrono::minutes> ZoneOffset;
  std::string Format(const Entry& entry) const override;
};

// Writes a value in the text layout's quoting: bare when every character is
// a letter, digit or one of -._/@^+, quoted otherwise, empty as nothing.
std::string QuoteIfNeeded(std::string_view text);
// RFC 3339 with seconds and a zone offset ("Z" for UTC).
std::string FormatRFC3339(std::chrono::system_clock::time_point t, std::optional<std::chrono::minutes> offset);
// The bare function name of a std::source_location function text.
std::string BareFunctionName(std::string_view functionName);

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  Logger();

  void SetOutput(std::shared_ptr<Writer> out);
  std::shared_ptr<Writer> Output() const;
  // A discarding output that skips formatting.
  void SetOutputDiscard();
  void SetFormatter(std::shared_ptr<Formatter> f);
  std::shared_ptr<Formatter> GetFormatter() const;
  void SetLevel(Level level) { level_.store(level); }
  Level GetLevel() const { return level_.load(); }
  bool IsLevelEnabled(Level level) const { return level <= level_.load(); }
  void SetReportCaller(bool on) { reportCaller_.store(on); }
  bool ReportCaller() const { return reportCaller_.load(); }
  void AddHook(std::shared_ptr<Hook> hook);
  void ReplaceHooks(std::vector<std::shared_ptr<Hook>> hooks);
  // A clock for tests.
  void SetClock(std::function<std::chrono::system_clock::time_point()> clock);

  Entry WithField(std::string key, FieldValue value);
  Entry WithFields(const Fields& fields);
  Entry WithError(const support::Error& err);
  Entry AsEntry();

  // Runs hooks, formats and writes the entry; used by Entry::Log.
  void Write(Entry& entry);
  // The entry with each of the messages; used by Entry::LogLines.
  void WriteLines(Entry& entry, std::span<const std::string_view> messages);

 private:
  static void Fire(const std::vector<std::shared_ptr<Hook>>& hooks, Entry& entry);
  mutable std::mutex mu_;
  std::shared_ptr<Writer> out_;
  bool discard_ = false;
  std::shared_ptr<Formatter> formatter_;
  std::string block_;  // guarded by mu_: the lines of WriteLines, formatted
  // Replaced, never changed in place, so a write can run them unlocked.
  std::shared_ptr<const std::vector<std::shared_ptr<Hook>>> hooks_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  std::atomic<Level> level_{Level::Info};
  std::atomic<bool> reportCaller_{false};
};

// The process logger: standard error, level info, text layout with full
// timestamps and no caller fields.
std::shared_ptr<Logger> StandardLogger();
// A field logger on the process logger.
Entry Std();

}  // namespace vellicor::support::log
