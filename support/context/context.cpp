#include "support/context/context.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vellicor::support {

const ErrorKind Canceled("context canceled");
const ErrorKind DeadlineExceeded("context deadline exceeded");

const Error& CanceledError() {
  static const Error err = Error::New(Canceled, "context canceled");
  return err;
}

const Error& DeadlineExceededError() {
  static const Error err = Error::New(DeadlineExceeded, "context deadline exceeded");
  return err;
}

namespace detail {

struct CancelState;
void addToTimer(Context::Clock::time_point when, const std::shared_ptr<CancelState>& state);
void removeFromTimer(Context::Clock::time_point when, const CancelState* state);

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long nextID = 1;
  // Set while callbacks run, so that a concurrent unregistration can wait.
  bool firing = false;
  std::thread::id firingThread;
  // Our registration with the parent state, removed when we go away.
  std::shared_ptr<CancelState> parent;
  unsigned long parentID = 0;

  // Set once the deadline timer holds this state under `deadline`.
  std::atomic<bool> timed{false};

  ~CancelState() {
    leaveTimer();
    if (parent) parent->unregister(parentID, false);
  }

  // An ended or dropped state has nothing left for the timer to do.
  void leaveTimer() {
    if (timed.exchange(false)) removeFromTimer(*deadline, this);
  }

  void cancel(const Error& why) {
    std::map<unsigned long, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      fns.swap(callbacks);
      firing = true;
      firingThread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) {
      try {
        fn();
      } catch (...) {
        // A callback must not take the cancelling thread down.
      }
    }
    {
      std::lock_guard lock(mu);
      firing = false;
    }
    cv.notify_all();
    leaveTimer();
    std::shared_ptr<CancelState> p;
    unsigned long pid = 0;
    {
      std::lock_guard lock(mu);
      p = std::move(parent);
      pid = parentID;
    }
    if (p) p->unregister(pid, false);
  }

  // Gives a state without a deadline the deadline when, now that its
  // grace has begun.
  void armDeadline(Context::Clock::time_point when) {
    {
      std::lock_guard lock(mu);
      if (err || deadline) return;
      deadline = when;
    }
    if (Context::Clock::now() >= when) {
      cancel(DeadlineExceededError());
    } else {
      addToTimer(when, shared_from_this());
    }
  }

  // Returns 0 when the state has already ended (fn is then run at once).
  unsigned long registerFn(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!err) {
        unsigned long id = nextID++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void unregister(unsigned long id, bool waitIfFiring) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    if (waitIfFiring && firing && firingThread != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return !firing; });
    }
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // null: never ends
  const void* key = nullptr;
  std::any value;
};

// Ends cancel states at their deadlines, from one background thread. A
// state that ends or goes away first leaves the queue, so the queue holds
// only live deadlines. The thread sleeps on a timer descriptor that is
// always aimed at the earliest deadline in the queue (or disarmed when the
// queue is empty): adding or removing the earliest deadline re-aims it
// without waking the thread, so the thread wakes only when a deadline that
// is still armed comes due.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  void Add(Context::Clock::time_point when, const std::shared_ptr<CancelState>& state) {
    std::lock_guard lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        // No thread to be had now: the deadline waits in the queue until a
        // later one starts the thread, and the context still ends when it
        // is cancelled. Work that must end (a run's clean-up after a thread
        // shortage) goes on rather than failing here.
      }
    }
    auto at = queue_.emplace(when, Entry{state.get(), state});
    // A state that ended meanwhile found nothing to remove: leave now.
    bool ended = false;
    {
      std::lock_guard stateLock(state->mu);
      ended = static_cast<bool>(state->err);
    }
    if (ended) {
      queue_.erase(at);
      return;
    }
    state->timed.store(true);
    if (at == queue_.begin()) aim();
  }

  void Remove(Context::Clock::time_point when, const CancelState* state) {
    std::lock_guard lock(mu_);
    auto [first, last] = queue_.equal_range(when);
    for (auto it = first; it != last; ++it) {
      if (it->second.state == state) {
        const bool earliest = it == queue_.begin();
        queue_.erase(it);
        if (earliest) aim();
        return;
      }
    }
  }

  std::size_t QueueLength() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  uint64_t Wakeups() {
    std::lock_guard lock(mu_);
    return wakeups_;
  }

 private:
  struct Entry {
    const CancelState* state;  // only compared, never followed
    std::weak_ptr<CancelState> weak;
  };

  DeadlineTimer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {}

  // Points the wait of the thread at the earliest deadline. Called with
  // mu_ held. Without a timer descriptor (the process had none to spare)
  // the thread waits on cv_ instead and is woken to look again.
  void aim() {
    if (fd_ < 0) {
      cv_.notify_all();
      return;
    }
    itimerspec spec{};
    if (!queue_.empty()) {
      // The clock of the descriptor is the one steady_clock reads.
      auto since = queue_.begin()->first.time_since_epoch();
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
      spec.it_value.tv_sec = static_cast<time_t>(secs.count());
      spec.it_value.tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - secs).count());
      // A zero time disarms: the start of the clock is long past anyway.
      if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  // Sleeps until the earliest deadline may have come. Called and returns
  // with the lock held.
  void sleep(std::unique_lock<std::mutex>& lock) {
    if (fd_ >= 0) {
      lock.unlock();
      uint64_t expirations = 0;
      ssize_t n = ::read(fd_, &expirations, sizeof expirations);
      (void)n;  // an interrupted read only means looking again
      lock.lock();
    } else if (queue_.empty()) {
      cv_.wait(lock);
    } else {
      const Context::Clock::time_point when = queue_.begin()->first;  // a copy: the entry may leave meanwhile
      cv_.wait_until(lock, when);
    }
    ++wakeups_;
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      // End every state that is due, then sleep until the next one.
      while (!queue_.empty() && queue_.begin()->first <= Context::Clock::now()) {
        auto it = queue_.begin();
        std::weak_ptr<CancelState> weak = std::move(it->second.weak);
        queue_.erase(it);
        lock.unlock();
        if (auto s = weak.lock()) {
          s->timed.store(false);
          s->cancel(DeadlineExceededError());
        }
        lock.lock();
      }
      aim();
      sleep(lock);
    }
  }

  const int fd_;  // the timer descriptor, or -1
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, Entry> queue_;  // guarded by mu_
  uint64_t wakeups_ = 0;                                    // guarded by mu_
  bool started_ = false;                                    // guarded by mu_
};

void addToTimer(Context::Clock::time_point when, const std::shared_ptr<CancelState>& state) {
  DeadlineTimer::Instance().Add(when, state);
}

void removeFromTimer(Context::Clock::time_point when, const CancelState* state) {
  DeadlineTimer::Instance().Remove(when, state);
}

Context withValue(const Context& parent, const void* key, std::any value);

}  // namespace detail

struct ContextAccess {
  static const std::shared_ptr<const detail::ContextNode>& node(const Context& c) { return c.node_; }
  static Context make(std::shared_ptr<const detail::ContextNode> n) { return Context(std::move(n)); }
};

namespace {
std::shared_ptr<const detail::ContextNode> backgroundNode() {
  static const auto node = std::make_shared<const detail::ContextNode>();
  return node;
}
}  // namespace

Context::Context() : node_(backgroundNode()) {}

Error Context::Err() const {
  if (!node_->cancel) return {};
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->deadline;
}

void Context::Wait() const {
  auto& s = node_->cancel;
  if (!s) {
    // Never ends: block for good, as waiting on a background context does.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return static_cast<bool>(s->err); });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  auto& s = node_->cancel;
  if (!s) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(s->mu);
  return s->cv.wait_for(lock, timeout, [&] { return static_cast<bool>(s->err); });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!node_->cancel) return {};
  unsigned long id = node_->cancel->registerFn(std::move(fn));
  if (id == 0) return {};
  return CancelRegistration(node_->cancel, id);
}

const std::any* Context::findValue(const void* key) const {
  for (const detail::ContextNode* n = node_.get(); n; n = n->parent.get())
    if (n->key == key) return &n->value;
  return nullptr;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (state_) state_->unregister(id_, true);
  state_.reset();
  id_ = 0;
}

namespace {

std::pair<Context, CancelFunc> newCancelChild(const Context& parent,
                                              std::optional<Context::Clock::time_point> deadline) {
  const auto& pn = ContextAccess::node(parent);
  auto state = std::make_shared<detail::CancelState>();
  if (pn->cancel) {
    std::lock_guard lock(pn->cancel->mu);
    auto pd = pn->cancel->deadline;
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  }
  state->deadline = deadline;
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = pn;
  node->cancel = state;
  if (pn->cancel) {
    std::weak_ptr<detail::CancelState> weak = state;
    // Runs on the thread that ends the parent, after it set its error.
    const detail::CancelState* ps = pn->cancel.get();
    unsigned long id = pn->cancel->registerFn([weak, ps] {
      if (auto s = weak.lock()) s->cancel(ps->err);
    });
    if (id != 0) {
      std::lock_guard lock(state->mu);
      state->parent = pn->cancel;
      state->parentID = id;
    } else {
      state->cancel(parent.Err());
    }
  }
  // The parent may end on another thread at any time now and cancel this
  // state through the registration above: read its error under the lock.
  bool ended = false;
  {
    std::lock_guard lock(state->mu);
    ended = static_cast<bool>(state->err);
  }
  if (deadline && !ended) {
    if (Context::Clock::now() >= *deadline) state->cancel(DeadlineExceededError());
    else detail::DeadlineTimer::Instance().Add(*deadline, state);
  }
  std::weak_ptr<detail::CancelState> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(CanceledError());
  };
  return {ContextAccess::make(std::move(node)), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return newCancelChild(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return newCancelChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return newCancelChild(parent, Context::Clock::now() + timeout);
}

std::pair<Context, CancelFunc> WithGrace(const Context& parent, std::chrono::nanoseconds grace) {
  const auto& pn = ContextAccess::node(parent);
  auto state = std::make_shared<detail::CancelState>();
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = pn;
  node->cancel = state;
  if (pn->cancel) {
    std::weak_ptr<detail::CancelState> weak = state;
    // Runs on the thread that ends the parent, or here when it has ended.
    unsigned long id = pn->cancel->registerFn([weak, grace] {
      if (auto s = weak.lock()) s->armDeadline(Context::Clock::now() + grace);
    });
    if (id != 0) {
      std::lock_guard lock(state->mu);
      state->parent = pn->cancel;
      state->parentID = id;
    }
  }
  std::weak_ptr<detail::CancelState> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(CanceledError());
  };
  return {ContextAccess::make(std::move(node)), std::move(cancel)};
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = ContextAccess::node(parent);
  return ContextAccess::make(std::move(node));
}

Context detail::withValue(const Context& parent, const void* key, std::any value) {
  const auto& pn = ContextAccess::node(parent);
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = pn;
  node->cancel = pn->cancel;
  node->key = key;
  node->value = std::move(value);
  return ContextAccess::make(std::move(node));
}

namespace testing {

std::size_t DeadlineTimerQueueLength() { return detail::DeadlineTimer::Instance().QueueLength(); }
uint64_t DeadlineTimerWakeups() { return detail::DeadlineTimer::Instance().Wakeups(); }

}  // namespace testing

}  // namespace vellicor::support
