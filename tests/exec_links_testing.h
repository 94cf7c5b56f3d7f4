// Links of every kind at the names the runner removes, and what stands
// around them, for the end-to-end tests that check that nothing outside the
// runner's own folders is ever removed or written. One test thread uses
// these.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "exec_testing.h"
#include "tests/fixtures/file_tree.h"

namespace e2etest {

// Where a link of each kind points: relative to where it stands, at the
// root, at a sibling folder of the repository, at a file.
struct LinkKind {
  std::string name;
  std::string target;
};

// "/" comes last: see LinkToRootIsSafe.
inline std::vector<LinkKind> LinkKinds(const Repo& repo) {
  return {{"dot", "."},
          {"dotdot", ".."},
          {"sibling", (repo.root() / "sibling").string()},
          {"file", (repo.root() / "file.txt").string()},
          {"root", "/"}};
}

// Were a link to "/" followed, the tests, which run as the superuser, would
// empty the machine: it is tried only once every other kind was left alone.
inline bool LinkToRootIsSafe(const LinkKind& kind) { return kind.name != "root" || !::testing::Test::HasFailure(); }

// Runs `check` once for each kind of link, each in a fresh repository
// with the user's files planted (PlantUserFiles).
inline void ForEachLinkKind(const std::function<void(const Repo&, const LinkKind&)>& check);

// The user's files in the repository, beside it and in the cache home,
// named as what the runner looks for in its own folders (lock files, a
// "workflow" folder, a job's name, a chunk), so that a link followed would
// find something to remove.
inline void PlantUserFiles(const Repo& repo) {
  using vellicor::testfixtures::WriteFile;
  for (const fs::path& dir : {repo.dir(), repo.root() / "sibling", repo.root() / "cache"}) {
    WriteFile(dir / "keep/file.txt", "the user's");
    WriteFile(dir / ".lock", "");
    WriteFile(dir / "workflow/file.txt", "the user's");
    WriteFile(dir / "0123456789abcdef/.lock", "");
    WriteFile(dir / "0123456789abcdef/workflow/file.txt", "the user's");
    WriteFile(dir / "tmp/9/0000000000000000", "1");
  }
  WriteFile(repo.root() / "file.txt", "the user's");
}

inline void ForEachLinkKind(const std::function<void(const Repo&, const LinkKind&)>& check) {
  for (std::size_t i = 0;; ++i) {
    Repo repo;
    const std::vector<LinkKind> kinds = LinkKinds(repo);
    if (i >= kinds.size() || !LinkToRootIsSafe(kinds[i])) return;
    SCOPED_TRACE(kinds[i].name);
    PlantUserFiles(repo);
    check(repo, kinds[i]);
  }
}

// Everything below the test's root (links as their targets, not followed)
// except what the runner keeps for itself: the program's output, the
// folders of its caches and of its state, and whatever `own` names; the
// links planted in the runner's folders count.
inline std::map<std::string, std::string> Outside(const Repo& repo,
                                                  const std::function<bool(const std::string&)>& own = {}) {
  return vellicor::testfixtures::FileTree(repo.root(), [&own](const std::string& rel, bool link) {
    return rel == "stdout" || rel == "stderr" || rel == ".cache" || rel.starts_with(".cache/") || rel == "cache/oxa" ||
           (rel.starts_with("cache/oxa/") && !link) || rel == "state" || rel == "state/vellicor_runner" ||
           (rel.starts_with("state/vellicor_runner/") && !link) || (own && own(rel));
  });
}

// The names at the top of "/".
inline std::vector<std::string> RootNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("/")) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Folders of the repository ("swapped-<i>/f<k>.txt", "inside") that a
// thread swaps, one after the other, for a link to a folder outside the
// repository (its "f<k>.txt" hold "outside-secret", mode 0600) and back,
// each state held for `pause`, for a bounded number of rounds or until it
// is stopped; the folders are back in place once it stopped. A copy of
// the repository that holds "outside-secret" followed a link.
class FolderSwapper {
 public:
  static constexpr int kFolders = 8;
  static constexpr int kFiles = 20;
  explicit FolderSwapper(const Repo& repo, std::chrono::microseconds pause = std::chrono::microseconds(300),
                         long rounds = 1'000'000)
      : repo_(repo.dir()) {
    using vellicor::testfixtures::WriteFile;
    const fs::path outside = repo.root() / "outside";
    for (int k = 0; k < kFiles; ++k) {
      const std::string name = "f" + std::to_string(k) + ".txt";
      WriteFile(outside / name, "outside-secret");
      fs::permissions(outside / name, fs::perms::owner_read | fs::perms::owner_write);
      for (int i = 0; i < kFolders; ++i) WriteFile(folder(i) / name, "inside");
    }
    thread_ = std::thread([this, outside, pause, rounds] {
      for (long round = 0; round < rounds && !stop_.load(); ++round) {
        const fs::path dir = folder(static_cast<int>(round % kFolders));
        fs::path real = dir;
        real += ".real";
        std::error_code ec;
        fs::rename(dir, real, ec);
        if (ec) continue;
        fs::create_directory_symlink(outside, dir, ec);
        std::this_thread::sleep_for(pause);
        fs::remove(dir, ec);
        fs::rename(real, dir, ec);
        std::this_thread::sleep_for(pause);
      }
    });
  }
  ~FolderSwapper() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  fs::path folder(int i) const { return repo_ / ("swapped-" + std::to_string(i)); }
  fs::path repo_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The lines of a job that tell whether its workspace holds a file of the
// FolderSwapper's outside folder.
inline const char* kLookForOutside =
    "grep -rls 'outside-''secret' . && echo \"leaked from outside\" || echo \"nothing from outside\"";

}  // namespace e2etest
