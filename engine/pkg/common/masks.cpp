/*
 * Keeps the masks a job adds while it runs and builds the matcher its output is masked with.
 * MaskList guards its values with a mutex, bumps an atomic version on each change and counts whole
 * replacements. JobMasker copies the run's Masker and adds to that copy only the list values past
 * those already taken, starting over when the list was replaced.
 */
#include "engine/pkg/common/masks.h"

#include <utility>

namespace vellicor::common {

MaskList& MaskList::operator=(const MaskList& other) {
  if (this != &other) {
    // Copied before this list's lock is taken, so the two locks are never held together.
    auto values = other.Values();
    std::lock_guard lock(mu_);
    values_ = std::move(values);
    // Tells a JobMasker that values it already took may be gone, so it rebuilds instead of
    // appending.
    ++replaced_;
    version_.fetch_add(1, std::memory_order_release);
  }
  return *this;
}

void MaskList::Add(std::string value) {
  std::lock_guard lock(mu_);
  values_.push_back(std::move(value));
  version_.fetch_add(1, std::memory_order_release);
}

std::vector<std::string> MaskList::Values() const {
  std::lock_guard lock(mu_);
  return values_;
}

std::vector<std::string> MaskList::ValuesFrom(size_t from, uint64_t* replaced) const {
  std::lock_guard lock(mu_);
  *replaced = replaced_;
  if (from >= values_.size()) return {};
  return std::vector<std::string>(values_.begin() + static_cast<std::ptrdiff_t>(from), values_.end());
}

size_t MaskList::size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

RunMasks::RunMasks(const std::vector<std::string>& values, bool insecure) : insecure_(insecure) {
  if (insecure) return;
  auto masker = std::make_shared<support::mask::Masker>();
  for (const auto& v : values) (void)masker->Add(v);  // false only for empty values and repeats
  if (!masker->Empty()) masker_ = std::move(masker);
}

std::string RunMasks::Replace(std::string_view text) const {
  return masker_ ? masker_->Replace(text) : std::string(text);
}

JobMasker::JobMasker(std::shared_ptr<const RunMasks> run, const MaskList* list)
    : run_(run ? std::move(run) : std::make_shared<const RunMasks>(std::vector<std::string>{}, false)), list_(list) {}

std::shared_ptr<JobMasker> JobMasker::WithList(const MaskList* list) const {
  return std::make_shared<JobMasker>(run_, list);
}

std::shared_ptr<const support::mask::Masker> JobMasker::Current(uint64_t* at) const {
  if (run_->Insecure()) return nullptr;
  // The version is read before the values, so a change made in between is
  // seen again at the next look.
  const uint64_t version = Version();
  // plainAt_ is version + 1 after a look found nothing to mask, else 0, so 0 never matches: at
  // version 3 with no values it holds 4 and the lock is skipped until the version moves.
  if (plainAt_.load(std::memory_order_acquire) == version + 1) {
    if (at) *at = version;
    return nullptr;
  }
  std::lock_guard lock(mu_);
  if (!cached_ || version != cachedVersion_) {
    uint64_t replaced = 0;
    std::vector<std::string> added;
    if (list_) added = list_->ValuesFrom(taken_, &replaced);
    // Once the list was replaced, the values taken so far no longer count, so all are read again.
    if (!cached_ || replaced != replaced_) {
      // A copy shares the run's built matcher.
      const auto& base = run_->Masker();
      cached_ = base ? std::make_shared<support::mask::Masker>(*base) : std::make_shared<support::mask::Masker>();
      taken_ = 0;
      if (list_) added = list_->ValuesFrom(0, &replaced);
    }
    for (const auto& v : added) (void)cached_->Add(v);  // false only for empty values and repeats
    taken_ += added.size();
    replaced_ = replaced;
    cachedEmpty_ = cached_->Empty();
    cachedVersion_ = version;
    plainAt_.store(cachedEmpty_ ? version + 1 : 0, std::memory_order_release);
  }
  if (at) *at = cachedVersion_;
  return cachedEmpty_ ? nullptr : cached_;
}

}  // namespace vellicor::common
