// A warning that strangers can make come very often (a refused request):
// the first few of each minute are said in full, the rest only counted,
// and the count is said once the minute is over, with the next warning or
// the next Flush, or when the throttle ends.
//
// Threads: any thread may call any member; it holds a lock of its own
// while it counts, none while it says a line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace vellicor::support::log {

class Throttled {
 public:
  using Clock = std::chrono::steady_clock;
  // `say` writes one line to the log; `what` names what is counted in the
  // summary ("refused requests").
  Throttled(std::function<void(const std::string&)> say, std::string what, std::size_t inFull = 5,
            Clock::duration window = std::chrono::minutes(1));
  ~Throttled();
  Throttled(const Throttled&) = delete;
  Throttled& operator=(const Throttled&) = delete;

  void Say(const std::string& text);
  // Says the count of a minute that is over.
  void Flush();

 private:
  // The summary of the window when it is over (or `force`), which starts
  // a new one. Holds mu_.
  std::string roll(Clock::time_point now, bool force);

  std::function<void(const std::string&)> say_;
  const std::string what_;
  const std::size_t inFull_;
  const Clock::duration window_;
  std::mutex mu_;
  Clock::time_point start_;  // guarded by mu_
  std::size_t said_ = 0;     // guarded by mu_
  std::size_t unsaid_ = 0;   // guarded by mu_
};

}  // namespace vellicor::support::log
