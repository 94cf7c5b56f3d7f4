#include "engine/pkg/container/host_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/gofmt/gofmt.h"

namespace vellicor::container {

namespace {

using support::Error;
using support::Fail;
using support::gofmt::Errorf;

// Adds the names of `path` to `pending`, the next one to walk last; empty
// names and "." are left out.
void pushNames(std::string_view path, std::vector<std::string>& pending) {
  std::vector<std::string> names;
  for (size_t i = 0; i <= path.size();) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(i, end - i);
    if (!name.empty() && name != ".") names.emplace_back(name);
    i = end + 1;
  }
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

// The folder that holds `path` ("" stands for "/").
void dropLastName(std::string& path) {
  size_t slash = path.rfind('/');
  path.erase(slash == std::string::npos ? 0 : slash);
}

}  // namespace

support::Result<std::optional<std::string>> ResolveHostPathIf(
    std::string_view path, const std::function<bool(const std::string& folder)>& mayFollow) {
  if (!path.starts_with('/')) return Fail(Errorf("%q is not an absolute path", std::string(path)));
  if (path.find('\0') != std::string_view::npos) return Fail(Errorf("%q holds a NUL byte", std::string(path)));
  if (path.size() >= PATH_MAX) return Fail(support::PathError("resolve", path, ENAMETOOLONG));
  std::vector<std::string> pending;
  pushNames(path, pending);
  std::string resolved;  // "" stands for "/"
  bool missing = false;  // a part did not exist: the rest is kept as written
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      if (missing) return Fail(Errorf("%q: \"..\" after a part that does not exist", std::string(path)));
      dropLastName(resolved);
      continue;
    }
    std::string next = resolved + "/" + name;
    if (next.size() >= PATH_MAX) return Fail(support::PathError("resolve", path, ENAMETOOLONG));
    if (missing) {
      resolved = std::move(next);
      continue;
    }
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT) return Fail(support::PathError("lstat", next, err));
      missing = true;
      resolved = std::move(next);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (mayFollow && !mayFollow(resolved.empty() ? std::string("/") : resolved)) return std::optional<std::string>();
      if (++links > kMaxHostPathLinks) return Fail(support::PathError("resolve", path, ELOOP));
      char target[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      if (n < 0) return Fail(support::PathError("readlink", next, errno));
      if (n == 0 || static_cast<size_t>(n) >= sizeof target)
        return Fail(support::PathError("readlink", next, n == 0 ? ENOENT : ENAMETOOLONG));
      const std::string_view to(target, static_cast<size_t>(n));
      if (to.starts_with('/')) resolved.clear();
      pushNames(to, pending);
      continue;
    }
    if (!pending.empty() && !S_ISDIR(st.st_mode)) return Fail(support::PathError("resolve", next, ENOTDIR));
    resolved = std::move(next);
  }
  return std::optional<std::string>(resolved.empty() ? std::string("/") : resolved);
}

support::Result<std::string> ResolveHostPath(std::string_view path) {
  auto resolved = ResolveHostPathIf(path, nullptr);
  if (!resolved) return Fail(resolved.error());
  return **resolved;
}

support::Result<support::safefs::Fd> OpenResolvedHostPath(std::string_view resolved, bool makeMissing) {
  using support::safefs::Fd;
  if (!resolved.starts_with('/')) return Fail(Errorf("%q is not an absolute path", std::string(resolved)));
  if (resolved.find('\0') != std::string_view::npos) return Fail(Errorf("%q holds a NUL byte", std::string(resolved)));
  if (resolved.size() >= PATH_MAX) return Fail(support::PathError("open", resolved, ENAMETOOLONG));
  Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return Fail(support::PathError("open", "/", errno));
  std::string walked;
  for (size_t i = 1; i < resolved.size();) {
    size_t end = resolved.find('/', i);
    if (end == std::string_view::npos) end = resolved.size();
    const std::string name(resolved.substr(i, end - i));
    i = end + 1;
    if (name.empty()) continue;
    if (name == "." || name == "..") return Fail(Errorf("%q is not a clean path", std::string(resolved)));
    walked += "/" + name;
    Fd next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT && makeMissing) {
      // Another maker may come first; what is there then is looked at.
      if (::mkdirat(at.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
        return Fail(support::PathError("mkdir", walked, errno));
      next = Fd(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) return Fail(support::PathError("open", walked, errno));
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return Fail(support::PathError("stat", walked, errno));
    if (S_ISLNK(st.st_mode)) return Fail(Errorf("%q is now a link", walked));
    if (i < resolved.size() && !S_ISDIR(st.st_mode)) return Fail(support::PathError("open", walked, ENOTDIR));
    at = std::move(next);
  }
  return at;
}

}  // namespace vellicor::container
