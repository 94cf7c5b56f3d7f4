/*
 * Turns POSIX signals into callbacks that run on an ordinary thread, and NotifyContext turns those
 * callbacks into context cancellation. A process-wide Hub, created on first use and guarded by one
 * mutex, counts for each signal how many subscriptions want it. It installs onSignal for the first
 * subscription and restores the saved action when the last one leaves. The first subscribe creates
 * the pipe and the detached watcher thread, so signal numbers travel from onSignal through the
 * pipe to watch, then to dispatch, then to each matching subscriber. EndSignals picks the
 * termination signals to watch and leaves SIGHUP out when it is already ignored.
 */
#include "internal/app/cmd/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vellicor::cmd {

namespace {

// The signal handler only writes the signal's number into a pipe; one
// watcher thread reads it and calls the subscribers, outside the handler.
std::atomic<int> gWriteFd{-1};

extern "C" void onSignal(int sig) {
  // errno is saved and restored because write may change it, and the code the signal interrupted
  // may be about to read errno.
  const int saved = errno;
  // One byte per signal, so a single write of one byte carries it whole and watch can treat every
  // byte it reads as one signal number.
  const unsigned char b = static_cast<unsigned char>(sig);
  // The value stays -1 until startLocked publishes the write end; a signal arriving before then
  // writes nothing.
  const int fd = gWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) [[maybe_unused]]
    auto n = ::write(fd, &b, 1);
  errno = saved;
}

// What dispatch matches against: the signal numbers this subscription listens to, and the callback
// run once for each matching byte.
struct Subscription {
  std::vector<int> signals;
  std::function<void()> fn;
};

// users counts the subscriptions for one signal; previous keeps the action that was in force
// before onSignal was installed, and unsubscribe puts it back when users drops to zero.
struct Installed {
  int users = 0;
  struct sigaction previous {};
};

class Hub {
 public:
  // Never destroyed: the watcher thread may outlive main.
  static Hub& get() {
    static Hub* hub = new Hub;
    return *hub;
  }

  uint64_t subscribe(const std::vector<int>& signals, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    // After the first success this returns at once; after a failure started_ stays false, so the
    // next subscribe tries again.
    startLocked();
    const uint64_t id = nextId_++;
    // Without a watcher the signals keep their default action.
    subs_[id] = Subscription{started_ ? signals : std::vector<int>{}, std::move(fn)};
    for (int sig : subs_[id].signals) {
      Installed& in = installed_[sig];
      // Only the first user installs onSignal, so previous always holds the action from before the
      // Hub took the signal; with two contexts on SIGTERM, the first raises users to 1 and
      // installs, the second raises it to 2 and changes nothing.
      if (in.users++ == 0) {
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART asks the system to resume interrupted system calls instead of failing them
        // with EINTR.
        sa.sa_flags = SA_RESTART;
        ::sigaction(sig, &sa, &in.previous);
      }
    }
    return id;
  }

  void unsubscribe(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = subs_.find(id);
    // An unknown or already removed id changes nothing, so unsubscribing twice is harmless.
    if (it == subs_.end()) return;
    for (int sig : it->second.signals) {
      Installed& in = installed_[sig];
      if (--in.users == 0) {
        ::sigaction(sig, &in.previous, nullptr);
        installed_.erase(sig);
      }
    }
    subs_.erase(it);
  }

 private:
  void startLocked() {
    if (started_) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no watcher: signals keep their default action
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    try {
      // The thread keeps this pointer to the Hub, and the Hub is never freed, so the pointer stays
      // valid for the life of the detached thread.
      std::thread([this, fd = fds[0]] { watch(fd); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: signals keep their default action.
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    // The write end is published only after the watcher has started, so the handler never writes
    // into a pipe that no thread reads.
    gWriteFd.store(fds[1]);
    started_ = true;
  }

  void watch(int fd) {
    unsigned char buf[64];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 (end of file) or any error other than EINTR ends the watcher for good.
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) dispatch(buf[i]);
    }
  }

  void dispatch(int sig) {
    // Callbacks are copied under the lock and called after it is released, so a callback may
    // itself call subscribe or unsubscribe without deadlocking on mu_; an exception from a
    // callback is swallowed so the watcher keeps running.
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, sub] : subs_)
        for (int s : sub.signals)
          if (s == sig) fns.push_back(sub.fn);
    }
    for (auto& fn : fns) {
      try {
        fn();
      } catch (...) {
      }
    }
  }

  std::mutex mu_;
  bool started_ = false;
  uint64_t nextId_ = 1;
  std::map<uint64_t, Subscription> subs_;
  std::map<int, Installed> installed_;
};

}  // namespace

std::pair<support::Context, support::CancelFunc> NotifyContext(const support::Context& parent,
                                                               const std::vector<int>& signals) {
  auto [ctx, cancel] = support::WithCancel(parent);
  const uint64_t id = Hub::get().subscribe(signals, cancel);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  support::CancelFunc stop = [id, cancel, stopped] {
    // exchange lets only the first call run the body, even when two threads call stop at once; the
    // subscription is removed before cancel, so after stop no later signal reaches this context.
    if (stopped->exchange(true)) return;
    Hub::get().unsubscribe(id);
    cancel();
  };
  return {ctx, stop};
}

std::vector<int> EndSignals() {
  std::vector<int> signals{SIGINT, SIGTERM, SIGQUIT};
  struct sigaction hangUp {};
  // SIGHUP is added unless its current action can be read and is SIG_IGN; when the process was
  // started ignoring SIGHUP, the result is only SIGINT, SIGTERM and SIGQUIT.
  if (::sigaction(SIGHUP, nullptr, &hangUp) != 0 || hangUp.sa_handler != SIG_IGN) signals.push_back(SIGHUP);
  return signals;
}

}  // namespace vellicor::cmd
