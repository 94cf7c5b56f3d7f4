// Replaces secret values in log text by "***". Every place where any secret
// occurs is hidden: where secrets overlap or touch, the whole run they cover
// becomes one "***", so no part of any secret is left in the clear. A pass
// over the text finds all secrets at once with a multi-pattern matcher, so
// the cost of masking grows with the length of the text and not with the
// number of secrets. The matcher is made of parts: the first time text is
// masked after secrets were added, the new ones become a part (merged with
// the smaller parts before it), so adding secrets one line at a time costs
// in proportion to what is added, and a text is passed over once per part,
// at most about log2 of the number of secrets. Secrets
// that end one another ("aaa", "aaaa", ...) would make the matcher report
// many matches per byte; past one match per byte the text is masked again
// by an automaton that takes one step per byte whatever the secrets.
// A secret of several lines also masks each of its lines, so that it stays
// hidden when it is printed one line at a time; a line shorter than three
// characters, or made only of punctuation and spaces (such as "{" or "},"),
// is not masked on its own.
//
// Threads: a Masker may be used from several threads at once; Add, Replace
// and Empty lock what they touch, except that each thread keeps the matcher
// it masked with last and uses it without a lock while the set stays as it
// was. Masks() hands out the stored list and must not be called while
// another thread adds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vellicor::support::mask {

inline constexpr std::string_view MaskReplacement = "***";

class Masker {
 public:
  Masker();
  ~Masker();
  // Copies share the built matcher, which never changes once built.
  Masker(const Masker& other);
  Masker& operator=(const Masker& other);

  // Adds the value and, when it holds line breaks, each of its lines that is
  // worth masking alone (a trailing carriage return dropped). An empty value
  // adds nothing; gives whether anything was added.
  bool Add(std::string_view secret);
  std::string Replace(std::string_view text) const;
  // Appends the text, masked, to `out`.
  void ReplaceTo(std::string_view text, std::string& out) const;
  bool Empty() const;
  // Where a text that goes on beyond its end (a long line handed on in
  // parts) may be cut so that each part masked alone hides every secret.
  // Every byte from where a secret may still begin (an end of the text
  // that begins a secret) stays behind the cut, and the cut splits no run
  // of secrets unless each part's own occurrences still cover its share:
  // it goes before the run that would hold it, or, for a run from the
  // text's start, where one occurrence ends and the next begins. At most
  // the text's length, which it is without secrets; 0 when the whole text
  // may begin a secret longer than it, so that none of it may go yet. A
  // run from the start that no place divides (copies of one secret
  // overlapping so that none ends where another begins) is cut where a
  // secret may still begin, and may show some of its bytes there.
  std::size_t SafeCut(std::string_view text) const;
  // The masks in the order they were added, without repeats.
  const std::vector<std::string>& Masks() const { return masks_; }

 private:
  friend struct MaskerTesting;
  class Level;
  class Matcher;
  bool addOne(std::string_view mask);
  std::shared_ptr<const Matcher> matcher() const;

  mutable std::shared_mutex mu_;
  std::vector<std::string> masks_;        // guarded by mu_
  std::unordered_set<std::string> seen_;  // guarded by mu_
  // The matcher over masks_, or null until it is built for the current set.
  mutable std::shared_ptr<const Matcher> matcher_;  // guarded by mu_
  // The parts of the last matcher built, in the order of masks_; each
  // covers the masks from its position to the next part's.
  mutable std::vector<std::shared_ptr<const Level>> levels_;  // guarded by mu_
  // Tells maskers apart in the threads' caches, and the set's changes.
  const uint64_t id_;
  std::atomic<uint64_t> version_{0};  // advanced under mu_ whenever masks_ changes
};

// Whether a line of a multi-line secret is masked on its own.
bool LineWorthMasking(std::string_view line);

}  // namespace vellicor::support::mask
