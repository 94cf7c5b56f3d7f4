/*
 * Reads whole files with raw POSIX calls and turns failed calls into errors of the form "<op>
 * <path>: <reason>". ENOENT is tagged with NotExist so callers can tell a missing file from other
 * failures.
 */
#include "internal/pkg/config/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/pkg/config/registration.h"

namespace vellicor::config {

const support::ErrorKind NotExist("file does not exist");

namespace detail {

support::Error pathError(std::string_view op, const std::string& path, int errnum) {
  std::string reason = std::strerror(errnum);
  // strerror's text is lower-cased at its first letter, so an ENOENT error reads "no such file or
  // directory".
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string msg = std::string(op) + " " + path + ": " + reason;
  if (errnum == ENOENT) return support::Error::New(NotExist, std::move(msg));
  return support::Error::New(std::move(msg));
}

support::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::Fail(pathError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried and does not fail the whole file.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return support::Fail(pathError("read", path, e));
    }
    // A read of zero bytes marks the end of the file. An empty file gives an empty string with no
    // error.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace detail
}  // namespace vellicor::config
