#include "support/mask/mask.h"

#include <hs.h>

#include <algorithm>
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

std::string replaceRuns(std::string_view text, const std::vector<Span>& runs) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const Span& r : runs) {
    out.append(text.substr(at, r.start - at));
    out.append(MaskReplacement);
    at = r.end;
  }
  out.append(text.substr(at));
  return out;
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

// All masks compiled into one literal database. Scratch space, which a scan
// needs for itself, is pooled so that several threads can scan at once.
class Masker::Matcher {
 public:
  explicit Matcher(const std::vector<std::string>& masks) : masks_(masks) {
    std::vector<const char*> exprs;
    std::vector<unsigned> flags(masks.size(), 0), ids;
    std::vector<std::size_t> lens;
    for (std::size_t i = 0; i < masks.size(); ++i) {
      exprs.push_back(masks[i].data());
      ids.push_back(static_cast<unsigned>(i));
      lens.push_back(masks[i].size());
      longest_ = std::max(longest_, masks[i].size());
    }
    hs_compile_error_t* err = nullptr;
    if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(), static_cast<unsigned>(masks.size()),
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
    }
  }

  ~Matcher() {
    for (hs_scratch_t* s : pool_) hs_free_scratch(s);
    if (proto_) hs_free_scratch(proto_);
    if (db_) hs_free_database(db_);
  }

  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  std::string Replace(std::string_view text) const {
    SpanUnion spans;
    if (!db_ || !scanAll(text, spans)) findEach(text, spans);
    const auto& runs = spans.runs();
    if (runs.empty()) return std::string(text);
    return replaceRuns(text, runs);
  }

 private:
  struct ScanState {
    const std::vector<std::string>* masks;
    std::size_t base;
    SpanUnion* spans;
  };

  static int onMatch(unsigned id, unsigned long long, unsigned long long to, unsigned, void* ctx) {
    auto* st = static_cast<ScanState*>(ctx);
    std::size_t end = st->base + static_cast<std::size_t>(to);
    st->spans->add(end - (*st->masks)[id].size(), end);
    return 0;
  }

  // Scans in windows that the matcher's length type can hold, each window
  // overlapping the one before by the longest mask less one byte.
  bool scanAll(std::string_view text, SpanUnion& spans) const {
    hs_scratch_t* scratch = acquire();
    if (!scratch) return false;
    constexpr std::size_t window = std::size_t{1} << 30;
    bool ok = true;
    std::size_t base = 0;
    while (ok) {
      std::size_t len = std::min(window, text.size() - base);
      ScanState st{&masks_, base, &spans};
      ok = hs_scan(db_, text.data() + base, static_cast<unsigned>(len), 0, scratch, &Matcher::onMatch, &st) ==
           HS_SUCCESS;
      if (base + len >= text.size()) break;
      base += len - std::min(len - 1, longest_ - 1);
    }
    release(scratch);
    return ok;
  }

  // The slow way, used only when the database could not be built.
  void findEach(std::string_view text, SpanUnion& spans) const {
    for (const std::string& m : masks_) {
      for (std::size_t at = text.find(m); at != std::string_view::npos; at = text.find(m, at + 1)) {
        spans.add(at, at + m.size());
      }
    }
  }

  hs_scratch_t* acquire() const {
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
    std::lock_guard l(poolMu_);
    pool_.push_back(s);
  }

  const std::vector<std::string> masks_;
  std::size_t longest_ = 0;
  hs_database_t* db_ = nullptr;
  hs_scratch_t* proto_ = nullptr;
  mutable std::mutex poolMu_;
  mutable std::vector<hs_scratch_t*> pool_;  // guarded by poolMu_
};

Masker::Masker() = default;
Masker::~Masker() = default;

Masker::Masker(const Masker& other) {
  std::shared_lock l(other.mu_);
  masks_ = other.masks_;
  seen_ = other.seen_;
  matcher_ = other.matcher_;
}

Masker& Masker::operator=(const Masker& other) {
  if (this == &other) return *this;
  std::scoped_lock l(mu_, other.mu_);
  masks_ = other.masks_;
  seen_ = other.seen_;
  matcher_ = other.matcher_;
  return *this;
}

bool Masker::addOne(std::string_view mask) {
  if (mask.empty()) return false;
  auto [it, fresh] = seen_.emplace(mask);
  if (!fresh) return false;
  masks_.emplace_back(mask);
  matcher_.reset();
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
  if (!matcher_ && !masks_.empty()) matcher_ = std::make_shared<const Matcher>(masks_);
  return matcher_;
}

std::string Masker::Replace(std::string_view text) const {
  auto m = matcher();
  if (!m || text.empty()) return std::string(text);
  return m->Replace(text);
}
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c < 0x80) {
      n = 1;
    } else {
      // The length of a well-formed sequence starting here, or 0.
      auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
      auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        unsigned b = at(k);
        return i + k < s.size() && b >= lo && b <= hi;
      };
      if (c >= 0xC2 && c <= 0xDF) {
        if (cont(1)) n = 2;
      } else if (c == 0xE0) {
        if (cont(1, 0xA0) && cont(2)) n = 3;
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        if (cont(1) && cont(2)) n = 3;
      } else if (c == 0xED) {
        if (cont(1, 0x80, 0x9F) && cont(2)) n = 3;
      } else if (c == 0xF0) {
        if (cont(1, 0x90) && cont(2) && cont(3)) n = 4;
      } else if (c >= 0xF1 && c <= 0xF3) {
        if (cont(1) && cont(2) && cont(3)) n = 4;
      } else if (c == 0xF4) {
        if (cont(1, 0x80, 0x8F) && cont(2) && cont(3)) n = 4;
      }
    }
    if (n == 0) {
      if (!inBad) out += '?';
      inBad = true;
      ++i;
      continue;
    }
    inBad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace vellicor::support::mask
