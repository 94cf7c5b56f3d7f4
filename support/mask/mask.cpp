#include "support/mask/mask.h"

#include <algorithm>

#include "support/mask/cut.h"
#include "support/mask/mask_testing.h"
#include "support/mask/spans.h"

namespace vellicor::support::mask {

// A part of the masks, from position `from` of the masker's list, and its
// automaton. Several threads may scan with one part at once.
class Masker::Level {
 public:
  Level(const std::vector<MaskRef>& all, std::size_t from, const AutomatonLimits& limits)
      : from_(from),
        size_(all.size() - from),
        automaton_(std::vector<MaskRef>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()), limits),
        built_(automaton_.memoryBytes()) {}

  std::size_t from() const { return from_; }
  std::size_t size() const { return size_; }
  const MaskAutomaton& automaton() const { return automaton_; }
  // What the automaton held when built, about the work of building it.
  std::size_t built() const { return built_; }

 private:
  const std::size_t from_, size_;
  const MaskAutomaton automaton_;
  const std::size_t built_;
};

// The parts that cover every mask of a masker at one time; masking takes
// the union of the spans of all of them.
class Masker::Matcher final : public CutMatcher {
 public:
  explicit Matcher(std::vector<std::shared_ptr<const Level>> levels) : levels_(std::move(levels)) {
    for (const auto& level : levels_) {
      longest_ = std::max(longest_, level->automaton().longest());
      built_ += level->built();
    }
  }

  SpanUnion collect(std::string_view text) const override {
    SpanUnion all;
    if (levels_.size() == 1) {
      levels_.front()->automaton().scan(text, all);
      return all;
    }
    for (const auto& level : levels_) {
      SpanUnion own;
      level->automaton().scan(text, own);
      all.addAll(own);
    }
    return all;
  }

  std::size_t pendingTail(std::string_view text) const override {
    std::size_t pending = 0;
    for (const auto& level : levels_) pending = std::max(pending, level->automaton().pendingTail(text));
    return pending;
  }

  std::size_t longest() const override { return longest_; }

  const std::vector<std::shared_ptr<const Level>>& levels() const { return levels_; }

  // Counts the passes a text of `bytes` took beyond the first; gives true
  // once, when they have cost about what building the parts as one would.
  bool charge(std::size_t bytes) const {
    if (levels_.size() < 2) return false;
    const uint64_t extra = uint64_t{bytes} * (levels_.size() - 1);
    const uint64_t before = extra_.fetch_add(extra, std::memory_order_relaxed);
    return before < built_ && before + extra >= built_;
  }

 private:
  const std::vector<std::shared_ptr<const Level>> levels_;
  std::size_t longest_ = 0;
  uint64_t built_ = 0;  // about the work of building the parts
  mutable std::atomic<uint64_t> extra_{0};
};

namespace {
std::atomic<uint64_t> nextMaskerID{1};
}  // namespace

Masker::Masker() : id_(nextMaskerID.fetch_add(1)) {}
Masker::~Masker() = default;

Masker::Masker(const Masker& other) : id_(nextMaskerID.fetch_add(1)) {
  std::shared_lock l(other.mu_);
  masks_ = other.masks_;
  seen_ = other.seen_;  // views into the strings both now hold
  matcher_ = other.matcher_;
  levels_ = other.levels_;
  limits_ = other.limits_;
}

Masker& Masker::operator=(const Masker& other) {
  if (this == &other) return *this;
  std::scoped_lock l(mu_, other.mu_);
  masks_ = other.masks_;
  seen_ = other.seen_;
  matcher_ = other.matcher_;
  levels_ = other.levels_;
  limits_ = other.limits_;
  version_.fetch_add(1, std::memory_order_release);
  return *this;
}

bool Masker::addOne(std::string_view mask) {
  if (mask.empty() || seen_.contains(mask)) return false;
  auto stored = std::make_shared<const std::string>(mask);
  seen_.emplace(*stored);
  masks_.push_back(std::move(stored));
  matcher_.reset();
  version_.fetch_add(1, std::memory_order_release);
  return true;
}

bool Masker::Add(std::string_view secret) {
  std::unique_lock l(mu_);
  bool added = addOne(secret);
  for (std::string_view line : LinesWorthMasking(secret)) added = addOne(line) || added;
  return added;
}

bool Masker::Empty() const {
  std::shared_lock l(mu_);
  return masks_.empty();
}

std::vector<std::string> Masker::Masks() const {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  out.reserve(masks_.size());
  for (const auto& m : masks_) out.push_back(*m);
  return out;
}

std::shared_ptr<const Masker::Matcher> Masker::matcher() const {
  {
    std::shared_lock l(mu_);
    if (matcher_ || masks_.empty()) return matcher_;
  }
  std::unique_lock l(mu_);
  if (!matcher_ && !masks_.empty()) {
    // The masks added since the last build become one part, together with
    // the parts before them that are less than twice as large as what is
    // merged: every part is then at most half the one before it, so there
    // are at most about log2(masks) parts, and a mask is built again only
    // into a part at least half as large again as its last one.
    std::size_t from = levels_.empty() ? 0 : levels_.back()->from() + levels_.back()->size();
    while (!levels_.empty() && 2 * (masks_.size() - from) > levels_.back()->size()) {
      from = levels_.back()->from();
      levels_.pop_back();
    }
    if (from < masks_.size()) levels_.push_back(std::make_shared<const Level>(masks_, from, limits_));
    matcher_ = std::make_shared<const Matcher>(levels_);
  }
  return matcher_;
}

void Masker::merge(const Matcher* m) const {
  std::unique_lock l(mu_);
  if (matcher_.get() != m || masks_.empty()) return;
  levels_.assign(1, std::make_shared<const Level>(masks_, 0, limits_));
  matcher_ = std::make_shared<const Matcher>(levels_);
  version_.fetch_add(1, std::memory_order_release);
}

Masker::Cut Masker::SafeCut(std::string_view text, std::size_t covered, bool whole, std::string& head) const {
  auto m = matcher();
  if (m) return CutText(*m, text, covered, whole, head);
  if (covered == 0) return {text.size(), 0};
  // No masks now, yet the start was found secret before: it stays hidden.
  covered = std::min(covered, text.size());
  head.append(MaskReplacement);
  head.append(text.substr(covered));
  return {text.size(), 0};
}

std::size_t Masker::SafeCut(std::string_view text) const {
  std::string head;
  return SafeCut(text, 0, false, head).at;
}

namespace {
// The matcher a thread masked with last, which it holds on to until it
// masks with another masker or ends.
struct ThreadMatcher {
  uint64_t masker = 0, version = 0;
  std::shared_ptr<const void> matcher;
};
thread_local ThreadMatcher threadMatcher;
}  // namespace

std::string Masker::Replace(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  ReplaceTo(text, out);
  return out;
}

void Masker::ReplaceTo(std::string_view text, std::string& out) const {
  if (text.empty()) return;
  ThreadMatcher& c = threadMatcher;
  const Matcher* m = nullptr;
  std::shared_ptr<const Matcher> held;
  if (c.masker == id_ && c.version == version_.load(std::memory_order_acquire)) {
    m = static_cast<const Matcher*>(c.matcher.get());
  } else {
    held = matcher();
    {
      // Kept only while it is the matcher of the set as it stands: a set
      // changed meanwhile is looked at again by the next call.
      std::shared_lock l(mu_);
      if (held == matcher_) c = ThreadMatcher{id_, version_.load(std::memory_order_relaxed), held};
    }
    m = held.get();
  }
  if (!m) {
    out.append(text);
    return;
  }
  SpanUnion spans = m->collect(text);
  AppendRuns(text, spans.runs(), out);
  if (m->charge(text.size())) merge(m);
}

void MaskerTesting::SetLimits(Masker& masker, const AutomatonLimits& limits) {
  std::unique_lock l(masker.mu_);
  masker.limits_ = limits;
  masker.levels_.clear();
  masker.matcher_.reset();
  masker.version_.fetch_add(1, std::memory_order_release);
}

std::vector<MaskerTesting::Part> MaskerTesting::Parts(const Masker& masker) {
  std::vector<Part> out;
  auto m = masker.matcher();
  if (!m) return out;
  for (const auto& level : m->levels()) {
    const MaskAutomaton& a = level->automaton();
    out.push_back({level->size(), a.tabled(), a.depth(), a.states(), a.classes(), a.memoryBytes()});
  }
  return out;
}

}  // namespace vellicor::support::mask
