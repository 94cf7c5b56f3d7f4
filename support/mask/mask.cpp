#include "support/mask/mask.h"

#include "support/mask/mask_testing.h"

#include <hs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <utility>

namespace vellicor::support::mask {

namespace {

struct Span {
  std::size_t start, end;
};

// The union of spans, kept as sorted, disjoint runs that do not touch.
// Spans arriving in order of their end, as the matcher reports them, merge
// on the fly in amortised constant time; any other order is sorted once at
// the end.
class SpanUnion {
 public:
  void add(std::size_t start, std::size_t end) {
    if (!runs_.empty() && end < runs_.back().end) {
      inOrder_ = false;
    }
    if (!inOrder_) {
      runs_.push_back({start, end});
      return;
    }
    while (!runs_.empty() && start <= runs_.back().end) {
      start = std::min(start, runs_.back().start);
      runs_.pop_back();
    }
    runs_.push_back({start, end});
  }

  const std::vector<Span>& runs() {
    if (inOrder_) return runs_;
    std::sort(runs_.begin(), runs_.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    std::vector<Span> merged;
    for (const Span& s : runs_) {
      if (!merged.empty() && s.start <= merged.back().end) {
        merged.back().end = std::max(merged.back().end, s.end);
      } else {
        merged.push_back(s);
      }
    }
    runs_ = std::move(merged);
    inOrder_ = true;
    return runs_;
  }

 private:
  std::vector<Span> runs_;
  bool inOrder_ = true;
};

void appendRuns(std::string_view text, const std::vector<Span>& runs, std::string& out) {
  std::size_t at = 0;
  for (const Span& r : runs) {
    out.append(text.substr(at, r.start - at));
    out.append(MaskReplacement);
    at = r.end;
  }
  out.append(text.substr(at));
}

bool asciiPunct(unsigned char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

bool LineWorthMasking(std::string_view line) {
  std::size_t chars = 0;
  bool plain = true;
  for (char ch : line) {
    auto c = static_cast<unsigned char>(ch);
    if (space(c)) continue;
    if ((c & 0xC0) != 0x80) ++chars;  // continuation bytes belong to the character before
    if (!asciiPunct(c)) plain = false;
  }
  return chars >= 3 && !plain;
}

// An Aho-Corasick automaton over the masks that gives, at each text
// position, the longest mask ending there: one step per byte (amortised),
// however the masks nest. The matcher falls back to it when a text makes
// the literal database report far more matches than bytes, as masks that
// end one another ("aaa", "aaaa", ...) do over a run of one byte.
class LongestMaskAutomaton {
 public:
  explicit LongestMaskAutomaton(const std::vector<std::string>& masks) : nodes_(1) {
    std::size_t bytes = 0;
    for (const std::string& m : masks) bytes += m.size();
    nodes_.reserve(bytes + 1);
    edges_.reserve(bytes + 1);
    for (const std::string& m : masks) insert(m);
    densify();
    link();
  }

  void scan(std::string_view text, SpanUnion& spans) const {
    uint32_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      state = step(state, static_cast<unsigned char>(text[i]));
      if (uint32_t len = nodes_[state].longest) spans.add(i + 1 - len, i + 1);
    }
  }

  // The length of the longest end of the text that begins a mask: a mask
  // may still begin that far from the end, however the text goes on. Only
  // the last bytes, as many as the longest mask, are looked at.
  std::size_t pendingTail(std::string_view text, std::size_t longest) const {
    uint32_t state = 0;
    for (std::size_t i = text.size() - std::min(text.size(), longest); i < text.size(); ++i)
      state = step(state, static_cast<unsigned char>(text[i]));
    return nodes_[state].depth;
  }

  // Marks in `ends` (one flag per byte of the text) the positions just past
  // the end of a mask.
  void markEnds(std::string_view text, std::vector<bool>& ends) const {
    uint32_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      state = step(state, static_cast<unsigned char>(text[i]));
      if (nodes_[state].longest) ends[i + 1] = true;
    }
  }

  // Whether a mask may begin the text: false once the text leaves every
  // mask before one ends.
  bool mayBegin(std::string_view text) const {
    uint32_t node = 0;
    for (char ch : text) {
      node = child(node, static_cast<unsigned char>(ch));
      if (node == 0) return false;
      if (nodes_[node].longest == nodes_[node].depth) return true;  // a mask ends at this node itself
    }
    return true;
  }

 private:
  // The children of a node are a list of edges in one shared array, so
  // that building costs no allocation per node; a node with many children
  // also gets a table by byte, so that a step costs no long walk.
  struct Node {
    uint32_t edges = 0;  // the first edge, 0 for none
    uint32_t fail = 0;
    uint32_t longest = 0;  // the longest mask that ends this node's text
    uint32_t table = 0;    // 1 + its index in tables_, 0 for none
    uint32_t depth = 0;    // the length of the node's text
  };
  static constexpr int kTableAt = 16;  // children that earn a node a table
  struct Edge {
    unsigned char byte;
    uint32_t to;
    uint32_t next;  // the node's next edge, 0 for none
  };

  // The child of a node by a byte, 0 when there is none.
  uint32_t child(uint32_t node, unsigned char c) const {
    if (node == 0) return root_[c];
    if (uint32_t t = nodes_[node].table) return tables_[t - 1][c];
    for (uint32_t e = nodes_[node].edges; e != 0; e = edges_[e].next) {
      if (edges_[e].byte == c) return edges_[e].to;
    }
    return 0;
  }

  uint32_t step(uint32_t state, unsigned char c) const {
    while (state != 0 && child(state, c) == 0) state = nodes_[state].fail;
    return child(state, c);
  }

  void insert(std::string_view mask) {
    uint32_t node = 0;
    for (char ch : mask) {
      auto c = static_cast<unsigned char>(ch);
      uint32_t to = child(node, c);
      if (to == 0) {
        to = static_cast<uint32_t>(nodes_.size());
        const uint32_t depth = nodes_[node].depth + 1;
        nodes_.emplace_back().depth = depth;
        if (node == 0) {
          root_[c] = to;
        } else {
          edges_.push_back({c, to, nodes_[node].edges});
          nodes_[node].edges = static_cast<uint32_t>(edges_.size() - 1);
        }
      }
      node = to;
    }
    nodes_[node].longest = static_cast<uint32_t>(mask.size());
  }

  void densify() {
    for (Node& n : nodes_) {
      int children = 0;
      for (uint32_t e = n.edges; e != 0 && children < kTableAt; e = edges_[e].next) ++children;
      if (children < kTableAt) continue;
      auto& table = tables_.emplace_back();
      table.fill(0);
      for (uint32_t e = n.edges; e != 0; e = edges_[e].next) table[edges_[e].byte] = edges_[e].to;
      n.table = static_cast<uint32_t>(tables_.size());
    }
  }

  // Failure links in breadth-first order, and the longest mask of each
  // node's text taken over from its failure node.
  void link() {
    std::vector<uint32_t> queue;
    for (uint32_t to : root_) {
      if (to != 0) queue.push_back(to);
    }
    for (std::size_t q = 0; q < queue.size(); ++q) {
      uint32_t node = queue[q];
      for (uint32_t e = nodes_[node].edges; e != 0; e = edges_[e].next) {
        const uint32_t to = edges_[e].to;
        const unsigned char c = edges_[e].byte;
        nodes_[to].fail = step(nodes_[node].fail, c);
        nodes_[to].longest = std::max(nodes_[to].longest, nodes_[nodes_[to].fail].longest);
        queue.push_back(to);
      }
    }
  }

  std::vector<Node> nodes_;
  std::vector<Edge> edges_ = std::vector<Edge>(1);  // edge 0 stands for none
  std::vector<std::array<uint32_t, 256>> tables_;
  std::array<uint32_t, 256> root_{};
};

// A mask too long to be worth its automaton, which takes a node and an
// edge (some 32 bytes) for each of its bytes: matched the Knuth-Morris-Pratt
// way instead, with four bytes of table for each of its own. Secrets of a
// usual size never are; a mask of a few MiB that a step adds is.
class LongMask {
 public:
  static constexpr std::size_t kFrom = 64 << 10;  // masks this long or longer

  explicit LongMask(std::string mask) : mask_(std::move(mask)), fail_(mask_.size()) {
    // fail_[i]: the length of the longest proper prefix of the mask's first
    // i + 1 bytes that also ends them.
    uint32_t k = 0;
    for (std::size_t i = 1; i < mask_.size(); ++i) {
      while (k > 0 && mask_[i] != mask_[k]) k = fail_[k - 1];
      if (mask_[i] == mask_[k]) ++k;
      fail_[i] = k;
    }
  }

  std::size_t size() const { return mask_.size(); }

  void scan(std::string_view text, SpanUnion& spans) const {
    if (text.size() < mask_.size()) return;
    each(text, [&](std::size_t end) { spans.add(end - mask_.size(), end); });
  }

  // As LongestMaskAutomaton::pendingTail.
  std::size_t pendingTail(std::string_view text) const {
    uint32_t state = 0;
    for (std::size_t i = text.size() - std::min(text.size(), mask_.size()); i < text.size(); ++i) {
      state = step(state, text[i]);
      if (state == mask_.size() && i + 1 < text.size()) state = fail_[state - 1];
    }
    return state;
  }

  void markEnds(std::string_view text, std::vector<bool>& ends) const {
    each(text, [&](std::size_t end) { ends[end] = true; });
  }

  bool mayBegin(std::string_view text) const {
    const std::size_t n = std::min(text.size(), mask_.size());
    return text.substr(0, n) == std::string_view(mask_).substr(0, n);
  }

 private:
  uint32_t step(uint32_t state, char c) const {
    while (state > 0 && mask_[state] != c) state = fail_[state - 1];
    return mask_[state] == c ? state + 1 : 0;
  }

  // Calls `found` with the end of every occurrence, in order.
  template <class F>
  void each(std::string_view text, F&& found) const {
    uint32_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      state = step(state, text[i]);
      if (state == mask_.size()) {
        found(i + 1);
        state = fail_[state - 1];
      }
    }
  }

  const std::string mask_;
  std::vector<uint32_t> fail_;
};

// A part of the masks, from position `from` of the masker's list, compiled
// into one literal database, or matched by the automaton alone: the
// database scans long texts the quicker, the automaton is built in a
// fraction of the time. The first part built (the job's secrets, which then
// mask its whole log) gets the database; the parts that masks added a line
// at a time make are rebuilt often and get the automaton. Scratch space,
// which a scan needs for itself, is pooled so that several threads can scan
// at once.
class Masker::Level {
 public:
  Level(const std::vector<std::string>& all, std::size_t from, bool database) : from_(from), size_(all.size() - from) {
    for (std::size_t i = from; i < all.size(); ++i) {
      const std::string& m = all[i];
      longest_ = std::max(longest_, m.size());
      if (m.size() >= LongMask::kFrom) {
        long_.emplace_back(m);
      } else {
        masks_.push_back(m);
        longestShort_ = std::max(longestShort_, m.size());
      }
    }
    if (!database || masks_.empty()) return;
    std::vector<const char*> exprs;
    std::vector<unsigned> flags(masks_.size(), 0), ids;
    std::vector<std::size_t> lens;
    for (std::size_t i = 0; i < masks_.size(); ++i) {
      exprs.push_back(masks_[i].data());
      ids.push_back(static_cast<unsigned>(i));
      lens.push_back(masks_[i].size());
    }
    hs_compile_error_t* err = nullptr;
    if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(), static_cast<unsigned>(masks_.size()),
                             HS_MODE_BLOCK, nullptr, &db_, &err) != HS_SUCCESS) {
      // Masking still works without the database, only slower.
      hs_free_compile_error(err);
      db_ = nullptr;
      return;
    }
    if (hs_alloc_scratch(db_, &proto_) != HS_SUCCESS) {
      hs_free_database(db_);
      db_ = nullptr;
      proto_ = nullptr;
      return;
    }
    if (hs_clone_scratch(proto_, &first_) != HS_SUCCESS) first_ = nullptr;
  }

  ~Level() {
    for (hs_scratch_t* s : pool_) hs_free_scratch(s);
    if (first_) hs_free_scratch(first_);
    if (proto_) hs_free_scratch(proto_);
    if (db_) hs_free_database(db_);
  }

  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

  std::size_t from() const { return from_; }
  std::size_t size() const { return size_; }
  std::size_t longest() const { return longest_; }

  // See LongestMaskAutomaton: pendingTail, markEnds and mayBegin.
  std::size_t PendingTail(std::string_view text) const {
    std::size_t pending = masks_.empty() ? 0 : automaton().pendingTail(text, longestShort_);
    for (const LongMask& m : long_) pending = std::max(pending, m.pendingTail(text));
    return pending;
  }
  void MarkEnds(std::string_view text, std::vector<bool>& ends) const {
    if (!masks_.empty()) automaton().markEnds(text, ends);
    for (const LongMask& m : long_) m.markEnds(text, ends);
  }
  bool MayBegin(std::string_view text) const {
    if (!masks_.empty() && automaton().mayBegin(text)) return true;
    return std::any_of(long_.begin(), long_.end(), [&](const LongMask& m) { return m.mayBegin(text); });
  }

  // The spans of every occurrence of a mask of this part.
  SpanUnion Collect(std::string_view text, bool automatonOnly) const {
    SpanUnion spans;
    if (!masks_.empty() && !(!automatonOnly && db_ && scanAll(text, spans))) {
      spans = SpanUnion();
      automaton().scan(text, spans);
    }
    for (const LongMask& m : long_) m.scan(text, spans);  // out of order: the union sorts them once
    return spans;
  }

 private:
  struct ScanState {
    const std::vector<std::string>* masks;
    std::size_t base;
    SpanUnion* spans;
    std::size_t budget;  // matches still taken before the scan gives up
  };

  static int onMatch(unsigned id, unsigned long long, unsigned long long to, unsigned, void* ctx) {
    auto* st = static_cast<ScanState*>(ctx);
    if (st->budget == 0) return 1;  // stops the scan
    --st->budget;
    std::size_t end = st->base + static_cast<std::size_t>(to);
    st->spans->add(end - (*st->masks)[id].size(), end);
    return 0;
  }

  // Scans in windows that the matcher's length type can hold, each window
  // overlapping the one before by the longest mask less one byte. Gives
  // false when the scan could not be made or reported more matches than
  // the text has bytes (and some to spare).
  bool scanAll(std::string_view text, SpanUnion& spans) const {
    hs_scratch_t* scratch = acquire();
    if (!scratch) return false;
    constexpr std::size_t window = std::size_t{1} << 30;
    bool ok = true;
    std::size_t base = 0;
    ScanState st{&masks_, 0, &spans, text.size() + 64};
    while (ok) {
      std::size_t len = std::min(window, text.size() - base);
      st.base = base;
      ok = hs_scan(db_, text.data() + base, static_cast<unsigned>(len), 0, scratch, &Level::onMatch, &st) == HS_SUCCESS;
      if (base + len >= text.size()) break;
      base += len - std::min(len - 1, longestShort_ - 1);
    }
    release(scratch);
    return ok;
  }

  // Built the first time a text needs it.
  const LongestMaskAutomaton& automaton() const {
    std::call_once(automatonOnce_, [this] { automaton_ = std::make_unique<LongestMaskAutomaton>(masks_); });
    return *automaton_;
  }

  // One thread at a time takes the first scratch without a lock; the
  // others take theirs from the pool.
  hs_scratch_t* acquire() const {
    if (first_ && !firstBusy_.exchange(true, std::memory_order_acquire)) return first_;
    {
      std::lock_guard l(poolMu_);
      if (!pool_.empty()) {
        hs_scratch_t* s = pool_.back();
        pool_.pop_back();
        return s;
      }
    }
    hs_scratch_t* s = nullptr;
    if (hs_clone_scratch(proto_, &s) != HS_SUCCESS) return nullptr;
    return s;
  }

  void release(hs_scratch_t* s) const {
    if (s == first_) {
      firstBusy_.store(false, std::memory_order_release);
      return;
    }
    std::lock_guard l(poolMu_);
    pool_.push_back(s);
  }

  std::vector<std::string> masks_;  // those of the database and the automaton
  std::vector<LongMask> long_;
  const std::size_t from_, size_;
  std::size_t longest_ = 0;
  std::size_t longestShort_ = 0;  // the longest of masks_, the database's and the automaton's
  hs_database_t* db_ = nullptr;
  hs_scratch_t* proto_ = nullptr;
  hs_scratch_t* first_ = nullptr;               // a clone of proto_, never in the pool
  mutable std::atomic<bool> firstBusy_{false};  // whether first_ is in use
  mutable std::mutex poolMu_;
  mutable std::vector<hs_scratch_t*> pool_;  // guarded by poolMu_
  mutable std::once_flag automatonOnce_;
  mutable std::unique_ptr<const LongestMaskAutomaton> automaton_;  // set once, under automatonOnce_
};

// The parts that cover every mask of a masker at one time; masking takes
// the union of the spans of all of them.
class Masker::Matcher {
 public:
  explicit Matcher(std::vector<std::shared_ptr<const Level>> levels) : levels_(std::move(levels)) {
    for (const auto& level : levels_) longest_ = std::max(longest_, level->longest());
  }

  // See Masker::SafeCut.
  std::size_t Cut(std::string_view text) const {
    // No byte from `keep` on is handed on: a mask may begin there and run
    // past the text's end. A mask that begins before it ends within the
    // text.
    std::size_t pending = 0;
    for (const auto& level : levels_) pending = std::max(pending, level->PendingTail(text));
    const std::size_t keep = text.size() - pending;
    if (keep == 0) return 0;  // the whole text may begin a longer mask
    SpanUnion spans = collect(text, false);
    for (const Span& run : spans.runs()) {
      if (run.end <= keep) continue;
      if (run.start >= keep) break;
      // The cut would fall inside this run: cut before it, or, when it
      // begins the text, where it divides.
      return run.start > 0 ? run.start : divide(text, keep, run.end);
    }
    return keep;
  }

  std::string Replace(std::string_view text, bool automatonOnly = false) const {
    std::string out;
    out.reserve(text.size());
    ReplaceTo(text, out, automatonOnly);
    return out;
  }

  void ReplaceTo(std::string_view text, std::string& out, bool automatonOnly = false) const {
    appendRuns(text, collect(text, automatonOnly).runs(), out);
  }

 private:
  // Where a run of masks from the text's start to `runEnd`, past `keep`,
  // may be cut at or before `keep`: the last place, within four times the
  // longest mask (and 16 KiB), that divides it. Else `keep`, though some
  // bytes of the masks that cross it may then show: a run that no place
  // divides is made of one mask's copies overlapping as a copy's end never
  // meets another's start ("abcab" over "abcabcabc..."), which no text but
  // a step's own doing holds for a whole partial line. The look costs at
  // most the window times a few KiB, and a few scans of the longest mask's
  // reach.
  std::size_t divide(std::string_view text, std::size_t keep, std::size_t runEnd) const {
    constexpr int kTries = 16;                   // candidates looked at closely
    constexpr std::size_t kWindow = 16 << 10;    // places looked at
    constexpr std::size_t kBeginLook = 4 << 10;  // bytes of a place looked at to tell whether a mask may begin there
    const std::size_t span = std::min(4 * longest_, kWindow);
    const std::size_t from = keep > span ? keep - span : 1;
    // A place that divides ends one mask and begins another.
    const std::size_t scanFrom = from > longest_ ? from - longest_ : 0;
    std::vector<bool> ends(keep - scanFrom + 1);
    for (const auto& level : levels_) level->MarkEnds(text.substr(scanFrom, keep - scanFrom), ends);
    int tries = 0;
    for (std::size_t c = keep; c >= from && tries < kTries; --c) {
      if (!ends[c - scanFrom]) continue;
      const std::string_view rest = text.substr(c, std::min(longest_, kBeginLook));
      if (std::none_of(levels_.begin(), levels_.end(), [&](const auto& l) { return l->MayBegin(rest); })) continue;
      ++tries;
      if (divides(text, c, runEnd)) return c;
    }
    return keep;
  }

  // Whether the masks found in the text before `cut` alone and in the text
  // from it alone still cover the run [0, runEnd) that spans it. Only the
  // bytes within the longest mask of the cut need a look: any byte further
  // off lies in an occurrence that does not reach the cut.
  bool divides(std::string_view text, std::size_t cut, std::size_t runEnd) const {
    const std::size_t reach = longest_;
    const std::size_t beforeFrom = cut > 2 * reach ? cut - 2 * reach : 0;
    SpanUnion before = collect(text.substr(beforeFrom, cut - beforeFrom), false);
    const std::size_t need = cut > reach ? cut - reach : 0;  // covered from here to the cut
    const auto& b = before.runs();
    if (b.empty() || b.back().end != cut - beforeFrom || b.back().start > need - beforeFrom) return false;
    SpanUnion after = collect(text.substr(cut, 2 * reach), false);
    const auto& a = after.runs();
    const std::size_t upTo = std::min(runEnd, cut + reach) - cut;  // covered from the cut to here
    return !a.empty() && a.front().start == 0 && a.front().end >= upTo;
  }

  // The union of the spans of every part: the runs each part found, which
  // are few beside its matches.
  SpanUnion collect(std::string_view text, bool automatonOnly) const {
    if (levels_.size() == 1) return levels_.front()->Collect(text, automatonOnly);
    SpanUnion all;
    for (const auto& level : levels_) {
      SpanUnion own = level->Collect(text, automatonOnly);
      for (const Span& run : own.runs()) all.add(run.start, run.end);
    }
    return all;
  }

  const std::vector<std::shared_ptr<const Level>> levels_;
  std::size_t longest_ = 0;
};

namespace {
std::atomic<uint64_t> nextMaskerID{1};
}  // namespace

Masker::Masker() : id_(nextMaskerID.fetch_add(1)) {}
Masker::~Masker() = default;

Masker::Masker(const Masker& other) : id_(nextMaskerID.fetch_add(1)) {
  std::shared_lock l(other.mu_);
  masks_ = other.masks_;
  seen_ = other.seen_;
  matcher_ = other.matcher_;
  levels_ = other.levels_;
}

Masker& Masker::operator=(const Masker& other) {
  if (this == &other) return *this;
  std::scoped_lock l(mu_, other.mu_);
  masks_ = other.masks_;
  seen_ = other.seen_;
  matcher_ = other.matcher_;
  levels_ = other.levels_;
  version_.fetch_add(1, std::memory_order_release);
  return *this;
}

bool Masker::addOne(std::string_view mask) {
  if (mask.empty()) return false;
  auto [it, fresh] = seen_.emplace(mask);
  if (!fresh) return false;
  masks_.emplace_back(mask);
  matcher_.reset();
  version_.fetch_add(1, std::memory_order_release);
  return true;
}

bool Masker::Add(std::string_view secret) {
  std::unique_lock l(mu_);
  bool added = addOne(secret);
  if (secret.find('\n') == std::string_view::npos) return added;
  std::size_t start = 0;
  while (start <= secret.size()) {
    std::size_t end = secret.find('\n', start);
    if (end == std::string_view::npos) end = secret.size();
    std::string_view line = secret.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (LineWorthMasking(line)) added = addOne(line) || added;
    start = end + 1;
  }
  return added;
}

bool Masker::Empty() const {
  std::shared_lock l(mu_);
  return masks_.empty();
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
    // are at most about log2(masks) parts, and a mask is compiled again
    // only into a part at least half as large again as its last one.
    const bool first = levels_.empty();
    std::size_t from = first ? 0 : levels_.back()->from() + levels_.back()->size();
    while (!levels_.empty() && 2 * (masks_.size() - from) > levels_.back()->size()) {
      from = levels_.back()->from();
      levels_.pop_back();
    }
    if (from < masks_.size()) levels_.push_back(std::make_shared<const Level>(masks_, from, first));
    matcher_ = std::make_shared<const Matcher>(levels_);
  }
  return matcher_;
}

std::size_t Masker::SafeCut(std::string_view text) const {
  auto m = matcher();
  return m ? m->Cut(text) : text.size();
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
  if (m) {
    m->ReplaceTo(text, out);
  } else {
    out.append(text);
  }
}

std::string MaskerTesting::ReplaceByAutomaton(const Masker& masker, std::string_view text) {
  auto m = masker.matcher();
  if (!m || text.empty()) return std::string(text);
  return m->Replace(text, true);
}

}  // namespace vellicor::support::mask
