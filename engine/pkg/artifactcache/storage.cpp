#include "engine/pkg/artifactcache/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/gofmt/gofmt.h"
#include "support/http/http.h"

namespace vellicor::artifactcache {

using support::Error;
using support::PathError;
using support::Fail;
using support::Result;

namespace {

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  // Closes now; the error of close.
  int close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Error writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err);
  }
  return {};
}

Result<Storage> Storage::NewStorage(std::string rootDir) {
  if (Error err = MkdirAll(rootDir, 0755)) return Fail(err);
  return Storage(std::move(rootDir));
}

std::string Storage::filename(std::uint64_t id) const {
  return support::gofmt::Sprintf("%s/%02x/%d", rootDir_, id % 255, id);
}

std::string Storage::tempDir(std::uint64_t id) const { return support::gofmt::Sprintf("%s/tmp/%d", rootDir_, id); }

std::string Storage::tempName(std::uint64_t id, std::int64_t offset) const {
  return support::gofmt::Sprintf("%s/%016x", tempDir(id), offset);
}

Result<std::vector<std::string>> Storage::tempNames(std::uint64_t id) const {
  std::string dir = tempDir(id);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(PathError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = dir + "/" + name;
    struct stat st{};
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(full);
  }
  ::closedir(d);
  std::ranges::sort(names);
  return names;
}

Result<bool> Storage::Exist(std::uint64_t id) const {
  std::string name = filename(id);
  struct stat st{};
  if (::stat(name.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(PathError("stat", name, errno));
}

Error Storage::Write(std::uint64_t id, std::int64_t offset, support::Reader& reader) const {
  if (Error err = MkdirAll(tempDir(id), 0755)) return err;
  std::string name = tempName(id, offset);
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return PathError("open", name, errno);
  FdCloser closer(fd);
  std::vector<char> buf(256 * 1024);
  while (true) {
    auto n = reader.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (Error err = writeAll(fd, buf.data(), *n, name)) return err;
  }
  if (closer.close() != 0) return PathError("close", name, errno);
  return {};
}

Result<std::int64_t> Storage::Commit(std::uint64_t id, std::int64_t size) const {
  struct RemoveTemp {
    std::string dir;
    ~RemoveTemp() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeTemp{tempDir(id)};

  auto names = tempNames(id);
  if (!names) return Fail(names.error());
  std::string name = filename(id);
  if (Error err = MkdirAll(std::filesystem::path(name).parent_path().string(), 0755)) return Fail(err);
  int out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return Fail(PathError("open", name, errno));
  FdCloser closeOut(out);
  std::int64_t written = 0;
  std::vector<char> buf(256 * 1024);
  for (const std::string& chunk : *names) {
    int in = ::open(chunk.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail(PathError("open", chunk, errno));
    FdCloser closeIn(in);
    while (true) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", chunk, errno));
      }
      if (n == 0) break;
      if (Error err = writeAll(out, buf.data(), static_cast<size_t>(n), name)) return Fail(err);
      written += n;
    }
  }
  if (size >= 0 && written != size) {
    closeOut.close();
    ::unlink(name.c_str());
    return Fail(support::gofmt::Errorf("broken file: %v != %v", written, size));
  }
  if (closeOut.close() != 0) return Fail(PathError("close", name, errno));
  return written;
}

void Storage::Serve(support::http::ResponseWriter& w, const support::http::Request& r, std::uint64_t id) const {
  support::http::ServeFile(w, r, filename(id));
}

void Storage::Remove(std::uint64_t id) const {
  ::unlink(filename(id).c_str());
  std::error_code ec;
  std::filesystem::remove_all(tempDir(id), ec);
}

}  // namespace vellicor::artifactcache
