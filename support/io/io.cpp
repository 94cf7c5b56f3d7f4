/*
 * Moves bytes between readers, writers, file descriptors and files, looping over partial transfers
 * and repeating a system call a signal cut short (EINTR). ReadAll, ReadFull and Copy build only on
 * the Reader and Writer interfaces and pass their errors on unchanged. ReadFile and ReplaceFile
 * call the system directly and wrap failures as PathError values naming the path. RandomBytes
 * reads the kernel's generator, and RandomHex encodes what it gives.
 */
#include "support/io/io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/text/hex.h"

namespace vellicor::support {

Result<std::size_t> FdWriter::Write(std::string_view data) {
  // A short write is continued from where it stopped; empty data returns 0 without a system call.
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::New("write: " + ErrnoText(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::size_t> FdReader::Read(char* buf, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd_, buf, size);
    // Only one read is made, so fewer bytes than asked is a normal result, and 0 is the end of the
    // stream.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(Error::New("read: " + ErrnoText(errno)));
  }
}

Result<std::string> ReadAll(Reader& in) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Result<std::string> ReadFile(const std::string& path) {
  // A directory opens here without error; the read below then fails, giving a "read" error such as
  // "is a directory".
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may change it.
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::size_t> ReadFull(Reader& in, char* buf, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    auto n = in.Read(buf + have, size - have);
    // An error drops the count of bytes already placed in buf.
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  return have;
}

Result<std::size_t> Copy(Writer& out, Reader& in, std::size_t bufSize) {
  std::vector<char> buf(bufSize);
  std::size_t total = 0;
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    // The total counts bytes read; each block's write result is checked only for an error.
    total += *n;
    if (auto w = out.Write(std::string_view(buf.data(), *n)); !w) return Fail(w.error());
  }
}

Error ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  namespace fs = std::filesystem;
  fs::path target(path);
  if (options.followLink) {
    std::error_code ec;
    // weakly_canonical resolves every link on the way, so a chain of links ends at its last
    // target; on any error the path itself is replaced.
    if (fs::is_symlink(path, ec)) target = fs::weakly_canonical(path, ec);
    if (ec) target = path;
  }
  fs::path dir = target.parent_path();
  // The temporary file sits in the target's own directory so the rename stays within one
  // filesystem; for "a/f" it is "a/.f.tmp-" plus six characters mkostemp puts in place of the Xs.
  std::string tmp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return PathError("open", path, errno);
  // Each failure after the temporary file exists closes and removes it, so nothing is left beside
  // the path.
  auto fail = [&](std::string_view op, int errnum) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return PathError(op, path, errnum);
  };
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  // Needed because mkostemp makes the file with mode 0600; the mode applies to the new file, not
  // the one it replaces.
  if (options.mode && ::fchmod(fd, *options.mode) != 0) return fail("chmod", errno);
  if (options.sync && ::fsync(fd) != 0) return fail("write", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    // After a sync, a failing close is the write failing late.
    return PathError(options.sync ? "write" : "close", path, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", path, err);
  }
  if (!options.sync) return {};
  // The rename itself lasts through a crash only once the directory is
  // synced.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A path with no directory part gives an empty dir, which is opened as "." above.
  if (dfd < 0) return PathError("sync", dir.string(), errno);
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return PathError("sync", dir.string(), err);
  return {};
}

bool RandomBytes(std::string& out, std::size_t n) {
  // Straight from the kernel: setting up a crypto library's own generator
  // costs a short run several milliseconds (its configuration, its DRBG).
  out.assign(n, '\0');
  for (std::size_t got = 0; got < n;) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    // A return of 0 bytes counts as failure, so the loop cannot spin without progress.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

Result<std::string> RandomHex(std::size_t n) {
  std::string bytes;
  if (!RandomBytes(bytes, n)) return Fail(Error::New("read random bytes: no secure random source"));
  return text::HexEncode(bytes);
}

}  // namespace vellicor::support
