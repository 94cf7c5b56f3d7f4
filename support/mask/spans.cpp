/*
 * Collects covered spans into a SpanUnion and writes text back with each merged run replaced.
 * While spans arrive in end order, add merges them at once; one out of order clears inOrder_,
 * after which spans are only appended until runs() sorts and merges them. AppendRuns takes those
 * runs.
 */
#include "support/mask/spans.h"

#include <algorithm>

#include "support/mask/mask.h"

namespace vellicor::support::mask {

void SpanUnion::add(std::size_t start, std::size_t end) {
  // A span ending before the last run's end breaks end order for good, until clear().
  if (!runs_.empty() && end < runs_.back().end) inOrder_ = false;
  if (!inOrder_) {
    runs_.push_back({start, end});
    return;
  }
  // Pops every run the span reaches, touching ones too: runs [0,2),[4,6) then add(1,8) leave
  // [0,8).
  while (!runs_.empty() && start <= runs_.back().end) {
    start = std::min(start, runs_.back().start);
    runs_.pop_back();
  }
  runs_.push_back({start, end});
}

void SpanUnion::addFromStart(std::size_t start, std::size_t end) {
  // Starts in order mean only the last run can overlap, so it is widened in place.
  if (inOrder_ && !runs_.empty() && start <= runs_.back().end) {
    runs_.back().end = std::max(runs_.back().end, end);
    return;
  }
  add(start, end);
}

void SpanUnion::addAll(SpanUnion& other) {
  if (runs_.empty() && other.inOrder_) {
    runs_ = other.runs_;
    return;
  }
  for (const Span& r : other.runs()) add(r.start, r.end);
}

const std::vector<Span>& SpanUnion::runs() {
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

void AppendRuns(std::string_view text, const std::vector<Span>& runs, std::string& out, std::size_t upTo) {
  upTo = std::min(upTo, text.size());
  std::size_t at = 0;
  for (const Span& r : runs) {
    if (r.start >= upTo) break;
    out.append(text.substr(at, r.start - at));
    out.append(MaskReplacement);
    // Clamped so the final append never reaches past `upTo`.
    at = std::min(r.end, upTo);
  }
  out.append(text.substr(at, upTo - at));
}

}  // namespace vellicor::support::mask
