// Replaces secret values in log text by "***". Every place where any secret
// occurs is hidden: where secrets overlap or touch, the whole run they cover
// becomes one "***", so no part of any secret is left in the clear. One
// pass over the text finds all secrets at once, whatever their number and
// lengths (see automaton.h), so the cost of masking grows with the length
// of the text and not with the number of secrets.
// The matcher is made of parts: the first time text is masked after
// secrets were added, the new ones become a part (merged with the smaller
// parts before it), so adding secrets one line at a time costs in
// proportion to what is added, and a text is passed over once per part, at
// most about log2 of the number of secrets. Once masking with several
// parts has cost more than building one would, the parts become one.
// Memory: each secret is held once (copies of a Masker share it), with
// some 100 bytes of bookkeeping; beside them each part of the matcher
// holds at most the larger of its table bound (16 MiB) and its secrets'
// own bytes, with half a MiB of filters and an eighth of the bytes of its
// long secrets.
// A secret of several lines also masks each of its lines worth masking
// alone (see lines.h).
//
// Threads: a Masker may be used from several threads at once; Add, Replace
// and Empty lock what they touch, except that each thread keeps the matcher
// it masked with last and uses it without a lock while the set stays as it
// was.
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

#include "support/mask/automaton.h"
#include "support/mask/lines.h"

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
  // parts) is cut, and what of the rest is already known to be secret.
  struct Cut {
    std::size_t at = 0;       // the bytes handed on now
    std::size_t covered = 0;  // the first bytes of the rest that are secret
  };
  // Cuts a text that goes on: every byte from where a secret may still
  // begin (an end of the text that begins a secret) stays behind the cut,
  // and `at` is 0 when the whole text may begin a secret longer than it,
  // so that none of it may go yet (`covered` then stays as given). With
  // `whole`, the text ends here and all of it goes. `covered` is what an
  // earlier cut said of the text's first bytes. Where the part before the
  // cut, masked alone, would show what the whole text hides (the cut falls
  // inside a run of secrets, or the start was covered), the part goes
  // masked into `head`, and the result's `covered` says how much of the
  // rest the run still covers, for the next cut; else `head` is left as it
  // is and the part masks alone as the whole would.
  Cut SafeCut(std::string_view text, std::size_t covered, bool whole, std::string& head) const;
  // Where a text that goes on may be cut (the `at` above).
  std::size_t SafeCut(std::string_view text) const;
  // The masks in the order they were added, without repeats.
  std::vector<std::string> Masks() const;

 private:
  friend struct MaskerTesting;
  class Level;
  class Matcher;
  bool addOne(std::string_view mask);
  std::shared_ptr<const Matcher> matcher() const;
  // Makes the parts one when `m` is still the matcher.
  void merge(const Matcher* m) const;

  mutable std::shared_mutex mu_;
  // Each mask is stored once; the parts of the matcher share it.
  std::vector<std::shared_ptr<const std::string>> masks_;  // guarded by mu_
  std::unordered_set<std::string_view> seen_;              // guarded by mu_: views of masks_
  // The matcher over masks_, or null until it is built for the current set.
  mutable std::shared_ptr<const Matcher> matcher_;  // guarded by mu_
  // The parts of the last matcher built, in the order of masks_; each
  // covers the masks from its position to the next part's.
  mutable std::vector<std::shared_ptr<const Level>> levels_;  // guarded by mu_
  // Tells maskers apart in the threads' caches, and the set's changes.
  const uint64_t id_;
  // Advanced under mu_ whenever masks_ or matcher_ changes.
  mutable std::atomic<uint64_t> version_{0};
  AutomatonLimits limits_;  // guarded by mu_; set by tests
};

}  // namespace vellicor::support::mask
