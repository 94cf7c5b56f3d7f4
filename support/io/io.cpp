#include "support/io/io.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vellicor::support {

Result<std::size_t> FdWriter::Write(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::New(std::string("write: ") + std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace vellicor::support
