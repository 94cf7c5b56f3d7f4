#include "internal/app/cmd/exec_runs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/pkg/artifacts/artifacts.h"
#include "engine/pkg/runner/action_cache_dir.h"

namespace vellicor::cmd {

namespace {

std::string runsDir(const std::string& cacheDir) { return (std::filesystem::path(cacheDir) / kExecRunsDir).string(); }

}  // namespace

support::Result<execRun> execRun::Claim(const std::string& cacheDir) {
  auto lock = container::RunLock::Claim(runsDir(cacheDir), "");
  if (!lock) return support::Fail(lock.error());
  return execRun(std::move(*lock));
}

namespace {

namespace safefs = support::safefs;
using support::Context;
using support::Error;

// Numbers past this are no run's: no count reaches them, and one past the
// greatest never overflows.
constexpr std::uint64_t kGreatestRunNumber = 1'000'000'000'000'000'000ULL;

// The run number that a name is (decimal digits only), or none.
std::optional<std::uint64_t> runNumberOf(std::string_view name) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (name.empty() || ec != std::errc() || p != name.data() + name.size() || n > kGreatestRunNumber)
    return std::nullopt;
  return n;
}

// The greatest number that a folder of the artifact directory is named
// by; 0 for none (or no directory).
support::Result<std::uint64_t> greatestRunFolder(const std::string& artifactDir) {
  if (artifactDir.empty()) return 0;
  auto root = safefs::OpenRoot(artifactDir);
  if (!root) {
    if (support::Is(root.error(), support::NotExist)) return 0;
    return support::Fail(root.error());
  }
  auto names = safefs::Names(*root);
  if (!names) return support::Fail(names.error());
  std::uint64_t greatest = 0;
  for (const std::string& name : *names) {
    if (auto n = runNumberOf(name)) greatest = std::max(greatest, *n);
  }
  return greatest;
}

// The lock of the run numbers, taken; waits up to kRunNumberWait for a
// run that holds it, and no longer than `ctx` runs.
support::Result<safefs::Fd> lockRunNumbers(const Context& ctx, const safefs::Dir& dir) {
  const auto deadline = std::chrono::steady_clock::now() + kRunNumberWait;
  auto fd = safefs::TakeLock(dir, kRunNumberLock, true, std::chrono::milliseconds(10), [&] {
    return ctx.Err() || std::chrono::steady_clock::now() > deadline;
  });
  if (fd || !support::Is(fd.error(), safefs::LockHeld)) return fd;
  if (Error ended = ctx.Err()) return support::Fail(ended);
  return support::Fail(Error::New(dir.Shown(kRunNumberLock) + " was held by another run for more than " +
                                  std::to_string(kRunNumberWait.count()) + "s"));
}

// The last number taken; 0 when none was.
support::Result<std::uint64_t> lastRunNumber(const safefs::Dir& dir) {
  auto fd = safefs::OpenRegular(dir, kRunNumberFile, O_RDONLY);
  if (!fd) {
    if (support::Is(fd.error(), support::NotExist)) return 0;
    return support::Fail(fd.error());
  }
  char buf[32];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd->get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::Fail(support::PathError("read", dir.Shown(kRunNumberFile), errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string_view text(buf, got);
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto n = runNumberOf(text);
  if (!n) return support::Fail(Error::New(dir.Shown(kRunNumberFile) + " holds no run number"));
  return *n;
}

// Keeps `number` as the last one taken: written whole beside the file,
// then put in its place, so that no crash leaves half a number.
Error keepRunNumber(const safefs::Dir& dir, std::uint64_t number) {
  return safefs::ReplaceFile(dir, kRunNumberFile, std::to_string(number) + "\n", 0600);
}

// The last number that a release before this one took in the state
// directory `stateDir`; 0 when there is none (or it cannot be read).
std::uint64_t earlierCount(const std::string& stateDir) {
  if (stateDir.empty()) return 0;
  auto dir = safefs::OpenOwnPath(stateDir);
  if (!dir) return 0;
  auto last = lastRunNumber(*dir);
  return last ? *last : 0;
}

// The number past the last one of the count's directory and past every
// run folder; kept there unless only looked at.
support::Result<std::uint64_t> countedRunNumber(const Context& ctx, const std::string& countDir,
                                                std::uint64_t greatestFolder, bool take) {
  if (countDir.empty()) return support::Fail(Error::New("no home is known"));
  auto dir = take ? safefs::MakeOwnPath(countDir, 0700) : safefs::OpenOwnPath(countDir);
  if (!dir) {
    if (!take && support::Is(dir.error(), support::NotExist)) return greatestFolder + 1;
    return support::Fail(dir.error());
  }
  if (!take && !safefs::Stat(*dir, kRunNumberLock)) return greatestFolder + 1;
  auto lock = lockRunNumbers(ctx, *dir);
  if (!lock) return support::Fail(lock.error());
  auto last = lastRunNumber(*dir);
  if (!last) return support::Fail(last.error());
  const std::uint64_t next = std::max(*last, greatestFolder) + 1;
  if (take) {
    if (Error err = keepRunNumber(*dir, next)) return support::Fail(err);
  }
  return next;
}

}  // namespace

support::Result<runNumber> nextRunNumber(const Context& ctx, const std::string& countDir, const std::string& stateDir,
                                         const std::string& artifactDir, bool take) {
  std::uint64_t greatest = 0;
  runNumber run;
  if (auto folders = greatestRunFolder(artifactDir)) {
    greatest = *folders;
  } else {
    run.warning = "the artifact directory's run folders are not known: " + folders.error().Message();
  }
  greatest = std::max(greatest, earlierCount(stateDir));
  auto counted = countedRunNumber(ctx, countDir, greatest, take);
  // Ended while it waited for the lock: the run does not start.
  if (Error ended = ctx.Err()) return support::Fail(Error::Wrap(ended, "wait for the lock of the run numbers"));
  if (counted) {
    run.number = std::to_string(*counted);
    return run;
  }
  std::random_device rd;
  const std::uint64_t random = 1'000'000'000ULL + rd() % 1'000'000'000ULL;
  run.number = std::to_string(std::max(random, greatest + 1));
  run.warning = (run.warning.empty() ? "" : run.warning + "; ") + "no run number is kept under " +
                (countDir.empty() ? std::string("the step cache's directory") : countDir) + " (" +
                counted.error().Message() +
                "): this run's number " + run.number + " is a random one";
  return run;
}

namespace {

namespace fs = std::filesystem;

// The place of `rel` relative to `base`, both with the links on their way
// resolved: "." for the same place, empty when either cannot be resolved,
// beginning with ".." when it lies elsewhere.
fs::path placeBelow(const std::string& base, const std::string& rel) {
  std::error_code ec;
  const fs::path from = fs::weakly_canonical(base, ec);
  if (ec) return {};
  const fs::path to = fs::weakly_canonical(rel, ec);
  if (ec) return {};
  return to.lexically_relative(from);
}

bool allDigits(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::function<bool(const std::vector<std::string>&, bool)> artifactStoreLeftOut(const std::string& workdir,
                                                                                const std::string& artifactDir) {
  if (workdir.empty() || artifactDir.empty()) return nullptr;
  const fs::path rel = placeBelow(workdir, artifactDir);
  if (rel.empty() || *rel.begin() == "..") return nullptr;
  if (rel == ".") {
    // The store's own: its record, its uploads in progress and the run
    // folders it made, as its record lists them.
    std::set<std::string> runs;
    if (auto store = safefs::OpenRoot(artifactDir)) runs = artifacts::RecordedRuns(*store);
    return [runs = std::move(runs)](const std::vector<std::string>& path, bool isDir) {
      if (path.size() != 1) return false;
      const std::string& name = path[0];
      if (name == artifacts::uploadsFolder || name == artifacts::runsRecord) return true;
      return isDir && runs.contains(name);
    };
  }
  std::vector<std::string> below;
  for (const fs::path& part : rel) below.push_back(part.string());
  return [below = std::move(below)](const std::vector<std::string>& path, bool) {
    return path.size() >= below.size() && std::equal(below.begin(), below.end(), path.begin());
  };
}

std::string earlierRunFoldersNote(const std::string& workdir, const std::string& artifactDir,
                                  const std::function<bool(const std::string&)>& tracked) {
  if (workdir.empty()) return {};
  auto work = safefs::OpenRoot(workdir);
  if (!work) return {};
  auto names = safefs::Names(*work);
  if (!names) return {};
  const fs::path rel = artifactDir.empty() ? fs::path() : placeBelow(workdir, artifactDir);
  // The store's own run folders, which the copy leaves out, when the
  // store is the working directory.
  const std::set<std::string> recorded = artifacts::RecordedRuns(*work);
  const bool storeHere = rel == ".";
  std::vector<std::string> found;
  for (const std::string& name : *names) {
    if (!allDigits(name) || (storeHere && recorded.contains(name)) || tracked(name)) continue;
    auto st = safefs::Stat(*work, name);
    if (st && S_ISDIR(st->st_mode)) found.push_back(name);
  }
  if (found.empty()) return {};
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::string list;
  for (const std::string& name : found) list += (list.empty() ? "" : ", ") + name;
  const bool known = std::all_of(found.begin(), found.end(), [&](const std::string& n) { return recorded.contains(n); });
  return "The working directory " + workdir + " holds " +
         (known ? "the run folders of earlier runs' artifacts" : "folders named like the run folders of earlier runs") +
         " (" + list + "), which are not this run's artifact store: jobs get them in their workspace (remove them, "
         "or move them into the store, to leave them out)";
}

void removeLeftoversOfDeadRuns(const support::Context& ctx, const std::string& cacheDir) {
  container::RemoveLeftoversOfDeadRuns(ctx, runsDir(cacheDir), "");
  runner::RemoveDeadWorkflowDirs(ctx, cacheDir);
}

}  // namespace vellicor::cmd
