// The places a text's masks cover, as the union of the spans of every
// occurrence found, and the text written out with each run of covered
// bytes as one replacement.
//
// Threads: a SpanUnion belongs to the one thread that fills it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellicor::support::mask {

struct Span {
  std::size_t start, end;
};

// The union of spans, kept as sorted, disjoint runs that do not touch.
// Spans arriving in order of their start or of their end merge on the fly
// in amortised constant time; any other order is sorted once at the end.
class SpanUnion {
 public:
  // Any span; those added in order of their end merge on the fly.
  void add(std::size_t start, std::size_t end);
  // A span that begins at or after the start of every span added before.
  void addFromStart(std::size_t start, std::size_t end);
  // Every run of another union.
  void addAll(SpanUnion& other);
  bool empty() const { return runs_.empty(); }
  void clear() {
    runs_.clear();
    inOrder_ = true;
  }
  // The runs, sorted and merged.
  const std::vector<Span>& runs();

 private:
  std::vector<Span> runs_;
  bool inOrder_ = true;
};

// Appends the text with each run, as far as it lies before `upTo`,
// replaced.
void AppendRuns(std::string_view text, const std::vector<Span>& runs, std::string& out,
                std::size_t upTo = std::string_view::npos);

}  // namespace vellicor::support::mask
