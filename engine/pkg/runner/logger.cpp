/*
 * Builds each job's logger and the secret masking around it. WithJobLogger takes a logger from a
 * factory in the context or makes one for stdout, always wraps its formatter in a maskedFormatter,
 * and stores it in the context with the job's mask list; step and composite loggers are derived
 * from that logger by adding fields. maskedFormatter replaces secret values in the message and in
 * every field before its inner formatter runs, caching the masked fields by field set, masker and
 * version. Run-wide masks come from the config's secrets through RunMasksOf, while MaskedError and
 * PartialLineCut reach the current masker through the context's logger.
 */
#include "engine/pkg/runner/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/common/workflow_command.h"
#include "engine/pkg/runner/logger_impl.h"
#include "support/gofmt/gofmt.h"
#include "support/io/console.h"

namespace vellicor::runner {

namespace log = support::log;
using support::gofmt::Arg;

namespace {

// The context holds a raw MaskList pointer without owning it, so the list must outlive every
// context made from it; Masks wraps it with a deleter that does nothing.
const support::ContextKey<MaskList*> masksKey("masks");
const support::ContextKey<std::shared_ptr<JobLoggerFactory>> jobLoggerFactoryContextKeyVal("jobloggerkey");

// The codes a job's prefix is coloured with, handed out in turn by nextJobColour while mux is
// held.
constexpr int colors[] = {34, 33, 32, 35, 31, 37, 36};
int nextColor = 0;  // guarded by mux
std::mutex mux;

Arg maskArg(const support::mask::Masker& m, const Arg& a);

// Masks every string inside a value, recursing through arrays and objects; object keys stay as
// they are, and any other kind comes back unchanged.
support::Value maskValue(const support::mask::Masker& m, const support::Value& v) {
  if (v.IsString()) return support::Value(m.Replace(v.AsString()));
  if (v.IsArray()) {
    support::Value::Array out;
    for (const auto& item : v.AsArray()) out.push_back(maskValue(m, item));
    return out;
  }
  if (v.IsObject()) {
    support::Value::Object out;
    for (const auto& [k, item] : v.AsObject()) out.emplace(k, maskValue(m, item));
    return out;
  }
  return v;
}

// Does the same for a formatting argument, recursing through lists and maps (whose keys stay
// unmasked) and keeping the argument's type name, so that formatting still shows the same type.
Arg maskArg(const support::mask::Masker& m, const Arg& a) {
  if (const auto* s = a.AsString()) return Arg(m.Replace(*s));
  if (const auto* v = a.AsValue()) return Arg(maskValue(m, *v));
  if (const auto* list = a.AsList()) {
    Arg::List out;
    for (const auto& item : *list) out.push_back(maskArg(m, item));
    return Arg(std::move(out), a.TypeName());
  }
  if (const auto* map = a.AsMap()) {
    Arg::Map out;
    for (const auto& [k, v] : *map) out.emplace_back(k, maskArg(m, v));
    return Arg::MapOf(std::move(out), a.TypeName());
  }
  return a;
}

// Gives a string field as it is and any other field through its Text form; a missing field gives
// an empty string.
std::string fieldText(const log::Entry& e, std::string_view key) {
  auto it = e.data().find(key);
  if (it == e.data().end()) return {};
  if (const auto* s = it->second.AsString()) return *s;
  return it->second.Text();
}

// True only when the field exists and AsBool yields true; a missing field, or one AsBool gives
// nothing for, reads as false.
bool fieldTrue(const log::Entry& e, std::string_view key) {
  auto it = e.data().find(key);
  if (it == e.data().end()) return false;
  const bool* b = it->second.AsBool();
  return b && *b;
}

// A logger of the composite kind: the parent logger's output and level,
// the context's hook, and masking with the given list.
std::shared_ptr<log::Logger> compositeLogger(const Context& ctx, const log::Entry& parent, MaskList* masks) {
  // A parent entry without a logger of its own falls back to the standard logger for output, level
  // and formatter.
  auto logger = std::make_shared<log::Logger>();
  const auto& p = parent.logger() ? parent.logger() : log::StandardLogger();
  logger->SetOutput(p->Output());
  logger->SetLevel(p->GetLevel());
  if (auto hook = common::LoggerHook(ctx)) logger->AddHook(hook);
  auto formatter = p->GetFormatter();
  // A masking formatter is rebuilt around the same inner formatter with the composite's list; any
  // other formatter is shared as it is.
  if (auto masked = std::dynamic_pointer_cast<maskedFormatter>(formatter)) {
    logger->SetFormatter(masked->WithMasks(masks));
  } else {
    logger->SetFormatter(formatter);
  }
  return logger;
}

}  // namespace

// Increments before indexing, so the first job gets colors[1] (33), and the index then wraps every
// 7 jobs; callers hold mux, as WithJobLogger does.
int nextJobColour() {
  nextColor++;
  return colors[nextColor % 7];
}

// CLICOLOR_FORCE, when set, decides on its own: any value but "0" forces colour even off a
// terminal, and "0" turns it off even on one. Otherwise CLICOLOR=0 turns colour off, and in every
// other case colour follows the terminal flag.
bool shouldColour(bool terminal) {
  if (const char* force = std::getenv("CLICOLOR_FORCE")) return std::string_view(force) != "0";
  if (const char* c = std::getenv("CLICOLOR"); c && std::string_view(c) == "0") return false;
  return terminal;
}

// This is a one-entry cache keyed by the identity of the field map, the masker and its version.
// The masking itself runs outside the lock, so two threads may both mask, and the last one stores
// its result; a null field map is returned as it is.
std::shared_ptr<const log::Fields> maskedFormatter::maskedFields(const log::Entry& entry,
                                                                 const std::shared_ptr<const support::mask::Masker>& m,
                                                                 uint64_t version) const {
  const auto& from = entry.sharedData();
  if (!from) return from;
  {
    std::lock_guard lock(mu_);
    if (fields_.from == from && fields_.by == m && fields_.version == version) return fields_.masked;
  }
  auto masked = std::make_shared<log::Fields>();
  for (const auto& [k, v] : *from) masked->emplace(k, maskArg(*m, v));
  std::lock_guard lock(mu_);
  fields_ = FieldsCache{from, masked, m, version};
  return masked;
}

// The masker, and the entry's fields masked by it; none when there is
// nothing to mask.
std::shared_ptr<const support::mask::Masker> maskedFormatter::forEntry(
    const log::Entry& entry, std::shared_ptr<const log::Fields>* fields) const {
  // A plain masker has nothing to hide: returning null makes the callers format the entry
  // unchanged.
  if (masker_->Plain()) return nullptr;
  const uint64_t version = masker_->Version();
  {
    // The common case, another line of the same step: one look under the lock.
    std::lock_guard lock(mu_);
    if (fields_.by && fields_.version == version && fields_.from == entry.sharedData()) {
      *fields = fields_.masked;
      return fields_.by;
    }
  }
  // The version that Current reports alongside the masker is the one that gets cached, not the
  // version read above, so a masker that changed between the two reads is stored under its own
  // version.
  uint64_t at = 0;
  auto m = masker_->Current(&at);
  if (!m) return nullptr;
  *fields = maskedFields(entry, m, at);
  return m;
}

// Copies only the time, level, caller and the masked field map; the message is left for the caller
// to set.
log::Entry maskedFormatter::maskedEntry(const log::Entry& entry, std::shared_ptr<const log::Fields> fields) {
  log::Entry masked(entry.logger());
  masked.time = entry.time;
  masked.level = entry.level;
  masked.caller = entry.caller;
  masked.setSharedData(std::move(fields));
  return masked;
}

std::string maskedFormatter::Format(const log::Entry& entry) const {
  // Unless the run is insecure, a message that HiddenAddMask recognises is replaced by the hidden
  // form it returns before masking, so the value being registered is never printed.
  if (!masker_->Run()->Insecure()) {
    if (auto hidden = common::HiddenAddMask(entry.message)) {
      // Shown without its value, taken or not: its escaped form is no mask.
      log::Entry shown = entry;
      shown.message = std::move(*hidden);
      return masked(shown);
    }
  }
  return masked(entry);
}

std::string maskedFormatter::masked(const log::Entry& entry) const {
  std::shared_ptr<const log::Fields> fields;
  auto m = forEntry(entry, &fields);
  // With no masker the entry goes to the inner formatter untouched; otherwise both the message and
  // the fields are masked.
  if (!m) return Formatter->Format(entry);
  log::Entry masked = maskedEntry(entry, std::move(fields));
  masked.message = m->Replace(entry.message);
  return Formatter->Format(masked);
}

void maskedFormatter::FormatLines(const log::Entry& entry, std::span<const std::string_view> messages,
                                  std::string& out) const {
  // If any line may be a workflow command, the whole batch goes one line at a time through Format,
  // so the add-mask hiding applies to each line.
  if (!masker_->Run()->Insecure() && std::any_of(messages.begin(), messages.end(), common::MayBeWorkflowCommand)) {
    // Lines that may be commands are shown one at a time, as Format shows them.
    for (std::string_view message : messages) {
      log::Entry one = entry;
      one.message = std::string(message);
      out += Format(one);
    }
    return;
  }
  std::shared_ptr<const log::Fields> fields;
  auto m = forEntry(entry, &fields);
  if (!m) return Formatter->FormatLines(entry, messages, out);
  // Each message masked on its own, into one text.
  thread_local std::string text;
  thread_local std::vector<std::size_t> ends;
  thread_local std::vector<std::string_view> views;
  text.clear();
  ends.clear();
  views.clear();
  for (std::string_view message : messages) {
    m->ReplaceTo(message, text);
    ends.push_back(text.size());
  }
  std::size_t at = 0;
  for (std::size_t end : ends) {
    views.emplace_back(text.data() + at, end - at);
    at = end;
  }
  Formatter->FormatLines(maskedEntry(entry, std::move(fields)), views, out);
  // A buffer over 1 MiB (1 << 20 bytes) is released, so one large batch does not pin that memory
  // to the thread.
  if (text.capacity() > (std::size_t{1} << 20)) std::string().swap(text);
}

std::shared_ptr<maskedFormatter> maskedFormatter::WithMasks(MaskList* masks) const {
  return std::make_shared<maskedFormatter>(Formatter, masker_->WithList(masks));
}

// The label is the jobID field when LogPrefixJobID is set and the job field otherwise. Raw step
// output gets only a coloured bar, or "[label]   | " without colour; other lines get the dry-run
// marker when set, "[label] " and a "[DEBUG] " tag at debug level.
void jobLogFormatter::prefix(const log::Entry& entry, std::string& out) const {
  const std::string label = fieldText(entry, logPrefixJobID ? "jobID" : "job");
  const std::string code = std::to_string(color);
  if (fieldTrue(entry, "raw_output")) {
    if (colour_) {
      out.append("\x1b[").append(code).append("m|\x1b[0m ");
    } else {
      out.append("[").append(label).append("]   | ");
    }
    return;
  }
  if (fieldTrue(entry, "dryrun")) {
    out.append(colour_ ? "\x1b[1m\x1b[37m\x1b[7m*DRYRUN*\x1b[0m " : "*DRYRUN* ");
  }
  if (colour_) {
    out.append("\x1b[").append(code).append("m[").append(label).append("] \x1b[0m");
  } else {
    out.append("[").append(label).append("] ");
  }
  if (entry.level == log::Level::Debug) out.append("[DEBUG] ");
}

// The prefix is built once and repeated on every line. One trailing line feed is cut from each
// message and one is always added, so "done\n" and "done" print the same line.
void jobLogFormatter::FormatLines(const log::Entry& entry, std::span<const std::string_view> messages,
                                  std::string& out) const {
  std::string head;
  prefix(entry, head);
  std::size_t size = 0;
  for (std::string_view m : messages) size += head.size() + m.size() + 1;
  out.reserve(out.size() + size);
  for (std::string_view message : messages) {
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    out.append(head).append(message) += '\n';
  }
}

// A single entry goes through the same path as a span of one message.
std::string jobLogFormatter::Format(const log::Entry& entry) const {
  std::string line;
  const std::string_view message = entry.message;
  FormatLines(entry, std::span(&message, 1), line);
  return line;
}

Context WithJobLoggerFactory(const Context& ctx, std::shared_ptr<JobLoggerFactory> factory) {
  return support::WithValue(ctx, jobLoggerFactoryContextKeyVal, std::move(factory));
}

// Gives a non-owning handle to the context's list; without one it returns a fresh empty list that
// nothing else sees, so additions to it are lost.
std::shared_ptr<MaskList> Masks(const Context& ctx) {
  if (MaskList* const* stored = ctx.Value(masksKey); stored && *stored) {
    return std::shared_ptr<MaskList>(*stored, [](MaskList*) {});
  }
  return std::make_shared<MaskList>();
}

Context WithJobLogger(const Context& ctx, const std::string& jobID, const std::string& jobName, const Config& config,
                      MaskList* masks, const model::Combination& matrix) {
  // The whole set-up runs under mux, which also guards the colour counter that nextJobColour
  // advances.
  std::lock_guard lock(mux);
  Context withMasks = support::WithValue(ctx, masksKey, masks);
  std::shared_ptr<log::Logger> logger;
  if (const auto* factory = ctx.Value(jobLoggerFactoryContextKeyVal); factory && *factory) {
    logger = (*factory)->WithJobLogger();
  }
  if (!logger) {
    logger = std::make_shared<log::Logger>();
    logger->SetOutput(support::StdoutWriter());
    if (config.JSONLogger) {
      logger->SetFormatter(std::make_shared<log::JSONFormatter>());
    } else {
      logger->SetFormatter(
          std::make_shared<jobLogFormatter>(nextJobColour(), config.LogPrefixJobID, ::isatty(STDOUT_FILENO) == 1));
    }
  }
  if (auto hook = common::LoggerHook(ctx)) logger->AddHook(hook);
  // Without a configured level the job logs everything down to Trace.
  logger->SetLevel(config.JobLoggerLevel.value_or(log::Level::Trace));
  // The formatter is always wrapped for masking, including one that came from a factory, using the
  // run's masks together with this job's list.
  logger->SetFormatter(std::make_shared<maskedFormatter>(logger->GetFormatter(), NewJobMasker(config, masks)));
  log::Entry entry =
      logger->WithFields({{"job", jobName}, {"jobID", jobID}, {"dryrun", common::Dryrun(ctx)}, {"matrix", matrix}});
  return common::WithLogger(withMasks, std::move(entry));
}

namespace {

// The masking formatter of the context's logger, or null.
std::shared_ptr<maskedFormatter> contextFormatter(const Context& ctx) {
  log::Entry entry = common::Logger(ctx);
  const auto& logger = entry.logger();
  return logger ? std::dynamic_pointer_cast<maskedFormatter>(logger->GetFormatter()) : nullptr;
}

}  // namespace

// Null when the context's logger does not mask. Otherwise it gives the point up to which a partial
// line may be written without splitting a secret, and it updates covered so that the next call
// carries on from there.
common::PartialLineCut PartialLineCut(const Context& ctx) {
  auto masked = contextFormatter(ctx);
  if (!masked) return nullptr;
  return [masked](std::string_view partial, bool whole, std::size_t& covered, std::string& head) {
    static const support::mask::Masker none;  // still hides what a cut before found secret
    auto m = masked->CurrentMasker();
    const auto cut = (m ? *m : none).SafeCut(partial, covered, whole, head);
    covered = cut.covered;
    return cut.at;
  };
}

namespace {

// The error with its text masked by `m`, keeping the error as its cause;
// the error itself when masking leaves its text as it is.
Error maskedBy(const support::mask::Masker& m, Error err) {
  std::string text = m.Replace(err.Message());
  // When masking changes nothing, the same error is returned as it is, so its identity and kind
  // are kept.
  if (text == err.Message()) return err;
  return Error::WithCause(std::move(text), err, err.Kind());
}

}  // namespace

// Errors are returned unchanged when there is no error, no masking formatter in the context, or no
// current masker.
Error MaskedError(const Context& ctx, Error err) {
  if (!err) return err;
  auto masked = contextFormatter(ctx);
  auto m = masked ? masked->CurrentMasker() : nullptr;
  if (!m) return err;
  return maskedBy(*m, std::move(err));
}

// The config's secret values are appended to the caller's values, which are taken by value, so the
// caller's vector is left unchanged.
std::shared_ptr<const common::RunMasks> NewRunMasks(const Config& config, std::vector<std::string> values) {
  for (const auto& [name, value] : config.Secrets) values.push_back(value);
  return std::make_shared<const common::RunMasks>(values, config.InsecureSecrets);
}

// Masks already set on the config win. Otherwise a single shared entry is rebuilt whenever the
// secrets or the insecure flag differ from the last call, so two configs used in turn rebuild the
// masks on every switch.
std::shared_ptr<const common::RunMasks> RunMasksOf(const Config& config) {
  if (config.Masks) return config.Masks;
  // Made once for each set of secrets.
  static std::mutex mu;
  static std::shared_ptr<const common::RunMasks> last;  // guarded by mu
  static StringMap lastSecrets;                         // guarded by mu
  std::lock_guard lock(mu);
  if (!last || lastSecrets != config.Secrets || last->Insecure() != config.InsecureSecrets) {
    last = NewRunMasks(config);
    lastSecrets = config.Secrets;
  }
  return last;
}

std::string MaskSecrets(const Config& config, std::string_view text) { return RunMasksOf(config)->Replace(text); }

// When the run masks have no masker, the error is returned as it is.
Error MaskSecrets(const Config& config, Error err) {
  if (!err) return err;
  const auto& m = RunMasksOf(config)->Masker();
  return m ? maskedBy(*m, std::move(err)) : err;
}

std::shared_ptr<support::log::Formatter> NewSecretsFormatter(std::shared_ptr<support::log::Formatter> inner,
                                                             const Config& config) {
  return std::make_shared<maskedFormatter>(std::move(inner), NewJobMasker(config, nullptr));
}

// Combines the run-wide masks with the job's own list, which may be null, as it is for
// NewSecretsFormatter.
std::shared_ptr<common::JobMasker> NewJobMasker(const Config& config, const MaskList* masks) {
  return std::make_shared<common::JobMasker>(RunMasksOf(config), masks);
}

Context withStepLogger(const Context& ctx, int stepNumber, const std::string& stepID, const std::string& stepName,
                       const std::string& stageName) {
  // stepID is stored as a one-element list so that WithCompositeStepLogger can append the ids of
  // nested steps to it.
  log::Entry entry = common::Logger(ctx).WithFields({{"stepNumber", stepNumber},
                                                     {"step", stepName},
                                                     {"stepID", std::vector<std::string>{stepID}},
                                                     {"stage", stageName}});
  return common::WithLogger(ctx, std::move(entry));
}

Context WithCompositeLogger(const Context& ctx, MaskList* masks) {
  Context withMasks = support::WithValue(ctx, masksKey, masks);
  log::Entry parent = common::Logger(ctx);
  // The new logger carries all the parent entry's fields, so the job, step and matrix labels stay
  // the same.
  log::Entry entry = compositeLogger(withMasks, parent, masks)->WithFields(parent.data());
  return common::WithLogger(withMasks, std::move(entry));
}

// Appends to the parent's stepID list: ["2"] with "build" becomes ["2", "build"]. Items that are
// not strings are dropped, and a missing or non-list field gives just [stepID].
Context WithCompositeStepLogger(const Context& ctx, const std::string& stepID) {
  log::Entry parent = common::Logger(ctx);
  std::vector<std::string> ids;
  if (auto it = parent.data().find("stepID"); it != parent.data().end()) {
    if (const auto* list = it->second.AsList()) {
      for (const auto& item : *list) {
        if (const auto* s = item.AsString()) ids.push_back(*s);
      }
    }
  }
  ids.push_back(stepID);
  return common::WithLogger(ctx, parent.WithField("stepID", ids));
}

}  // namespace vellicor::runner
