/*
 * Formats and routes log entries. An Entry carries level, message, time, an optional caller and a
 * copy-on-write field map; its Log methods check the level, fill in the caller and hand the entry
 * to its Logger, or to the standard logger when it has none. Logger::Write stamps the time under
 * its mutex, fires hooks with the lock released, then formats with its Formatter and writes the
 * text to its Writer; WriteLines does this for several messages as one block.
 */
#include "support/log/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "support/io/console.h"
#include "support/text/ascii.h"

namespace vellicor::support::log {

namespace {
// Indexed by the numeric value of Level in both LevelName and ParseLevel, so the order must match
// the enum's.
const char* const kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// Text made only of these bytes is printed bare; any other byte, such as a space, '=' or a quote,
// makes QuoteIfNeeded quote the whole value.
bool plainChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

std::string fieldText(const FieldValue& v) {
  if (const auto* e = v.AsError()) return e->Message();
  return v.Text();
}

std::pair<std::string, std::string> defaultCaller(const Caller& c) {
  std::string file = c.file;
  if (auto slash = file.rfind('/'); slash != std::string::npos) file = file.substr(slash + 1);
  return {"[" + c.function + "]", "[" + file + ":" + std::to_string(c.line) + "]"};
}

nlohmann::ordered_json toJSON(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.AsBool();
    case Value::Kind::Int: return v.AsInt();
    case Value::Kind::Float: return v.AsFloat();
    case Value::Kind::String: return v.AsString();
    case Value::Kind::Array: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : v.AsArray()) a.push_back(toJSON(e));
      return a;
    }
    case Value::Kind::Object: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& [k, e] : v.AsObject()) o[k] = toJSON(e);
      return o;
    }
    case Value::Kind::Record: {
      // Fields in declaration order under their JSON keys.
      auto o = nlohmann::ordered_json::object();
      for (const auto& f : v.AsRecord().Fields) o[std::string(f.Key())] = toJSON(f.Val);
      return o;
    }
  }
  return nullptr;
}

nlohmann::ordered_json toJSON(const FieldValue& v) {
  // The order of the checks decides the JSON type; a value of none of these kinds falls back to
  // its text.
  if (v.IsNil()) return nullptr;
  if (auto* b = v.AsBool()) return *b;
  if (auto* i = v.AsInt()) return *i;
  if (auto* u = v.AsUint()) return *u;
  if (auto* d = v.AsFloat()) return *d;
  if (auto* s = v.AsString()) return *s;
  if (auto* e = v.AsError()) return e->Message();
  if (auto* val = v.AsValue()) return toJSON(*val);
  if (auto* l = v.AsList()) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& e : *l) a.push_back(toJSON(e));
    return a;
  }
  if (auto* m = v.AsMap()) {
    // Keys in the order of their text, the last of equal keys winning.
    std::map<std::string, nlohmann::ordered_json> sorted;
    for (const auto& [k, e] : *m) sorted[k.Text()] = toJSON(e);
    auto o = nlohmann::ordered_json::object();
    for (auto& [k, e] : sorted) o[k] = std::move(e);
    return o;
  }
  return v.Text();
}

}  // namespace

std::string_view LevelName(Level level) {
  auto i = static_cast<size_t>(level);
  // A value outside the table gives "unknown" rather than reading past it.
  return i < std::size(kLevelNames) ? kLevelNames[i] : "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower = text::ToLowerASCII(text);
  // Matching ignores case and accepts "warn" for warning, so "WARN" and "Warning" both parse;
  // anything else is an error quoting the text.
  if (lower == "warn") return Level::Warning;
  for (size_t i = 0; i < std::size(kLevelNames); i++)
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  return Fail(gofmt::Errorf("not a valid log level: %q", text));
}

std::string QuoteIfNeeded(std::string_view text) {
  for (unsigned char c : text)
    if (!plainChar(c)) return gofmt::Quote(text);
  return std::string(text);
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t, std::optional<std::chrono::minutes> offset) {
  using namespace std::chrono;
  std::time_t secs = system_clock::to_time_t(t);
  long off = 0;
  std::tm tm{};
  if (offset) {
    // With a fixed offset the seconds are shifted and read as UTC, so the fields show the wall
    // time at that offset; -330 minutes gives -19800 seconds.
    off = static_cast<long>(offset->count()) * 60;
    std::time_t shifted = secs + off;
    gmtime_r(&shifted, &tm);
  } else {
    localtime_r(&secs, &tm);
    off = tm.tm_gmtoff;
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (off == 0) return out + "Z";
  char z[32];
  long a = off < 0 ? -off : off;
  // For -19800 seconds a is 19800, 5 hours and 30 minutes, written "-05:30"; fractions of a second
  // are not printed.
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + z;
}

std::string BareFunctionName(std::string_view fn) {
  // "ret ns::Class::name(args) [with ...]" -> "name"; lambdas -> "operator()".
  size_t paren = fn.find('(');
  std::string_view head = fn.substr(0, paren);
  if (auto sp = head.rfind(' '); sp != std::string_view::npos) head = head.substr(sp + 1);
  if (auto colon = head.rfind("::"); colon != std::string_view::npos) head = head.substr(colon + 2);
  if (auto dot = head.rfind('.'); dot != std::string_view::npos) head = head.substr(dot + 1);
  if (auto lt = head.find('<'); lt != std::string_view::npos && lt > 0) head = head.substr(0, lt);
  return std::string(head);
}

// --- Entry ---------------------------------------------------------------

const Fields& Entry::noFields() {
  // One empty map, made on first use and shared by every caller.
  static const Fields none;
  return none;
}

Fields& Entry::data() {
  // Copies of an entry share one map; the first change to a shared or absent map gives this entry
  // its own copy, so e.WithField leaves e's fields untouched.
  if (!data_ || data_.use_count() > 1) data_ = std::make_shared<Fields>(data_ ? *data_ : Fields());
  // Made above as a changeable map, and owned by this entry alone.
  return const_cast<Fields&>(*data_);
}

Entry Entry::WithField(std::string key, FieldValue value) const {
  Entry e = *this;
  e.data().insert_or_assign(std::move(key), std::move(value));
  return e;
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e = *this;
  Fields& data = e.data();
  for (const auto& [k, v] : fields) data.insert_or_assign(k, v);
  return e;
}

Entry Entry::WithError(const support::Error& err) const { return WithField("error", FieldValue(err)); }

bool Entry::Enabled(Level level) const { return (logger_ ? *logger_ : *StandardLogger()).IsLevelEnabled(level); }

void Entry::Log(Level level, std::string message, std::source_location where) const {
  Logger* l = logger_ ? logger_.get() : StandardLogger().get();  // the standard logger lives on
  if (!l->IsLevelEnabled(level)) return;
  Entry e = *this;
  if (!e.logger_) e.logger_ = StandardLogger();
  e.level = level;
  e.message = std::move(message);
  // The caller is filled only when the logger reports callers, with the function cut to its bare
  // name.
  if (l->ReportCaller()) e.caller = Caller{BareFunctionName(where.function_name()), where.file_name(), where.line()};
  l->Write(e);
}

void Entry::LogLines(Level level, std::span<const std::string_view> messages, std::source_location where) const {
  Logger* l = logger_ ? logger_.get() : StandardLogger().get();
  if (!l->IsLevelEnabled(level) || messages.empty()) return;
  Entry e = *this;
  if (!e.logger_) e.logger_ = StandardLogger();
  e.level = level;
  if (l->ReportCaller()) e.caller = Caller{BareFunctionName(where.function_name()), where.file_name(), where.line()};
  l->WriteLines(e, messages);
}

// --- Formatters ----------------------------------------------------------

void Formatter::FormatLines(const Entry& entry, std::span<const std::string_view> messages, std::string& out) const {
  // Each message is formatted as an entry of its own with the same fields, level and time,
  // appended to out.
  Entry e = entry;
  for (std::string_view m : messages) {
    e.message.assign(m);
    out += Format(e);
  }
}

std::string TextFormatter::Format(const Entry& entry) const {
  std::string out;
  auto add = [&](std::string_view key, std::string_view value) {
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    out += QuoteIfNeeded(value);
  };
  // Colours are on unless DisableColors is set, and ForceColors turns them on even then.
  bool colour = ForceColors || !DisableColors;
  if (!DisableTimestamp) add("time", FormatRFC3339(entry.time, ZoneOffset));
  if (colour) {
    // Terminal colour codes, one per level in kLevelNames order; the coloured level name is
    // written without quoting.
    static const char* const colours[] = {"31", "31", "31", "33", "36", "37", "37"};
    if (!out.empty()) out += ' ';
    out += "level=\x1b[";
    out += colours[static_cast<size_t>(entry.level)];
    out += 'm';
    out += LevelName(entry.level);
    out += "\x1b[0m";
  } else {
    add("level", LevelName(entry.level));
  }
  if (!entry.message.empty()) add("msg", entry.message);
  if (entry.caller) {
    auto [fn, file] = CallerPrettyfier ? CallerPrettyfier(*entry.caller) : defaultCaller(*entry.caller);
    if (!fn.empty()) add("func", fn);
    if (!file.empty()) add("file", file);
  }
  // Fields follow the fixed keys, in the order the field map iterates; errors show their message.
  for (const auto& [k, v] : entry.data()) add(k, fieldText(v));
  out += '\n';
  return out;
}

std::string JSONFormatter::Format(const Entry& entry) const {
  nlohmann::ordered_json j;
  // Fields come first, so a field named level, msg, time, func or file is overwritten whenever
  // that key is set below.
  for (const auto& [k, v] : entry.data()) j[k] = toJSON(v);
  j["level"] = LevelName(entry.level);
  j["msg"] = entry.message;
  if (!DisableTimestamp) j["time"] = FormatRFC3339(entry.time, ZoneOffset);
  if (entry.caller) {
    j["func"] = entry.caller->function;
    j["file"] = entry.caller->file + ":" + std::to_string(entry.caller->line);
  }
  // Compact one-line output; text that is not valid UTF-8 is replaced rather than making dump
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// --- Logger --------------------------------------------------------------

Logger::Logger()
    : out_(StderrWriter()),
      formatter_(std::make_shared<TextFormatter>()),
      clock_([] { return std::chrono::system_clock::now(); }) {}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
  discard_ = false;
}

std::shared_ptr<Writer> Logger::Output() const {
  std::lock_guard lock(mu_);
  return out_;
}

void Logger::SetOutputDiscard() {
  std::lock_guard lock(mu_);
  out_ = std::make_shared<DiscardWriter>();
  // discard_ lets Write and WriteLines skip formatting altogether; hooks in Write still fire.
  discard_ = true;
}

void Logger::SetFormatter(std::shared_ptr<Formatter> f) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(f);
}

std::shared_ptr<Formatter> Logger::GetFormatter() const {
  std::lock_guard lock(mu_);
  return formatter_;
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  // A new vector is built instead of changing the old one, because Write may be iterating a copy
  // of the old pointer outside the lock.
  auto hooks =
      std::make_shared<std::vector<std::shared_ptr<Hook>>>(hooks_ ? *hooks_ : std::vector<std::shared_ptr<Hook>>{});
  hooks->push_back(std::move(hook));
  hooks_ = std::move(hooks);
}

void Logger::ReplaceHooks(std::vector<std::shared_ptr<Hook>> hooks) {
  std::lock_guard lock(mu_);
  // An empty list is stored as null, so Write skips the hook step.
  hooks_ = hooks.empty() ? nullptr : std::make_shared<const std::vector<std::shared_ptr<Hook>>>(std::move(hooks));
}

void Logger::SetClock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

Entry Logger::AsEntry() { return Entry(shared_from_this()); }
Entry Logger::WithField(std::string key, FieldValue value) {
  return AsEntry().WithField(std::move(key), std::move(value));
}
Entry Logger::WithFields(const Fields& fields) { return AsEntry().WithFields(fields); }
Entry Logger::WithError(const support::Error& err) { return AsEntry().WithError(err); }

void Logger::Write(Entry& entry) {
  std::unique_lock lock(mu_);
  // The time is stamped under the lock from the set clock, before any hook sees the entry.
  entry.time = clock_();
  if (hooks_) {
    // Hooks run outside the lock.
    auto hooks = hooks_;
    // The snapshot keeps the vector alive while unlocked even if hooks are replaced meanwhile;
    // hooks may change the entry before it is formatted.
    lock.unlock();
    Fire(*hooks, entry);
    lock.lock();
  }
  // discard_ and formatter_ are read after relocking, so changes made while hooks ran apply to
  // this entry.
  if (discard_) return;
  std::string line = formatter_->Format(entry);
  (void)out_->Write(line);
}

void Logger::WriteLines(Entry& entry, std::span<const std::string_view> messages) {
  std::unique_lock lock(mu_);
  if (hooks_) {
    for (const auto& h : *hooks_) {
      // If any hook wants this level, every message goes through Write separately, each with its
      // own time, hook calls and output write, and no block is written.
      if (!h->Wants(entry.level)) continue;
      // A hook sees every line as an entry of its own.
      lock.unlock();
      for (std::string_view m : messages) {
        Entry e = entry;
        e.message.assign(m);
        Write(e);
      }
      return;
    }
  }
  if (discard_) return;
  entry.time = clock_();
  // block_ is reused across calls under the lock; all lines share one time and leave in a single
  // Write, so they stay together.
  block_.clear();
  formatter_->FormatLines(entry, messages, block_);
  (void)out_->Write(block_);
  // A block of a very long line is not kept past its write.
  if (block_.capacity() > (std::size_t{1} << 20)) std::string().swap(block_);
}

void Logger::Fire(const std::vector<std::shared_ptr<Hook>>& hooks, Entry& entry) {
  for (const auto& h : hooks) {
    if (!h->Wants(entry.level)) continue;
    support::Error err;
    // A throwing hook becomes an error, so the remaining hooks still run and the entry is still
    // written.
    try {
      err = h->Fire(entry);
    } catch (const std::exception& ex) {
      err = support::Error::New(ex.what());
    } catch (...) {
      err = support::Error::New("unknown exception");
    }
    if (err) {
      std::string msg = "Failed to fire hook: " + err.Message() + "\n";
      (void)StderrWriter()->Write(msg);
    }
  }
}

std::shared_ptr<Logger> StandardLogger() {
  static const std::shared_ptr<Logger> logger = [] {
    auto l = std::make_shared<Logger>();
    auto f = std::make_shared<TextFormatter>();
    // Colours only when standard error, the default output, is a terminal.
    f->DisableColors = !::isatty(STDERR_FILENO);
    l->SetFormatter(f);
    return l;
  }();
  return logger;
}

Entry Std() { return StandardLogger()->AsEntry(); }

}  // namespace vellicor::support::log
