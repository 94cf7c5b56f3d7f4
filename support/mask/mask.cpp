#include "support/mask/mask.h"

#include "support/mask/mask_testing.h"

#include <hs.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vellicor::support::mask {

namespace {

struct Span {
  std::size_t start, end;
};

// The union of spans, kept as sorted, disjoint runs that do not touch.
// Spans arriving in order of their start or of their end merge on the fly
// in amortised constant time; any other order is sorted once at the end.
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

  // A span that begins at or after the start of every span added before.
  void addFromStart(std::size_t start, std::size_t end) {
    if (inOrder_ && !runs_.empty() && start <= runs_.back().end) {
      runs_.back().end = std::max(runs_.back().end, end);
      return;
    }
    add(start, end);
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

// The text with each run, as far as it lies before `upTo`, replaced.
void appendRuns(std::string_view text, const std::vector<Span>& runs, std::string& out,
                std::size_t upTo = std::string_view::npos) {
  upTo = std::min(upTo, text.size());
  std::size_t at = 0;
  for (const Span& r : runs) {
    if (r.start >= upTo) break;
    out.append(text.substr(at, r.start - at));
    out.append(MaskReplacement);
    at = std::min(r.end, upTo);
  }
  out.append(text.substr(at, upTo - at));
}

bool asciiPunct(unsigned char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

using MaskRef = std::shared_ptr<const std::string>;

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

// The children of trie nodes, as a list of edges in one shared array, so
// that building costs no allocation per node; a node with many children
// also gets a table by byte, so that a step costs no long walk.
class Children {
 public:
  static constexpr int kTableAt = 16;  // children that earn a node a table

  uint32_t child(uint32_t node, unsigned char c) const {
    if (node == 0) return root_[c];
    if (uint32_t t = table_[node]) return tables_[t - 1][c];
    for (uint32_t e = first_[node]; e != 0; e = edges_[e].next) {
      if (edges_[e].byte == c) return edges_[e].to;
    }
    return 0;
  }

  // Gives the child by `c`, made as node `fresh` when there is none.
  uint32_t childOrAdd(uint32_t node, unsigned char c, uint32_t fresh, bool* made) {
    *made = false;
    if (uint32_t to = child(node, c)) return to;
    *made = true;
    first_.resize(std::max<std::size_t>(first_.size(), fresh + 1), 0);
    table_.resize(first_.size(), 0);
    if (node == 0) {
      root_[c] = fresh;
    } else {
      edges_.push_back({c, fresh, first_[node]});
      first_[node] = static_cast<uint32_t>(edges_.size() - 1);
    }
    return fresh;
  }

  void reserve(std::size_t nodes) {
    first_.reserve(nodes + 1);
    table_.reserve(nodes + 1);
    edges_.reserve(nodes + 1);
  }

  // Gives the nodes with many children their tables.
  void densify() {
    for (std::size_t n = 1; n < first_.size(); ++n) {
      int children = 0;
      for (uint32_t e = first_[n]; e != 0 && children < kTableAt; e = edges_[e].next) ++children;
      if (children < kTableAt) continue;
      auto& table = tables_.emplace_back();
      table.fill(0);
      for (uint32_t e = first_[n]; e != 0; e = edges_[e].next) table[edges_[e].byte] = edges_[e].to;
      table_[n] = static_cast<uint32_t>(tables_.size());
    }
  }

  template <class F>
  void each(uint32_t node, F&& f) const {
    if (node == 0) {
      for (int c = 0; c < 256; ++c) {
        if (root_[c]) f(static_cast<unsigned char>(c), root_[c]);
      }
      return;
    }
    for (uint32_t e = first_[node]; e != 0; e = edges_[e].next) f(edges_[e].byte, edges_[e].to);
  }

 private:
  struct Edge {
    unsigned char byte;
    uint32_t to;
    uint32_t next;  // the node's next edge, 0 for none
  };
  std::array<uint32_t, 256> root_{};
  std::vector<uint32_t> first_ = std::vector<uint32_t>(1);  // a node's first edge, 0 for none
  std::vector<uint32_t> table_ = std::vector<uint32_t>(1);  // 1 + its index in tables_, 0 for none
  std::vector<Edge> edges_ = std::vector<Edge>(1);          // edge 0 stands for none
  std::vector<std::array<uint32_t, 256>> tables_;
};

namespace {

// Whether the first `n` bytes of `a` and `b` agree, compared a block
// at a time; `work` counts the bytes looked at.
bool sameBytes(const char* a, const char* b, std::size_t n, std::size_t& work) {
  constexpr std::size_t kBlock = 256;
  for (std::size_t at = 0; at < n; at += kBlock) {
    const std::size_t len = std::min(kBlock, n - at);
    work += len;
    if (std::memcmp(a + at, b + at, len) != 0) return false;
  }
  return true;
}

}  // namespace

// An Aho-Corasick automaton over the masks that gives, at each text
// position, the longest mask ending there: one step per byte (amortised),
// however the masks nest. The masker falls back to it when a text makes
// the prefix trie work far more than its length, as masks that end one
// another ("aaa", "aaaa", ...) do over a run of one byte.
class LongestMaskAutomaton {
 public:
  explicit LongestMaskAutomaton(const std::vector<const std::string*>& masks) {
    std::size_t bytes = 0;
    for (const std::string* m : masks) bytes += m->size();
    nodes_.reserve(bytes + 1);
    children_.reserve(bytes + 1);
    for (const std::string* m : masks) insert(*m);
    children_.densify();
    link();
  }

  void scan(std::string_view text, SpanUnion& spans) const {
    uint32_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      state = step(state, static_cast<unsigned char>(text[i]));
      if (uint32_t len = nodes_[state].longest) spans.add(i + 1 - len, i + 1);
    }
  }

 private:
  struct Node {
    uint32_t fail = 0;
    uint32_t longest = 0;  // the longest mask that ends this node's text
  };

  uint32_t step(uint32_t state, unsigned char c) const {
    while (state != 0 && children_.child(state, c) == 0) state = nodes_[state].fail;
    return children_.child(state, c);
  }

  void insert(std::string_view mask) {
    uint32_t node = 0;
    for (char ch : mask) {
      bool made = false;
      node = children_.childOrAdd(node, static_cast<unsigned char>(ch), static_cast<uint32_t>(nodes_.size()), &made);
      if (made) nodes_.emplace_back();
    }
    nodes_[node].longest = static_cast<uint32_t>(mask.size());
  }

  // Failure links in breadth-first order, and the longest mask of each
  // node's text taken over from its failure node.
  void link() {
    std::vector<uint32_t> queue;
    children_.each(0, [&](unsigned char, uint32_t to) { queue.push_back(to); });
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const uint32_t node = queue[q];
      children_.each(node, [&](unsigned char c, uint32_t to) {
        nodes_[to].fail = step(nodes_[node].fail, c);
        nodes_[to].longest = std::max(nodes_[to].longest, nodes_[nodes_[to].fail].longest);
        queue.push_back(to);
      });
    }
  }

  std::vector<Node> nodes_ = std::vector<Node>(1);
  Children children_;
};

// The first bytes of every mask as a trie, with filters that pass over
// most places where no mask begins: at each place that a filter lets
// through, the trie gives the longest mask that begins there, checking the
// rest of a mask longer than the trie byte for byte. Short masks take one
// look per byte; masks of kWide bytes or more one look per kStride bytes,
// and a walk at each place before a piece that may lie in one. Masking a
// text then costs about its length, whatever the number of masks; the
// memory is some 30 bytes for each of the first kDepth bytes of each mask,
// and the masks themselves are not copied.
class PrefixTrie {
 public:
  static constexpr std::size_t kDepth = 64;

  // Masks this long or longer are looked for a stride at a time: any copy
  // of one holds a 4-byte piece that begins at a multiple of kStride,
  // within its first kStride + 3 bytes.
  static constexpr std::size_t kStride = 16;
  static constexpr std::size_t kWide = kStride + 3;

  explicit PrefixTrie(const std::vector<MaskRef>& masks) {
    std::size_t nodes = 0, narrow = 0, wide = 0;
    for (const MaskRef& m : masks) {
      nodes += std::min(m->size(), kDepth);
      if (m->size() >= kWide) {
        wide += kStride;
        anyWide_ = true;
      } else {
        narrow += m->size() >= 4;
        anyNarrow_ = true;
      }
      longest_ = std::max(longest_, m->size());
    }
    children_.reserve(nodes);
    ends_.assign(1, 0);
    tailsAt_.assign(1, 0);
    ends_.reserve(nodes + 1);
    tailsAt_.reserve(nodes + 1);
    narrow_.size(narrow);
    wide_.size(wide);
    for (const MaskRef& m : masks) insert(*m);
    for (auto& tails : tails_) {
      std::sort(tails.begin(), tails.end(),
                [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    }
    children_.densify();
  }

  // Adds the span of the longest mask that begins at each place of the
  // text. Gives false, with the spans incomplete, once the walks and checks
  // have cost more than `budget` steps.
  bool scan(std::string_view text, SpanUnion& spans, std::size_t budget) const {
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t work = 0;
    if (anyNarrow_) {
      // Every place whose first byte or first four bytes may begin a mask,
      // four places at a time.
      auto may = [&](std::size_t i) { return shortStart_[t[i]] | narrow_.has(load4(t + i)); };
      std::size_t i = 0;
      const std::size_t quick = n >= 4 ? n - 3 : 0;
      for (; i + 4 <= quick; i += 4) {
        if (!(may(i) | may(i + 1) | may(i + 2) | may(i + 3))) continue;
        for (std::size_t k = i; k < i + 4; ++k) {
          if (may(k)) at(t, n, k, spans, work);
        }
        if (work > budget) return false;
      }
      for (; i < quick; ++i) {
        if (may(i)) at(t, n, i, spans, work);
        if (work > budget) return false;
      }
      for (; i < n; ++i) {
        at(t, n, i, spans, work);
        if (work > budget) return false;
      }
    }
    if (!anyWide_) return true;
    // The places before each piece that may lie in a long mask: their
    // spans come in no order of their start beside the others'.
    SpanUnion wide;
    for (std::size_t i = 0; i + 4 <= n; i += kStride) {
      if (!wide_.has(load4(t + i))) continue;
      for (std::size_t p = i >= kStride - 1 ? i - (kStride - 1) : 0; p <= i; ++p) {
        at(t, n, p, wide, work);
        if (work > budget) return false;
      }
    }
    for (const Span& run : wide.runs()) spans.add(run.start, run.end);
    return true;
  }

  // The length of the longest end of the text that begins a mask (or is
  // one): a mask may still begin that far from the end, however the text
  // goes on. Only the last bytes, as many as the longest mask, are looked
  // at; where checking the rest of long masks would cost too much, an end
  // that begins like one counts as beginning it.
  std::size_t pendingTail(std::string_view text) const {
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const std::size_t window = std::min(n, longest_);
    const std::size_t budget = 4 * window + (64 << 10);
    std::size_t work = 0;
    for (std::size_t s = n - window; s < n; ++s) {
      uint32_t node = children_.child(0, t[s]);
      std::size_t j = s + 1;
      while (node != 0 && j < n && tailsAt_[node] == 0) node = children_.child(node, t[j++]);
      if (node == 0) continue;
      if (j == n) return n - s;
      for (const std::string* m : tails_[tailsAt_[node] - 1]) {
        if (m->size() < n - s) break;  // the rest are shorter still
        if (work > budget) return n - s;
        if (sameBytes(text.data() + j, m->data() + kDepth, n - j, work)) return n - s;
      }
    }
    return 0;
  }

 private:
  // The longest mask that begins at `i`.
  void at(const unsigned char* t, std::size_t n, std::size_t i, SpanUnion& spans, std::size_t& work) const {
    uint32_t node = children_.child(0, t[i]);
    std::size_t best = 0, j = i + 1;
    while (node != 0) {
      if (ends_[node]) best = j - i;
      if (uint32_t k = tailsAt_[node]) {
        for (const std::string* m : tails_[k - 1]) {
          const std::size_t len = m->size();
          if (len <= best) break;
          if (i + len > n) continue;
          if (sameBytes(reinterpret_cast<const char*>(t) + j, m->data() + kDepth, len - kDepth, work)) {
            best = len;
            break;
          }
        }
        break;  // no node lies deeper
      }
      if (j == n) break;
      node = children_.child(node, t[j++]);
      ++work;
    }
    if (best) spans.addFromStart(i, i + best);
  }

  void insert(const std::string& mask) {
    const auto* b = reinterpret_cast<const unsigned char*>(mask.data());
    if (mask.size() >= kWide) {
      for (std::size_t k = 0; k < kStride; ++k) wide_.add(load4(b + k));
    } else if (mask.size() >= 4) {
      narrow_.add(load4(b));
    } else {
      shortStart_[b[0]] = true;
    }
    uint32_t node = 0;
    const std::size_t depth = std::min(mask.size(), kDepth);
    for (std::size_t i = 0; i < depth; ++i) {
      bool made = false;
      node = children_.childOrAdd(node, b[i], static_cast<uint32_t>(ends_.size()), &made);
      if (made) {
        ends_.push_back(0);
        tailsAt_.push_back(0);
      }
    }
    if (mask.size() <= kDepth) {
      ends_[node] = 1;
      return;
    }
    if (tailsAt_[node] == 0) {
      tails_.emplace_back();
      tailsAt_[node] = static_cast<uint32_t>(tails_.size());
    }
    tails_[tailsAt_[node] - 1].push_back(&mask);
  }

  Children children_;
  std::vector<uint8_t> ends_;      // by node: a mask ends at it
  std::vector<uint32_t> tailsAt_;  // by node: 1 + its index in tails_, 0 for none
  // The masks longer than kDepth that begin with a node's text, longest
  // first.
  std::vector<std::vector<const std::string*>> tails_;
  static uint32_t load4(const unsigned char* p) {
    uint32_t x;
    std::memcpy(&x, p, 4);
    return x;
  }

  // A set of 4-byte pieces by a hash of each, which may also hold some
  // that were never added.
  class Filter {
   public:
    void size(std::size_t pieces) {
      int bits = 15;
      while (bits < 23 && (std::size_t{1} << bits) < 64 * pieces) ++bits;
      shift_ = 32 - bits;
      bits_.assign((std::size_t{1} << bits) / 64, 0);
    }
    void add(uint32_t piece) {
      const uint32_t h = hash(piece);
      bits_[h >> 6] |= uint64_t{1} << (h & 63);
    }
    bool has(uint32_t piece) const {
      const uint32_t h = hash(piece);
      return (bits_[h >> 6] >> (h & 63)) & 1;
    }

   private:
    uint32_t hash(uint32_t piece) const { return (piece * 0x9E3779B1u) >> shift_; }
    std::vector<uint64_t> bits_;
    int shift_ = 17;
  };

  std::array<bool, 256> shortStart_{};  // the first bytes of masks shorter than 4 bytes
  Filter narrow_;                       // the first 4 bytes of masks shorter than kWide
  Filter wide_;                         // the pieces at 0 to kStride - 1 of masks as long as kWide or longer
  bool anyNarrow_ = false;              // whether there are masks shorter than kWide
  bool anyWide_ = false;                // and whether there are others
  std::size_t longest_ = 0;
};

// A mask too long to be worth an automaton, which takes some 30 bytes for
// each of its bytes: when the trie's checks cost too much, found with the
// C library's search, in linear time and no memory beyond the mask. Where
// copies of it overlap, they can only do so by its smallest period, so a
// run of such copies is followed a period at a time.
class LongMask {
 public:
  static constexpr std::size_t kFrom = 64 << 10;  // masks this long or longer

  explicit LongMask(MaskRef mask) : mask_(std::move(mask)) {
    // The smallest period, through the Knuth-Morris-Pratt table, which is
    // given back at once.
    const std::string& s = *mask_;
    std::vector<uint32_t> fail(s.size());
    uint32_t k = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
      while (k > 0 && s[i] != s[k]) k = fail[k - 1];
      if (s[i] == s[k]) ++k;
      fail[i] = k;
    }
    period_ = s.size() - fail.back();
  }

  void scan(std::string_view text, SpanUnion& spans) const {
    const std::string& s = *mask_;
    const std::size_t m = s.size(), n = text.size();
    // After the last of a run of copies, the next copy begins no sooner
    // than this: nearer ones are whole periods away, and the run ended.
    const std::size_t gap = std::max(period_, m - period_ + 1);
    std::size_t pos = 0;
    while (pos + m <= n) {
      const void* found = ::memmem(text.data() + pos, n - pos, s.data(), m);
      if (!found) return;
      std::size_t i = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
      spans.add(i, i + m);
      while (i + period_ + m <= n && std::memcmp(text.data() + i + m, s.data() + m - period_, period_) == 0) {
        i += period_;
        spans.add(i, i + m);
      }
      pos = i + gap;
    }
  }

 private:
  MaskRef mask_;
  std::size_t period_ = 1;
};

// The masks longer than kShortest compiled into one Vectorscan literal
// database, which passes over long texts the quickest. Shorter masks are
// never given to it: its literal engines lose matches of literals of a few
// bytes at some offsets and buffer alignments on some processors, so
// those go to the prefix trie. Scratch space, which a scan needs for
// itself, is pooled so that several threads can scan at once.
class LiteralDatabase {
 public:
  static constexpr std::size_t kShortest = 8;  // masks this long or shorter stay out

  explicit LiteralDatabase(std::vector<const std::string*> masks) : masks_(std::move(masks)) {
    std::vector<const char*> exprs;
    std::vector<unsigned> flags(masks_.size(), 0), ids;
    std::vector<std::size_t> lens;
    for (std::size_t i = 0; i < masks_.size(); ++i) {
      exprs.push_back(masks_[i]->data());
      ids.push_back(static_cast<unsigned>(i));
      lens.push_back(masks_[i]->size());
      longest_ = std::max(longest_, masks_[i]->size());
    }
    hs_compile_error_t* err = nullptr;
    if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(), static_cast<unsigned>(masks_.size()),
                             HS_MODE_BLOCK, nullptr, &db_, &err) != HS_SUCCESS) {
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

  ~LiteralDatabase() {
    for (hs_scratch_t* s : pool_) hs_free_scratch(s);
    if (first_) hs_free_scratch(first_);
    if (proto_) hs_free_scratch(proto_);
    if (db_) hs_free_database(db_);
  }

  LiteralDatabase(const LiteralDatabase&) = delete;
  LiteralDatabase& operator=(const LiteralDatabase&) = delete;

  bool usable() const { return db_ != nullptr; }

  // Scans in windows that the library's length type can hold, each window
  // overlapping the one before by the longest mask less one byte. Gives
  // false when the scan could not be made or reported more matches than
  // the text has bytes (and some to spare).
  bool scan(std::string_view text, SpanUnion& spans) const {
    hs_scratch_t* scratch = acquire();
    if (!scratch) return false;
    constexpr std::size_t window = std::size_t{1} << 30;
    bool ok = true;
    std::size_t base = 0;
    ScanState st{&masks_, 0, &spans, text.size() + 64};
    while (ok) {
      std::size_t len = std::min(window, text.size() - base);
      st.base = base;
      ok = hs_scan(db_, text.data() + base, static_cast<unsigned>(len), 0, scratch, &onMatch, &st) == HS_SUCCESS;
      if (base + len >= text.size()) break;
      base += len - std::min(len - 1, longest_ - 1);
    }
    release(scratch);
    return ok;
  }

 private:
  struct ScanState {
    const std::vector<const std::string*>* masks;
    std::size_t base;
    SpanUnion* spans;
    std::size_t budget;  // matches still taken before the scan gives up
  };

  static int onMatch(unsigned id, unsigned long long, unsigned long long to, unsigned, void* ctx) {
    auto* st = static_cast<ScanState*>(ctx);
    if (st->budget == 0) return 1;  // stops the scan
    --st->budget;
    std::size_t end = st->base + static_cast<std::size_t>(to);
    st->spans->add(end - (*st->masks)[id]->size(), end);
    return 0;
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

  const std::vector<const std::string*> masks_;
  std::size_t longest_ = 0;
  hs_database_t* db_ = nullptr;
  hs_scratch_t* proto_ = nullptr;
  hs_scratch_t* first_ = nullptr;               // a clone of proto_, never in the pool
  mutable std::atomic<bool> firstBusy_{false};  // whether first_ is in use
  mutable std::mutex poolMu_;
  mutable std::vector<hs_scratch_t*> pool_;  // guarded by poolMu_
};

// A part of the masks, from position `from` of the masker's list. The
// first part built (the job's secrets, which then mask its whole log) gives
// its masks of more than LiteralDatabase::kShortest bytes to the literal
// database, and the rest to a prefix trie; the parts that masks added a
// line at a time make are rebuilt often and give all of theirs to the
// trie, which is built in a fraction of the time. Built the first time a
// text needs it: the automaton and the long masks' searches that take
// over where the others would cost too much. Several threads may scan
// with one part at once.
class Masker::Level {
 public:
  Level(const std::vector<MaskRef>& all, std::size_t from, bool database) : from_(from), size_(all.size() - from) {
    std::vector<MaskRef> trieMasks, dbRefs;
    std::vector<const std::string*> dbMasks;
    for (std::size_t i = from; i < all.size(); ++i) {
      const MaskRef& m = all[i];
      masks_.push_back(m);
      longest_ = std::max(longest_, m->size());
      shortest_ = std::min(shortest_, m->size());
      if (database && m->size() > LiteralDatabase::kShortest && m->size() < LongMask::kFrom) {
        dbMasks.push_back(m.get());
        dbRefs.push_back(m);
      } else {
        trieMasks.push_back(m);
      }
    }
    if (!dbMasks.empty()) {
      db_ = std::make_unique<const LiteralDatabase>(dbMasks);
      if (!db_->usable() || !agrees(*db_, dbRefs)) {
        // Masking still works without the database, only slower.
        db_.reset();
        trieMasks.assign(masks_.begin(), masks_.end());
      }
    }
    if (trieMasks.size() != masks_.size() && !trieMasks.empty()) trie_ = std::make_unique<const PrefixTrie>(trieMasks);
  }

  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

  std::size_t from() const { return from_; }
  std::size_t size() const { return size_; }
  std::size_t longest() const { return longest_; }

  std::size_t PendingTail(std::string_view text) const { return allTrie().pendingTail(text); }

  // The spans of every occurrence of a mask of this part.
  SpanUnion Collect(std::string_view text, bool fallbackOnly) const {
    SpanUnion spans;
    if (text.size() < shortest_) return spans;  // too short to hold any
    // Far more work than bytes means masks that nest or repeat themselves
    // over this text; the fallback's cost is linear whatever the masks.
    if (!fallbackOnly) {
      const std::size_t budget = 8 * text.size() + 4096;
      if (!db_ && triePart().scan(text, spans, budget)) return spans;
      if (db_ && db_->scan(text, spans)) {
        if (!trie_) return spans;
        SpanUnion more;  // spans in order of their start, which those of the database are not
        if (trie_->scan(text, more, budget)) {
          for (const Span& run : more.runs()) spans.add(run.start, run.end);
          return spans;
        }
      }
      spans = SpanUnion();
    }
    const Fallback& f = fallback();
    if (f.automaton) f.automaton->scan(text, spans);
    for (const LongMask& m : f.long_) m.scan(text, spans);  // out of order: the union sorts them once
    return spans;
  }

 private:
  // Whether the database finds what a trie of its masks finds in a text
  // of them all, at several alignments of the text: a library that loses
  // matches on this machine is not used. Only the first MiB of masks is
  // looked at.
  static bool agrees(const LiteralDatabase& db, const std::vector<MaskRef>& masks) {
    std::string text;
    std::vector<MaskRef> looked;
    for (std::size_t i = 0; i < masks.size() && text.size() < (1 << 20); ++i) {
      text.append(i % 67, static_cast<char>(' ' + i % 61));
      text.append(*masks[i]);
      looked.push_back(masks[i]);
    }
    const PrefixTrie trie(looked);
    std::string buffer;
    for (std::size_t align : {0, 1, 3, 6, 13}) {
      buffer.assign(align, '\0');
      buffer += text;
      const std::string_view view = std::string_view(buffer).substr(align);
      SpanUnion want, got;
      if (!trie.scan(view, want, 8 * view.size() + 4096)) return true;  // masks that nest: no telling
      if (!db.scan(view, got)) return true;
      const auto& a = want.runs();
      const auto& b = got.runs();
      if (a.size() != b.size() || !std::equal(a.begin(), a.end(), b.begin(), [](const Span& x, const Span& y) {
            return x.start == y.start && x.end == y.end;
          })) {
        return false;
      }
    }
    return true;
  }

  // The trie of the masks the database leaves out, or of all of them.
  const PrefixTrie& triePart() const { return trie_ ? *trie_ : allTrie(); }

  // The trie of every mask, built the first time a text needs it: the
  // database's masks, which it finds, still count where a mask may begin.
  const PrefixTrie& allTrie() const {
    std::call_once(allOnce_, [this] { all_ = std::make_unique<const PrefixTrie>(masks_); });
    return *all_;
  }

  struct Fallback {
    std::unique_ptr<const LongestMaskAutomaton> automaton;  // of the masks shorter than LongMask::kFrom
    std::vector<LongMask> long_;
  };

  const Fallback& fallback() const {
    std::call_once(fallbackOnce_, [this] {
      std::vector<const std::string*> shorter;
      for (const MaskRef& m : masks_) {
        if (m->size() >= LongMask::kFrom) {
          fallback_.long_.emplace_back(m);
        } else {
          shorter.push_back(m.get());
        }
      }
      if (!shorter.empty()) fallback_.automaton = std::make_unique<LongestMaskAutomaton>(shorter);
    });
    return fallback_;
  }

  std::vector<MaskRef> masks_;
  const std::size_t from_, size_;
  std::size_t longest_ = 0;
  std::size_t shortest_ = SIZE_MAX;
  std::unique_ptr<const LiteralDatabase> db_;
  std::unique_ptr<const PrefixTrie> trie_;  // of the masks db_ leaves out, when it holds some; else none
  mutable std::once_flag allOnce_;
  mutable std::unique_ptr<const PrefixTrie> all_;  // set once, under allOnce_
  mutable std::once_flag fallbackOnce_;
  mutable Fallback fallback_;  // set once, under fallbackOnce_
};

// The parts that cover every mask of a masker at one time; masking takes
// the union of the spans of all of them.
class Masker::Matcher {
 public:
  explicit Matcher(std::vector<std::shared_ptr<const Level>> levels) : levels_(std::move(levels)) {}

  // See Masker::SafeCut.
  Masker::Cut CutAt(std::string_view text, std::size_t covered, bool whole, std::string& head) const {
    std::size_t at = text.size();
    if (!whole) {
      // No byte from `at` on is handed on: a mask may begin there and run
      // past the text's end. A mask that begins before it ends within the
      // text, so the spans found in the text are all there are before it.
      std::size_t pending = 0;
      for (const auto& level : levels_) pending = std::max(pending, level->PendingTail(text));
      at = text.size() - pending;
      if (at == 0) return {0, covered};  // the whole text may begin a longer mask
    }
    SpanUnion spans;
    bool scanned = false;  // whether spans are the whole text's
    if (covered == 0) {
      // Only a run across the cut makes the part show what the whole
      // hides, and the masks that make it up lie within a mask's length
      // of the cut: the text around it is enough to tell, and the part
      // goes without a scan of its own (whoever prints it masks it). The
      // end held back is no longer than a mask, so the text around the
      // cut runs to the text's end.
      std::size_t longest = 0;
      for (const auto& level : levels_) longest = std::max(longest, level->longest());
      const std::size_t from = at > longest ? at - longest : 0;
      SpanUnion near = collect(text.substr(from), false);
      const auto& runs = near.runs();
      const std::size_t cut = at - from;
      if (std::none_of(runs.begin(), runs.end(), [&](const Span& r) { return r.start < cut && r.end > cut; })) {
        return {at, 0};  // the part masked alone shows the same
      }
      // Masks as long as the text before the cut: what was looked at is
      // all of it, and is not scanned again.
      if (from == 0) {
        spans = std::move(near);
        scanned = true;
      }
    }
    if (!scanned) spans = collect(text, false);
    if (covered > 0) spans.add(0, std::min(covered, text.size()));
    const auto& runs = spans.runs();
    auto crossing = std::find_if(runs.begin(), runs.end(), [&](const Span& r) { return r.start < at && r.end > at; });
    if (covered == 0 && crossing == runs.end()) return {at, 0};  // the part masked alone shows the same
    appendRuns(text, runs, head, at);
    return {at, crossing == runs.end() ? 0 : crossing->end - at};
  }

  std::string Replace(std::string_view text, bool fallbackOnly = false) const {
    std::string out;
    out.reserve(text.size());
    ReplaceTo(text, out, fallbackOnly);
    return out;
  }

  void ReplaceTo(std::string_view text, std::string& out, bool fallbackOnly = false) const {
    appendRuns(text, collect(text, fallbackOnly).runs(), out);
  }

 private:
  // The union of the spans of every part: the runs each part found, which
  // are few beside its matches.
  SpanUnion collect(std::string_view text, bool fallbackOnly) const {
    if (levels_.size() == 1) return levels_.front()->Collect(text, fallbackOnly);
    SpanUnion all;
    for (const auto& level : levels_) {
      SpanUnion own = level->Collect(text, fallbackOnly);
      for (const Span& run : own.runs()) all.add(run.start, run.end);
    }
    return all;
  }

  const std::vector<std::shared_ptr<const Level>> levels_;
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

Masker::Cut Masker::SafeCut(std::string_view text, std::size_t covered, bool whole, std::string& head) const {
  auto m = matcher();
  if (m) return m->CutAt(text, covered, whole, head);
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
