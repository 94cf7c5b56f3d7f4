#include "support/mask/cut.h"

#include <algorithm>

namespace vellicor::support::mask {

Masker::Cut CutText(const CutMatcher& matcher, std::string_view text, std::size_t covered, bool whole,
                    std::string& head) {
  std::size_t at = text.size();
  if (!whole) {
    // No byte from `at` on is handed on: a mask may begin there and run
    // past the text's end. A mask that begins before it ends within the
    // text, so the spans found in the text are all there are before it.
    at = text.size() - matcher.pendingTail(text);
    if (at == 0) return {0, covered};  // the whole text may begin a longer mask
  }
  SpanUnion spans;
  bool scanned = false;  // whether spans are the whole text's
  if (covered == 0) {
    // Only a run across the cut makes the part show what the whole
    // hides, and the masks that make it up lie within a mask's length of
    // the cut: the text around it is enough to tell, and the part goes
    // without a scan of its own (whoever prints it masks it). The end held
    // back is no longer than a mask, so the text around the cut runs to
    // the text's end.
    const std::size_t longest = matcher.longest();
    const std::size_t from = at > longest ? at - longest : 0;
    SpanUnion near = matcher.collect(text.substr(from));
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
  if (!scanned) spans = matcher.collect(text);
  if (covered > 0) spans.add(0, std::min(covered, text.size()));
  const auto& runs = spans.runs();
  auto crossing = std::find_if(runs.begin(), runs.end(), [&](const Span& r) { return r.start < at && r.end > at; });
  if (covered == 0 && crossing == runs.end()) return {at, 0};  // the part masked alone shows the same
  AppendRuns(text, runs, head, at);
  return {at, crossing == runs.end() ? 0 : crossing->end - at};
}

}  // namespace vellicor::support::mask
