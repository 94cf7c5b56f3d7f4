/*
 * Packs a build context directory into a tar for an image build, leaving out what .dockerignore
 * excludes. createBuildContext reads the ignore file with ReadDockerignore and compiles the
 * patterns into a DockerignoreMatcher, with each glob turned into an RE2 by patternRegex. A Packer
 * then walks the context in sorted order and writes the kept entries into an unlinked temporary
 * file. The file is rewound and handed back as a FileReadCloser that owns its descriptor, so
 * closing the reader frees the file.
 */
#include "engine/pkg/container/docker_build.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/filecollector/filecollector.h"
#include "engine/pkg/filecollector/paths.h"
#include "engine/pkg/filecollector/tar.h"
#include "support/text/path.h"

namespace vellicor::container {

namespace docker = support::docker;
using support::Error;
using support::Fail;

namespace {

// Text made only of whitespace gives an empty string.
std::string trimSpace(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The regular expression of one pattern.
support::Result<std::string> patternRegex(const std::string& pattern) {
  // The regex is anchored at both ends, so a pattern must match a whole path or parent path. "*"
  // and "?" never cross "/", "**" may, and other regex characters are escaped: "*.go" becomes
  // "^[^/]*\.go$".
  std::string re = "^";
  bool inClass = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // Inside a bracket class, characters are copied as they are until the closing "]", with a
    // backslash keeping the character after it.
    if (inClass) {
      if (c == ']') inClass = false;
      if (c == '\\' && i + 1 < pattern.size()) {
        re += '\\';
        re += pattern[++i];
        continue;
      }
      re += c;
      continue;
    }
    if (c == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        ++i;
        if (i + 1 < pattern.size() && pattern[i + 1] == '/') ++i;
        re += i + 1 == pattern.size() ? ".*" : "(.*/)?";
      } else {
        re += "[^/]*";
      }
    } else if (c == '?') {
      re += "[^/]";
    } else if (c == '[') {
      inClass = true;
      re += '[';
      // A "^" right after "[" is kept, so the class stays negated.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') re += pattern[++i];
    } else if (c == '\\') {
      re += '\\';
      // A trailing backslash with nothing after it matches a literal backslash.
      re += i + 1 < pattern.size() ? pattern[++i] : '\\';
    } else if (std::strchr(".+()|{}$^]", c)) {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
  }
  // A class that is never closed is refused here; other malformed regexes are caught when RE2
  // compiles them.
  if (inClass) return Fail(Error::New("syntax error in pattern"));
  return re + "$";
}

// The tar of the context, written to an unlinked temporary file.
class FileReadCloser final : public docker::ReadCloser {
 public:
  explicit FileReadCloser(int fd) : fd_(fd) {}
  ~FileReadCloser() override { Close(); }
  // A result of zero means end of file. A read interrupted by a signal is retried, and any other
  // failure is returned with its errno text.
  support::Result<std::size_t> Read(char* buf, std::size_t size) override {
    if (fd_ < 0) return Fail(Error::New("read on closed build context"));
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(Error::New("read build context: " + support::ErrnoText(errno)));
    }
  }
  // Close may be called more than once, and the destructor calls it, so the descriptor is closed
  // only once.
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class Packer {
 public:
  // tc_ writes through tw_, which writes to out. out must outlive the packer, and finish must be
  // called to end the archive.
  Packer(const support::Context& ctx, std::string root, const DockerignoreMatcher& pm, support::Writer& out)
      : ctx_(ctx), root_(std::move(root)), pm_(pm), tw_(out) {
    tc_.TarWriter = &tw_;
  }

  Error finish() { return tw_.Close(); }

  // Walks the include entry as Go's filepath.Walk walks it.
  Error walkInclude(const std::string& include) {
    // "." stays as it is so the whole context is walked; any other include is cleaned first.
    std::string rel = include == "." ? "." : support::text::CleanPath(include);
    // An include outside the context is skipped with a warning, not returned as an error.
    if (!support::text::PathWithin(".", rel)) {
      common::Logger(ctx_).Warnf("Skipping %s: it is outside the build context", include);
      return {};
    }
    return walk(rel, include);
  }

 private:
  std::string abs(const std::string& rel) const { return rel == "." ? root_ : root_ + "/" + rel; }

  // A path longer than the system takes cannot be packed: the build would
  // miss it.
  static Error tooLong(const char* op, const std::string& path) {
    // The ENAMETOOLONG path error is wrapped so the caller sees both the build-context message and
    // its cause.
    Error cause = support::PathError(op, path, ENAMETOOLONG);
    return Error::WithCause("build context: " + cause.Message(), cause);
  }

  Error walk(const std::string& rel, const std::string& include) {
    // A cancelled context stops the walk at the next entry and returns the context's error.
    if (auto err = ctx_.Err()) return err;
    struct stat st;
    // lstat is used so a symlink is packed as a link and never followed.
    if (::lstat(abs(rel).c_str(), &st) != 0) {
      if (errno == ENAMETOOLONG) return tooLong("lstat", abs(rel));
      // Unreadable or vanished entries are left out, as the walk does.
      common::Logger(ctx_).Debugf("Can't stat file %s to tar: %s", rel, support::ErrnoText(errno));
      return {};
    }
    bool isDir = S_ISDIR(st.st_mode);
    // The context root gets no entry of its own, but its children are still walked.
    if (!(rel == "." && isDir)) {
      // An entry equal to the include it was reached from is never skipped. So an ignored
      // .dockerignore or Dockerfile, walked as its own include, still goes in.
      bool skip = include != rel && pm_.MatchesOrParentMatches(rel);
      if (skip) {
        // An ignored file is left out. An ignored directory is left out along with everything
        // below it, unless an exclusion may bring something back; in that case it is walked
        // without an entry of its own.
        if (!isDir || !mustDescend(rel)) return {};
      } else if (seen_.insert(rel).second) {
        if (Error err = add(rel, st)) return err;
      }
    }
    if (!isDir) return {};
    DIR* d = ::opendir(abs(rel).c_str());
    if (!d) {
      if (errno == ENAMETOOLONG) return tooLong("open", abs(rel));
      common::Logger(ctx_).Debugf("Can't read directory %s to tar: %s", rel, support::ErrnoText(errno));
      return {};
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // Names are sorted so the archive's order does not depend on readdir's order.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (Error err = walk(rel == "." ? n : rel + "/" + n, include)) return err;
    }
    return {};
  }

  // An excluded directory is still walked when a "!" pattern may re-include
  // something below it.
  bool mustDescend(const std::string& dir) const {
    // Only "!" patterns can bring something back. For dir "vendor", both "!vendor/keep" and
    // "!vendor" start with "vendor/" once a "/" is added, so the directory is walked.
    if (!pm_.HasExclusions()) return false;
    std::string dirSlash = dir + "/";
    for (const auto& p : pm_.ExclusionPatterns())
      if ((p + "/").starts_with(dirSlash)) return true;
    return false;
  }

  // Entries keep the owners the files have.
  Error add(const std::string& rel, const struct stat& st) {
    filecollector::FileInfo fi{filecollector::BasePath(rel), st.st_size, st.st_mode, st.st_mtime};
    // Owner and group are set for each entry because one collector writes all of them.
    tc_.UID = st.st_uid;
    tc_.GID = st.st_gid;
    if (fi.IsDir()) return tc_.WriteFile(rel, fi, "", nullptr);
    // Devices, pipes and sockets are left out.
    if (!fi.IsSymlink() && !fi.IsRegular()) return {};
    filecollector::DefaultFs fs;
    const std::string path = abs(rel);
    // The file is reached through a handle on its parent directory plus its base name, rather than
    // by its full path.
    auto dir = support::safefs::OpenRoot(filecollector::DirPath(path));
    if (!dir) return dir.error();
    const filecollector::Place at{&*dir, filecollector::BasePath(path)};
    if (fi.IsSymlink()) {
      // A symlink's entry carries its target text and no content.
      auto target = fs.Readlink(at, path);
      if (!target) return target.error();
      return tc_.WriteFile(rel, fi, *target, nullptr);
    }
    auto file = fs.Open(at, path);
    if (!file) return file.error();
    return tc_.WriteFile(rel, fi, "", file->get());
  }

  support::Context ctx_;
  std::string root_;
  const DockerignoreMatcher& pm_;
  filecollector::TarWriter tw_;
  filecollector::TarCollector tc_;
  std::set<std::string> seen_;
};

}  // namespace

// Reads one pattern per line. A byte order mark on the first line is dropped. A line starting with
// "#" is a comment; this is checked before trimming, so " #x" is a pattern. Blank lines are
// skipped.
std::vector<std::string> ReadDockerignore(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  bool first = true;
  while (std::getline(ss, line)) {
    if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    first = false;
    if (line.starts_with("#")) continue;
    std::string pattern = trimSpace(line);
    if (pattern.empty()) continue;
    bool invert = pattern[0] == '!';
    // The text after "!" is trimmed again; "!" alone stays "!", which DockerignoreMatcher::New
    // refuses.
    if (invert) pattern = trimSpace(pattern.substr(1));
    if (!pattern.empty()) {
      pattern = support::text::CleanPath(pattern);
      // A leading "/" is dropped, so "/build" names the same thing as "build"; "/" alone stays.
      if (pattern.size() > 1 && pattern[0] == '/') pattern.erase(0, 1);
    }
    out.push_back(invert ? "!" + pattern : pattern);
  }
  return out;
}

// Patterns keep their file order, which decides the result; exclusions records whether any pattern
// is a "!" pattern.
struct DockerignoreMatcher::Impl {
  struct Pattern {
    std::string text;
    bool exclusion = false;
    std::unique_ptr<RE2> re;
  };
  std::vector<Pattern> patterns;
  bool exclusions = false;
};

DockerignoreMatcher::DockerignoreMatcher() : impl_(std::make_unique<Impl>()) {}
DockerignoreMatcher::~DockerignoreMatcher() = default;
DockerignoreMatcher::DockerignoreMatcher(DockerignoreMatcher&&) noexcept = default;
DockerignoreMatcher& DockerignoreMatcher::operator=(DockerignoreMatcher&&) noexcept = default;

support::Result<DockerignoreMatcher> DockerignoreMatcher::New(const std::vector<std::string>& patterns) {
  DockerignoreMatcher pm;
  for (const auto& raw : patterns) {
    std::string p = trimSpace(raw);
    if (p.empty()) continue;
    p = support::text::CleanPath(p);
    Impl::Pattern pat;
    // The text after "!" is cleaned on its own and compiled like any other pattern; its "!" is
    // remembered in exclusion.
    if (p[0] == '!') {
      if (p.size() == 1) return Fail(Error::New("illegal exclusion pattern: \"!\""));
      pat.exclusion = true;
      p = support::text::CleanPath(p.substr(1));
      pm.impl_->exclusions = true;
    }
    auto re = patternRegex(p);
    if (!re) return Fail(re.error());
    // RE2::Quiet keeps a bad pattern from being logged; the check below turns it into an error
    // instead.
    pat.re = std::make_unique<RE2>(*re, RE2::Quiet);
    if (!pat.re->ok()) return Fail(Error::New("syntax error in pattern"));
    pat.text = p;
    pm.impl_->patterns.push_back(std::move(pat));
  }
  return pm;
}

// The path matches when its cleaned form or any parent matches: for "a/b/c" the parents are "a"
// and "a/b".
bool DockerignoreMatcher::MatchesOrParentMatches(const std::string& path) const {
  std::string file = support::text::CleanPath(path);
  std::vector<std::string> parents;
  for (std::size_t i = file.find('/'); i != std::string::npos; i = file.find('/', i + 1))
    parents.push_back(file.substr(0, i));
  bool matched = false;
  for (const auto& p : impl_->patterns) {
    // An inclusion need not run once matched, nor an exclusion before.
    if (p.exclusion != matched) continue;
    // The last pattern that applies wins. With "vendor" then "!vendor/keep", the path
    // "vendor/keep/x" is first ignored through its parent "vendor", then brought back through
    // "vendor/keep".
    bool match = RE2::FullMatch(file, *p.re);
    for (std::size_t i = 0; !match && i < parents.size(); ++i) match = RE2::FullMatch(parents[i], *p.re);
    if (match) matched = !p.exclusion;
  }
  return matched;
}

bool DockerignoreMatcher::HasExclusions() const { return impl_->exclusions; }

// Returns the pattern texts without their "!"; mustDescend compares them against directory paths.
std::vector<std::string> DockerignoreMatcher::ExclusionPatterns() const {
  std::vector<std::string> out;
  for (const auto& p : impl_->patterns)
    if (p.exclusion) out.push_back(p.text);
  return out;
}

// Returns the archive as a reader positioned at its start. On any failure the partly written file
// is closed and, being unlinked, is gone.
support::Result<std::unique_ptr<docker::ReadCloser>> createBuildContext(const support::Context& ctx,
                                                                        const std::string& contextDir,
                                                                        const std::string& relDockerfile) {
  common::Logger(ctx).Debugf("Creating archive for build context dir '%s' with relative dockerfile '%s'", contextDir,
                             relDockerfile);
  std::string dockerfile = relDockerfile;
  // Backslashes become "/", so a Dockerfile path written with backslashes is compared with the
  // patterns in the same form as the walked paths.
  std::replace(dockerfile.begin(), dockerfile.end(), '\\', '/');
  dockerfile = support::text::CleanPath(dockerfile);

  std::vector<std::string> excludes;
  std::string ignorePath = contextDir + "/.dockerignore";
  {
    std::ifstream in(ignorePath, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      // in.bad() reports a failure while reading, as distinct from a missing file.
      if (in.bad()) return Fail(Error::New("read " + ignorePath + ": input/output error"));
      excludes = ReadDockerignore(ss.str());
    } else if (::access(ignorePath.c_str(), F_OK) == 0) {
      // A file that exists but cannot be opened is reported as permission denied rather than
      // treated as absent.
      return Fail(support::PathError("open", ignorePath, EACCES));
    }
  }
  auto pm = DockerignoreMatcher::New(excludes);
  if (!pm) return Fail(pm.error());

  std::vector<std::string> includes{"."};
  // When the ignore file or the Dockerfile is itself ignored, each is walked as an include of its
  // own, so the build still gets them.
  if (pm->MatchesOrParentMatches(".dockerignore") || pm->MatchesOrParentMatches(dockerfile))
    includes = {".", ".dockerignore", dockerfile};

  // mkstemp replaces the X's with a unique name and opens the file.
  std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/build-context-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(Error::New("create build context file: " + support::ErrnoText(errno)));
  ::unlink(tmpl.c_str());
  // The name was unlinked right after creation, so the file lives only as long as its descriptor.
  // out owns that descriptor from here on, so every failing return below closes it.
  auto out = std::make_unique<FileReadCloser>(fd);

  support::FdWriter file(fd);
  Packer packer(ctx, contextDir, *pm, file);
  for (const auto& inc : includes)
    if (Error err = packer.walkInclude(inc)) return Fail(err);
  if (Error err = packer.finish()) return Fail(err);
  // Writing left the offset at the end; rewinding makes the reader start at the archive's first
  // byte.
  if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(Error::New("rewind build context: " + support::ErrnoText(errno)));
  return std::unique_ptr<docker::ReadCloser>(std::move(out));
}

}  // namespace vellicor::container
