#include "engine/pkg/lookpath/lookpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace vellicor::lookpath {

namespace {

// 0 for a file that is not a directory and that may be executed, -1 for
// one that may not, else the errno of stat.
int executableErrno(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return -1;
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) return -1;
  return 0;
}

support::Error findExecutable(const std::string& file) {
  const int err = executableErrno(file);
  if (err == 0) return {};
  if (err < 0) return support::Error::New("permission denied");
  return support::PathError("stat", file, err);
}

support::Error lookError(const std::string& name, support::Error cause) {
  std::string text = cause.Message();
  return support::Error::WithPayload(std::move(text), Error{name, cause}, cause);
}

}  // namespace

const support::Error& ErrNotFound() {
  static const support::Error err = support::Error::New("executable file not found in $PATH");
  return err;
}

support::Result<std::string> LookPath2(const std::string& file, const Env& lenv) {
  if (file.find('/') != std::string::npos) {
    if (support::Error e = findExecutable(file)) return support::Fail(lookError(file, e));
    return file;
  }
  std::string path = lenv.Getenv("PATH");
  std::size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir = std::string_view(path).substr(start, end - start);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(file);
    // The search gives one error of its own: a miss here needs none.
    if (executableErrno(candidate) == 0) return candidate;
    start = end + 1;
  }
  return support::Fail(lookError(file, ErrNotFound()));
}

}  // namespace vellicor::lookpath
