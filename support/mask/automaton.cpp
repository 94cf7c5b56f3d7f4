#include "support/mask/automaton.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <numeric>
#include <optional>

namespace vellicor::support::mask {

namespace {

// The depths the automaton may take, deepest first.
constexpr std::size_t kDepths[] = {32, 24, 16, 12, 8, 6, 4, 3, 2, 1};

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
    for (int c = 0; c < 256; ++c) a_.starts_[c] = a_.root_[c] != 0;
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

void MaskAutomaton::scan(std::string_view text, SpanUnion& spans) const {
  if (text.size() < shortest_) return;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::optional<LongMaskScan> longs;  // made at the first long mask that may begin
  auto ends = [&](uint32_t state, std::size_t i) {
    if (const uint32_t len = out_[state]) spans.add(i + 1 - len, i + 1);
    if (group_[state] != kNoGroup) {
      if (!longs) longs.emplace(longs_, text);
      longs->candidates(group_[state], i + 1 - depth_);
    }
  };
  std::size_t i = 0;
  if (tabled()) {
    const uint32_t* table = table_.data();
    const auto classes = static_cast<uint32_t>(classes_);
    uint32_t s = 0;
    while (i < n) {
      // At the root, the bytes that begin no mask are passed over.
      while (i < n && !starts_[t[i]]) ++i;
      if (i == n) break;
      do {
        s = table[s + class_[t[i]]];
        if (s & kSpecial) {
          s &= ~kSpecial;
          ends(s / classes, i);
        }
        ++i;
      } while (s != 0 && i < n);
    }
  } else {
    uint32_t s = 0;
    while (i < n) {
      while (i < n && !starts_[t[i]]) ++i;
      if (i == n) break;
      do {
        s = step(s, t[i]);
        if (out_[s] || group_[s] != kNoGroup) ends(s, i);
        ++i;
      } while (s != 0 && i < n);
    }
  }
  if (longs) longs->finish(spans);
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
      state = (table_[state * classes_ + class_[c]] & ~kSpecial) / static_cast<uint32_t>(classes_);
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
  return sizeof(*this) + out_.capacity() + depthOf_.capacity() + group_.capacity() * sizeof(uint32_t) +
         table_.capacity() * sizeof(uint32_t) + childAt_.capacity() * sizeof(uint32_t) +
         fail_.capacity() * sizeof(uint32_t) + label_.capacity() + longs_.memoryBytes();
}

}  // namespace vellicor::support::mask
