#include "support/mask/automaton.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <numeric>

namespace vellicor::support::mask {

namespace {

// The depths the automaton may take, deepest first.
constexpr std::size_t kDepths[] = {32, 24, 16, 12, 8, 6, 4, 3, 2, 1};

// The second hash of the filters.
constexpr uint32_t kOtherMultiplier = 0x85EBCA6Bu;

// The compact form's bytes for each state.
constexpr std::size_t kCompactStateBytes = 16;

}  // namespace

// The trie of the masks' first bytes, as deep as the limits let the
// automaton be, from which the automaton takes the states it keeps.
class MaskAutomaton::Builder {
 public:
  Builder(MaskAutomaton& a, const std::vector<MaskRef>& masks, const AutomatonLimits& limits)
      : a_(a), masks_(masks), maxDepth_(std::clamp<std::size_t>(limits.depth, 1, 255)) {
    std::size_t maskBytes = 0;
    for (const MaskRef& m : masks_) maskBytes += m->size();
    trie();
    if (limits.compact) {
      depth_ = maxDepth_;
    } else {
      choose(limits.tableBytes, maskBytes);
    }
    states();
    links();
    if (tabled_) table();
  }

 private:
  struct Node {
    uint32_t parent = 0, first = 0, next = 0, last = 0;  // 0 for none, but for the parent of depth 1
    unsigned char label = 0;
    uint8_t depth = 0;
  };

  std::string_view prefix(std::size_t i) const { return std::string_view(*masks_[i]).substr(0, maxDepth_); }

  // Inserts the masks' first bytes in sorted order, so that each shares
  // with the one before it the nodes of their common prefix, and every
  // node's children come in the order of their bytes.
  void trie() {
    std::vector<uint32_t> order(masks_.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return prefix(x) < prefix(y); });
    nodes_.assign(1, Node{});
    nodeOf_.assign(masks_.size(), 0);
    atDepth_.assign(maxDepth_ + 1, 0);
    bytesAt_.assign(maxDepth_ + 1, {});
    std::vector<uint32_t> path(maxDepth_ + 1, 0);
    std::string_view prev;
    for (uint32_t i : order) {
      const std::string_view p = prefix(i);
      std::size_t common = 0;
      while (common < p.size() && common < prev.size() && p[common] == prev[common]) ++common;
      for (std::size_t d = common; d < p.size(); ++d) {
        const auto id = static_cast<uint32_t>(nodes_.size());
        Node n;
        n.parent = path[d];
        n.label = static_cast<unsigned char>(p[d]);
        n.depth = static_cast<uint8_t>(d + 1);
        nodes_.push_back(n);
        Node& parent = nodes_[path[d]];
        if (parent.last) {
          nodes_[parent.last].next = id;
        } else {
          parent.first = id;
        }
        parent.last = id;
        path[d + 1] = id;
        ++atDepth_[d + 1];
        bytesAt_[d + 1].set(n.label);
      }
      nodeOf_[i] = path[p.size()];
      prev = p;
    }
  }

  // The deepest depth whose table keeps within the bound, or else the
  // compact form, as deep as keeps it within the masks' bytes or the
  // bound.
  void choose(std::size_t tableBytes, std::size_t maskBytes) {
    for (std::size_t k : kDepths) {
      if (k > maxDepth_) continue;
      std::size_t states = 1;
      std::bitset<256> bytes;
      for (std::size_t d = 1; d <= k; ++d) {
        states += atDepth_[d];
        bytes |= bytesAt_[d];
      }
      const std::size_t entries = states * (bytes.count() + 1);
      if (entries * sizeof(uint32_t) <= tableBytes && entries < kSpecial) {
        depth_ = k;
        tabled_ = true;
        return;
      }
    }
    for (std::size_t k : kDepths) {
      if (k > maxDepth_) continue;
      std::size_t states = 1;
      for (std::size_t d = 1; d <= k; ++d) states += atDepth_[d];
      if (states * kCompactStateBytes <= std::max(tableBytes, maskBytes) || k == 1) {
        depth_ = k;
        return;
      }
    }
  }

  // The states: the trie's nodes down to the depth chosen, numbered
  // breadth first so that each state's children are numbered together;
  // what ends at each, and the groups of the longer masks.
  void states() {
    a_.depth_ = depth_;
    std::vector<uint32_t> queue{0}, id(nodes_.size(), 0);
    a_.childAt_.clear();
    a_.label_.assign(1, 0);
    a_.depthOf_.assign(1, 0);
    parent_.assign(1, 0);
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const Node& n = nodes_[queue[q]];
      a_.childAt_.push_back(static_cast<uint32_t>(queue.size()));
      if (n.depth >= depth_) continue;
      for (uint32_t c = n.first; c != 0; c = nodes_[c].next) {
        id[c] = static_cast<uint32_t>(queue.size());
        queue.push_back(c);
        a_.label_.push_back(nodes_[c].label);
        a_.depthOf_.push_back(nodes_[c].depth);
        parent_.push_back(static_cast<uint32_t>(q));
        if (n.depth == 0) a_.root_[nodes_[c].label] = id[c];
      }
    }
    a_.childAt_.push_back(static_cast<uint32_t>(queue.size()));
    const std::size_t count = queue.size();
    filter();
    a_.out_.assign(count, 0);
    a_.group_.assign(count, kNoGroup);
    std::vector<std::vector<MaskRef>> groups;
    for (std::size_t i = 0; i < masks_.size(); ++i) {
      const std::size_t len = masks_[i]->size();
      a_.longest_ = std::max(a_.longest_, len);
      a_.shortest_ = std::min(a_.shortest_, len);
      uint32_t node = nodeOf_[i];
      if (len <= depth_) {
        a_.out_[id[node]] = static_cast<uint8_t>(len);
        continue;
      }
      while (nodes_[node].depth > depth_) node = nodes_[node].parent;
      uint32_t& g = a_.group_[id[node]];
      if (g == kNoGroup) {
        g = static_cast<uint32_t>(groups.size());
        groups.emplace_back();
      }
      groups[g].push_back(masks_[i]);
    }
    a_.longs_ = LongMaskTable(std::move(groups), depth_);
    nodes_.clear();
    nodes_.shrink_to_fit();
  }

  void filter() {
    // Below a depth of kNarrow, some masks the narrow pass looks for are
    // long ones: it then looks for all of them, alone.
    const std::size_t wideFrom = depth_ > kNarrow ? kNarrow + 1 : SIZE_MAX;
    std::size_t narrow = 0, wide = 0;
    for (const MaskRef& m : masks_) {
      if (m->size() >= wideFrom) {
        wide += kStride;
      } else {
        narrow += m->size() >= 4;
      }
    }
    // The narrow filter is looked at for every byte, the wide one for
    // every eighth: the first has the more slots for each piece.
    a_.four_.size(narrow, 64);
    a_.wide_.size(wide, 8);
    a_.fourAgain_.size(narrow, 64, kOtherMultiplier);
    a_.wideAgain_.size(wide, 8, kOtherMultiplier);
    a_.wideBits_.assign((std::size_t{2} << kWideBits) / 64, 0);
    a_.two_.assign(65536 / 64, 0);
    for (const MaskRef& m : masks_) {
      const auto* b = reinterpret_cast<const unsigned char*>(m->data());
      if (m->size() >= wideFrom) {
        for (std::size_t k = 0; k < kStride; ++k) {
          uint32_t piece;
          std::memcpy(&piece, b + k, 4);
          for (const auto [table, multiplier] : {std::pair{0u, kOtherMultiplier}, std::pair{1u, Hashed::kMultiplier}}) {
            const uint32_t h = (table << kWideBits) | ((piece * multiplier) >> (32 - kWideBits));
            a_.wideBits_[h >> 6] |= uint64_t{1} << (h & 63);
          }
          a_.wide_.add(b + k, static_cast<uint8_t>(1u << k));
          a_.wideAgain_.add(b + k, static_cast<uint8_t>(1u << k));
        }
      } else if (m->size() >= 4) {
        a_.four_.add(b, 1);
        a_.fourAgain_.add(b, 1);
      } else if (m->size() > 1) {
        const uint32_t k = b[0] | (uint32_t{b[1]} << 8);
        a_.two_[k >> 6] |= uint64_t{1} << (k & 63);
        a_.anyTwo_ = true;
      } else {
        a_.one_[b[0]] = true;
        a_.anyOne_ = true;
      }
    }
  }

  // Failure links breadth first, and the longest mask ending at each
  // state taken over from its failure state.
  void links() {
    const std::size_t count = a_.out_.size();
    a_.fail_.assign(count, 0);
    for (std::size_t s = 1; s < count; ++s) {
      if (a_.depthOf_[s] > 1) a_.fail_[s] = a_.step(a_.fail_[parent_[s]], a_.label_[s]);
      a_.out_[s] = std::max(a_.out_[s], a_.out_[a_.fail_[s]]);
    }
  }

  // Every transition of every state, a row of classes each: a state's row
  // is its failure state's with its own children written over it.
  void table() {
    std::bitset<256> bytes;
    for (std::size_t d = 1; d <= depth_; ++d) bytes |= bytesAt_[d];
    std::size_t classes = 1;
    for (int c = 0; c < 256; ++c) {
      if (bytes.test(c)) a_.class_[c] = static_cast<uint8_t>(classes++);
    }
    const std::size_t count = a_.out_.size();
    a_.classes_ = classes;
    a_.divide_ = ((uint64_t{1} << 32) + classes - 1) / classes;
    std::vector<uint32_t>& t = a_.table_;
    t.assign(count * classes, 0);
    for (std::size_t s = 0; s < count; ++s) {
      if (s > 0) std::memcpy(&t[s * classes], &t[a_.fail_[s] * classes], classes * sizeof(uint32_t));
      for (uint32_t c = a_.childAt_[s]; c < a_.childAt_[s + 1]; ++c) t[s * classes + a_.class_[a_.label_[c]]] = c;
    }
    for (uint32_t& e : t) {
      const bool special = a_.out_[e] != 0 || a_.group_[e] != kNoGroup;
      e = static_cast<uint32_t>(e * classes) | (special ? kSpecial : 0);
    }
    // The compact form's parts are no longer needed.
    a_.childAt_ = {};
    a_.fail_ = {};
    a_.label_ = {};
  }

  MaskAutomaton& a_;
  const std::vector<MaskRef>& masks_;
  const std::size_t maxDepth_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> nodeOf_;  // by mask: the node of its first bytes
  std::vector<std::size_t> atDepth_;
  std::vector<std::bitset<256>> bytesAt_;
  std::vector<uint32_t> parent_;  // by state
  std::size_t depth_ = 1;
  bool tabled_ = false;
};

MaskAutomaton::MaskAutomaton(const std::vector<MaskRef>& masks, const AutomatonLimits& limits) {
  if (masks.empty()) {
    out_.assign(1, 0);
    depthOf_.assign(1, 0);
    group_.assign(1, kNoGroup);
    childAt_.assign(2, 1);
    fail_.assign(1, 0);
    label_.assign(1, 0);
    return;
  }
  Builder build(*this, masks, limits);
}

uint32_t MaskAutomaton::child(uint32_t state, unsigned char c) const {
  if (state == 0) return root_[c];
  const uint32_t from = childAt_[state], to = childAt_[state + 1];
  if (to - from <= 8) {
    for (uint32_t k = from; k < to; ++k) {
      if (label_[k] == c) return k;
    }
    return 0;
  }
  const auto* at = std::lower_bound(label_.data() + from, label_.data() + to, c);
  return at != label_.data() + to && *at == c ? static_cast<uint32_t>(at - label_.data()) : 0;
}

uint32_t MaskAutomaton::step(uint32_t state, unsigned char c) const {
  while (true) {
    const uint32_t next = child(state, c);
    if (next != 0 || state == 0) return next;
    state = fail_[state];
  }
}

void MaskAutomaton::Hashed::size(std::size_t pieces, std::size_t slotsEach, uint32_t multiplier) {
  multiplier_ = multiplier;
  bits_ = 14;
  while (bits_ < kMostBits && (std::size_t{1} << bits_) < slotsEach * pieces) bits_ += 2;
  slots_.assign(std::size_t{1} << bits_, 0);
}

void MaskAutomaton::Hashed::add(const unsigned char* piece, uint8_t mark) {
  uint32_t k;
  std::memcpy(&k, piece, 4);
  slots_[(k * multiplier_) >> (32 - bits_)] |= mark;
  ++count_;
}

inline uint8_t MaskAutomaton::Hashed::at(const unsigned char* piece) const {
  uint32_t k;
  std::memcpy(&k, piece, 4);
  return slots_[(k * multiplier_) >> (32 - bits_)];
}

uint32_t MaskAutomaton::down(uint32_t state, std::size_t depth, unsigned char c) const {
  if (!tabled()) return child(state, c);
  const uint32_t next = stateOf(table_[state * classes_ + class_[c]]);
  return depthOf_[next] == depth + 1 ? next : 0;
}

std::size_t MaskAutomaton::walk(std::string_view text, std::size_t i, SpanUnion& spans,
                                std::optional<LongMaskScan>* longs) const {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  uint32_t s = 0;
  std::size_t depth = 0, best = 0;
  while (depth < depth_ && i + depth < text.size()) {
    const uint32_t next = down(s, depth, t[i + depth]);
    if (next == 0) break;
    s = next;
    ++depth;
    if (out_[s] == depth) best = depth;
  }
  if (best) spans.addFromStart(i, i + best);
  if (longs && depth == depth_ && group_[s] != kNoGroup) {
    if (!*longs) longs->emplace(longs_, text);
    (*longs)->candidates(group_[s], i);
  }
  return depth + 1;
}

// Eight places at a time while none may begin a mask: the 4-byte pieces
// at each, from two loads of eight bytes, each looked up in a byte a slot.
// Gives where it stopped, near the end.
template <int Bits>
std::size_t MaskAutomaton::quickNarrow(std::string_view text, SpanUnion& spans, std::optional<LongMaskScan>* longs,
                                       std::size_t& steps) const {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t budget = 4 * n + 256;
  const uint8_t* slots = four_.slots();
  auto slot = [&](uint64_t w, int j) {
    return slots[(static_cast<uint32_t>(w >> (8 * j)) * Hashed::kMultiplier) >> (32 - Bits)];
  };
  std::size_t i = 0;
  for (; i + 12 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, t + i, 8);
    std::memcpy(&b, t + i + 4, 8);
    if ((slot(a, 0) | slot(a, 1) | slot(a, 2) | slot(a, 3) | slot(b, 0) | slot(b, 1) | slot(b, 2) | slot(b, 3)) == 0) {
      continue;
    }
    for (std::size_t k = i; k < i + 8; ++k) {
      if (four_.at(t + k) & fourAgain_.at(t + k)) steps += walk(text, k, spans, longs);
    }
    if (steps > budget) break;
  }
  return i;
}

bool MaskAutomaton::narrowPass(std::string_view text, SpanUnion& spans, std::optional<LongMaskScan>& longs) const {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t budget = 4 * n + 256;
  std::size_t steps = 0;
  // Long masks are looked for here only when there is no wide pass.
  std::optional<LongMaskScan>* withLongs = wide_.empty() ? &longs : nullptr;
  auto may = [&](std::size_t i) {
    if (anyOne_ && one_[t[i]]) return true;
    if (i + 1 < n && anyTwo_) {
      const uint32_t k = t[i] | (uint32_t{t[i + 1]} << 8);
      if ((two_[k >> 6] >> (k & 63)) & 1) return true;
    }
    return i + 4 <= n && (four_.at(t + i) & fourAgain_.at(t + i));
  };
  std::size_t i = 0;
  if (!anyOne_ && !anyTwo_) {
    switch (four_.slotBits()) {
      case 14: i = quickNarrow<14>(text, spans, withLongs, steps); break;
      case 16: i = quickNarrow<16>(text, spans, withLongs, steps); break;
      default: i = quickNarrow<Hashed::kMostBits>(text, spans, withLongs, steps); break;
    }
    if (steps > budget) return false;
    // The places the quick look left, but the last three, where no mask
    // of four bytes or more fits.
    for (; i + 4 <= n; ++i) {
      if (four_.at(t + i) & fourAgain_.at(t + i)) steps += walk(text, i, spans, withLongs);
    }
    return steps <= budget;
  }
  for (; i < n; ++i) {
    if (may(i)) steps += walk(text, i, spans, withLongs);
    if (steps > budget) return false;
  }
  return true;
}

bool MaskAutomaton::widePass(std::string_view text, SpanUnion& spans, std::optional<LongMaskScan>& longs,
                             std::size_t& rest) const {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t budget = 4 * n + 256;
  std::size_t steps = 0, from = 0;  // no place before `from` needs a walk
  const uint64_t* bits = wideBits_.data();
  for (std::size_t q = 0; q + 4 <= n; q += kStride) {
    uint32_t piece;
    std::memcpy(&piece, t + q, 4);
    const uint32_t h = (piece * kOtherMultiplier) >> (32 - kWideBits);
    const uint32_t g = (uint32_t{1} << kWideBits) | ((piece * Hashed::kMultiplier) >> (32 - kWideBits));
    if ((((bits[h >> 6] >> (h & 63)) & (bits[g >> 6] >> (g & 63))) & 1) == 0) continue;
    uint8_t offsets = wide_.at(t + q);
    if (offsets == 0) continue;
    offsets &= wideAgain_.at(t + q);
    // A copy of a long mask that holds the piece at q begins at most
    // kStride - 1 before it, as far before as the piece lies in the mask.
    for (std::size_t i = std::max(from, q >= kStride - 1 ? q - (kStride - 1) : 0); i <= q; ++i) {
      if (((offsets >> (q - i)) & 1) == 0) continue;
      steps += walk(text, i, spans, &longs);
      if (longs && longs->frontier() > i + longest_ + 2 * depth_) {
        // A run of copies of a mask that repeats itself reaches further
        // than any mask: walks over it would cost their depth at each
        // place, so the automaton takes the rest, from where a mask that
        // begins may reach beyond the run.
        rest = longs->frontier() - longest_;
        return true;
      }
    }
    if (steps > budget) return false;
    from = q + 1;
  }
  return true;
}

void MaskAutomaton::automaton(std::string_view text, std::size_t from, SpanUnion& spans,
                              std::optional<LongMaskScan>& longs) const {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto ends = [&](uint32_t state, std::size_t at) {
    if (const uint32_t len = out_[state]) spans.add(at + 1 - len, at + 1);
    if (group_[state] != kNoGroup) {
      if (!longs) longs.emplace(longs_, text);
      longs->candidates(group_[state], at + 1 - depth_);
    }
  };
  // Far inside a span found, no mask that begins can reach beyond it:
  // the automaton starts again from its root further on.
  auto skip = [&](std::size_t& i, uint32_t& s) {
    if (longs && longs->frontier() > i + 1 + longest_) {
      i = longs->frontier() - longest_ - 1;
      s = 0;
    }
  };
  uint32_t s = 0;
  if (tabled()) {
    const uint32_t* table = table_.data();
    for (std::size_t i = from; i < n; ++i) {
      s = table[s + class_[t[i]]];
      if (s & kSpecial) {
        s &= ~kSpecial;
        uint32_t at = stateOf(s);
        ends(at, i);
        skip(i, s);
      }
    }
    return;
  }
  for (std::size_t i = from; i < n; ++i) {
    s = step(s, t[i]);
    if (out_[s] || group_[s] != kNoGroup) {
      ends(s, i);
      skip(i, s);
    }
  }
}

void MaskAutomaton::scan(std::string_view text, SpanUnion& spans) const {
  if (text.size() < shortest_) return;
  SpanUnion narrow, wide;
  std::optional<LongMaskScan> longs;  // made at the first long mask that may begin
  const bool anyNarrow = anyOne_ || anyTwo_ || !four_.empty();
  std::size_t rest = text.size();  // where the automaton takes over from the wide pass
  if ((anyNarrow && !narrowPass(text, narrow, longs)) || (!wide_.empty() && !widePass(text, wide, longs, rest))) {
    narrow.clear();
    wide.clear();
    longs.reset();
    automaton(text, 0, narrow, longs);
  } else if (rest < text.size()) {
    automaton(text, rest, wide, longs);
  }
  if (longs) longs->finish(wide);
  if (spans.empty() && wide.empty()) {
    spans = std::move(narrow);
    return;
  }
  spans.addAll(narrow);
  spans.addAll(wide);
}

std::size_t MaskAutomaton::pendingTail(std::string_view text) const {
  const std::size_t n = text.size();
  if (n == 0 || longest_ == 0) return 0;
  const std::size_t window = std::min(n, longest_);
  const std::size_t budget = 4 * window + (std::size_t{64} << 10);
  std::size_t work = 0;
  uint32_t state = 0;
  for (std::size_t i = n - window; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (tabled()) {
      state = stateOf(table_[state * classes_ + class_[c]]);
    } else {
      state = step(state, c);
    }
    if (group_[state] == kNoGroup) continue;
    // The first bytes of a long mask end here: it may run on to the end.
    const std::size_t from = i + 1 - depth_;
    if (work > budget || longs_.anyBegins(group_[state], text.substr(i + 1), work)) return n - from;
  }
  return depthOf_[state];
}

std::size_t MaskAutomaton::memoryBytes() const {
  return sizeof(*this) + two_.capacity() * sizeof(uint64_t) + four_.bytes() + wide_.bytes() + fourAgain_.bytes() +
         wideAgain_.bytes() + out_.capacity() + depthOf_.capacity() + group_.capacity() * sizeof(uint32_t) +
         table_.capacity() * sizeof(uint32_t) + childAt_.capacity() * sizeof(uint32_t) +
         fail_.capacity() * sizeof(uint32_t) + label_.capacity() + longs_.memoryBytes();
}

}  // namespace vellicor::support::mask
