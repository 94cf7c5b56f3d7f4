#include "support/io/console.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace vellicor::support {

namespace {

// Standard output's buffer and the thread that writes it out when a write
// has waited StdoutFlushDelay. Made once and never destroyed, so that the
// thread and the exit handler may use it until the process is gone.
class BufferedStdout final : public Writer {
 public:
  static BufferedStdout& get() {
    static BufferedStdout* out = [] {
      auto* o = new BufferedStdout;
      std::atexit([] { get().Flush(); });
      return o;
    }();
    return *out;
  }

  Result<std::size_t> Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    if (buf_.size() + data.size() > kCapacity) {
      writeOutLocked();
      if (data.size() >= kCapacity) return FdWriter(STDOUT_FILENO).Write(data);
    }
    const bool wasEmpty = buf_.empty();
    buf_.append(data);
    if (wasEmpty && startLocked()) {
      lock.unlock();
      wake_.notify_one();
    } else if (!started_) {
      writeOutLocked();
    }
    return data.size();
  }

  void Flush() {
    std::lock_guard lock(mu_);
    writeOutLocked();
  }

 private:
  static constexpr std::size_t kCapacity = 64 * 1024;

  // Write failures are dropped with the bytes, as an unbuffered write's
  // would be: the buffer never holds on to what cannot be written.
  void writeOutLocked() {
    if (buf_.empty()) return;
    (void)FdWriter(STDOUT_FILENO).Write(buf_);
    buf_.clear();
  }

  // Whether the thread runs; without it every write goes out at once.
  bool startLocked() {
    if (started_) return true;
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (...) {
    }
    return started_;
  }

  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [this] { return !buf_.empty(); });
      auto due = std::chrono::steady_clock::now() + StdoutFlushDelay;
      wake_.wait_until(lock, due, [] { return false; });
      writeOutLocked();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::string buf_;       // guarded by mu_
  bool started_ = false;  // guarded by mu_
};

class FlushingStderr final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view data) override {
    BufferedStdout::get().Flush();
    return FdWriter(STDERR_FILENO).Write(data);
  }
};

// Hands the never-destroyed buffer out as a shared writer.
std::shared_ptr<Writer> unowned(Writer& w) {
  return std::shared_ptr<Writer>(&w, [](Writer*) {});
}

}  // namespace

// Both are never destroyed: loggers write to them until the process ends.
std::shared_ptr<Writer> StdoutWriter() {
  static const auto* out = new std::shared_ptr<Writer>(unowned(BufferedStdout::get()));
  return *out;
}

std::shared_ptr<Writer> StderrWriter() {
  static const auto* err = new std::shared_ptr<Writer>(std::make_shared<FlushingStderr>());
  return *err;
}

void FlushStdout() { BufferedStdout::get().Flush(); }

}  // namespace vellicor::support
