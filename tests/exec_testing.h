// The built program run as a child process in a temporary repository
// directory, for the end-to-end tests. One test thread uses a Repo.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/temp_dir.h"

extern char** environ;

namespace e2etest {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A repository directory with workflows, and the program run in it. The
// program's standard output and standard error go to files of the
// directory's parent.
class Repo {
 public:
  Repo() {
    fs::create_directories(dir_ / ".tuvel/workflows");
    fs::create_directories(root_ / "cache");
  }
  const fs::path& dir() const { return dir_; }
  const fs::path& root() const { return root_; }

  void Workflow(const std::string& name, const std::string& yaml) const {
    std::ofstream(dir_ / ".tuvel/workflows" / name) << yaml;
  }

  struct Ended {
    int status = -1;  // exit status, or -1 after a signal
    std::string out;
    std::string err;
  };

  // Starts the program; standard input is `stdinFd` (none: /dev/null).
  // `wrapper` is a program (its full path) with its arguments that runs the
  // program, such as one that sets a limit first.
  pid_t Start(const Args& args, const std::vector<std::string>& extraEnv = {}, int stdinFd = -1,
              const Args& wrapper = {}) const {
    std::vector<std::string> argv = wrapper;
    argv.push_back(VELLICOR_BINARY_DIR "/vellicor_runner");
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The action cache and the step cache server's default directory lie
    // in the test's own directory, unless `extraEnv` names others.
    std::vector<std::string> env = extraEnv;
    auto given = [&extraEnv](const std::string& entry) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      for (const auto& e : extraEnv)
        if (e.starts_with(name)) return true;
      return false;
    };
    for (const std::string& own : {"XDG_CACHE_HOME=" + (root_ / "cache").string(), "HOME=" + root_.string()}) {
      if (!given(own)) env.push_back(own);
    }
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!entry.starts_with("XDG_CACHE_HOME=") && !entry.starts_with("HOME=") && !given(entry)) env.push_back(entry);
    }
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdinFd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    const std::string out = (root_ / "stdout").string(), err = (root_ / "stderr").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // Waits for the program (killing it after two minutes).
  Ended Wait(pid_t pid) const {
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 120s;;) {
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the program did not end";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    Ended e;
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.out = slurp(root_ / "stdout");
    e.err = slurp(root_ / "stderr");
    return e;
  }

  Ended Exec(Args args, const std::vector<std::string>& extraEnv = {}) const {
    return Wait(Start(ExecArgs("-self-hosted", std::move(args)), extraEnv));
  }

  // `exec` with every job in a container of `image`, the artifact server
  // on a port the kernel picks, so that runs at once never share one.
  static Args ExecArgs(const std::string& image, Args args) {
    args.insert(args.begin(), {"exec", "-i", image, "--artifact-server-path=", "--artifact-server-port", "0"});
    return args;
  }

 private:
  vellicor::testfixtures::TempDir tmp_{"exec-e2e"};
  fs::path root_ = tmp_.path();
  fs::path dir_ = root_ / "repo";
};

inline bool waitForFile(const fs::path& p, std::chrono::seconds limit = 60s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

inline bool processGone(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace e2etest
