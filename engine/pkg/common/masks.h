// Which values the lines of a run hide, decided in one place: the run's own
// values (its secrets, and the tokens the service hands the run), hidden in
// every line the runner writes for the run, and for each job those and the
// values its steps add (add-mask). The job loggers, the lines the process
// writes beside them, the run's end and the service's reporter all take
// their maskers from here, so that no line shows what another hides.
// Threads: RunMasks never changes once made and may be used from any
// thread; MaskList and JobMasker lock what they touch, so any thread may
// add to a list while others mask with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/mask/mask.h"

namespace vellicor::common {

// The values a job's log shows as "***", in the order they were added (an
// empty one hides nothing). Steps add to it while the job logger reads it,
// possibly from the threads that copy process output, so every access is
// locked. Copies copy the values.
class MaskList {
 public:
  MaskList() = default;
  MaskList(const MaskList& other) : values_(other.Values()) {}
  MaskList& operator=(const MaskList& other);

  void Add(std::string value);
  std::vector<std::string> Values() const;
  // The values from position `from` on, and in `replaced` how often the
  // whole list was replaced (by assignment): a reader that took the values
  // before `from` under the same count needs only these.
  std::vector<std::string> ValuesFrom(size_t from, uint64_t* replaced) const;
  size_t size() const;
  // Changes with every change of the list: a reader that saw one version
  // need not look at the values again while it stays.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> values_;   // guarded by mu_
  uint64_t replaced_ = 0;             // guarded by mu_
  std::atomic<uint64_t> version_{0};  // advanced under mu_, after the change
};

// The values every line of one run hides.
class RunMasks {
 public:
  // Hides each of `values` (empty ones hide nothing); with `insecure`
  // nothing at all, nor anything a job adds.
  RunMasks(const std::vector<std::string>& values, bool insecure);

  bool Insecure() const { return insecure_; }
  // The masker of the run's values; null when they hide nothing.
  const std::shared_ptr<const support::mask::Masker>& Masker() const { return masker_; }
  // The text with the run's values hidden.
  std::string Replace(std::string_view text) const;

 private:
  bool insecure_;
  std::shared_ptr<const support::mask::Masker> masker_;
};

// The masker of one job: the run's values and those of the job's mask list,
// brought up to date as the list grows. Only the values added since the
// last look go into it, so a step that adds many masks costs in proportion
// to what it adds; a list replaced as a whole starts a new masker.
class JobMasker {
 public:
  // Without a list, the run's values alone. The list must outlive it.
  JobMasker(std::shared_ptr<const RunMasks> run, const MaskList* list);
  JobMasker(const JobMasker&) = delete;
  JobMasker& operator=(const JobMasker&) = delete;

  // The masker as the list stands now, and in `version` the list's version
  // it holds; null when nothing is hidden (then without a lock, once that
  // is known for the list's version).
  std::shared_ptr<const support::mask::Masker> Current(uint64_t* version = nullptr) const;
  // Whether nothing is hidden, as far as is known without a lock: true
  // once Current found nothing to hide at the list's version now.
  bool Plain() const { return run_->Insecure() || plainAt_.load(std::memory_order_acquire) == Version() + 1; }
  // The list's version now: a masker that Current gave at this version is
  // still current.
  uint64_t Version() const { return list_ ? list_->Version() : 0; }
  // The same run's values over another list (a composite action's).
  std::shared_ptr<JobMasker> WithList(const MaskList* list) const;
  const std::shared_ptr<const RunMasks>& Run() const { return run_; }

 private:
  const std::shared_ptr<const RunMasks> run_;
  const MaskList* const list_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<support::mask::Masker> cached_;  // guarded by mu_
  mutable uint64_t cachedVersion_ = 0;                     // guarded by mu_
  // How many values of the list cached_ holds, and the list's count of
  // replacements when they were taken.
  mutable size_t taken_ = 0;         // guarded by mu_
  mutable uint64_t replaced_ = 0;    // guarded by mu_
  mutable bool cachedEmpty_ = true;  // guarded by mu_: cached_ hides nothing
  // One more than the list's version at which nothing is hidden, so that
  // such lines need no lock; 0 while that is unknown.
  mutable std::atomic<uint64_t> plainAt_{0};
};

}  // namespace vellicor::common
