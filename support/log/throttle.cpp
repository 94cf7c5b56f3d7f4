/*
 * Passes the first inFull texts of each time window to the say callback and only counts the rest.
 * roll closes a window once it has lasted window_, or when forced by the destructor, and builds
 * the count summary and resets the counters and start. Callers take mu_ around the count and call
 * say_ only after releasing it.
 */
#include "support/log/throttle.h"

namespace vellicor::support::log {

Throttled::Throttled(std::function<void(const std::string&)> say, std::string what, std::size_t inFull,
                     Clock::duration window)
    : say_(std::move(say)), what_(std::move(what)), inFull_(inFull), window_(window), start_(Clock::now()) {}

Throttled::~Throttled() {
  std::string summary;
  {
    std::lock_guard lock(mu_);
    summary = roll(Clock::now(), true);
  }
  if (!summary.empty()) say_(summary);
}

std::string Throttled::roll(Clock::time_point now, bool force) {
  if (!force && now - start_ < window_) return {};
  std::string summary;
  if (unsaid_ > 0) {
    // Seconds truncate: three unsaid after 250 ms reads "3 more … in the last 0 s".
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    summary = std::to_string(unsaid_) + " more " + what_ + " in the last " + std::to_string(seconds) +
              " s, not shown one by one";
  }
  start_ = now;
  said_ = unsaid_ = 0;
  return summary;
}

void Throttled::Say(const std::string& text) {
  std::string summary;
  bool inFull;
  {
    std::lock_guard lock(mu_);
    summary = roll(Clock::now(), false);
    inFull = said_ < inFull_;
    ++(inFull ? said_ : unsaid_);
  }
  if (!summary.empty()) say_(summary);
  if (inFull) say_(text);
}

void Throttled::Flush() {
  std::string summary;
  {
    std::lock_guard lock(mu_);
    // With nothing counted the window is left running rather than restarted.
    if (unsaid_ == 0) return;
    summary = roll(Clock::now(), false);
  }
  if (!summary.empty()) say_(summary);
}

}  // namespace vellicor::support::log
