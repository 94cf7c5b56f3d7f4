// The artifact server of local runs: jobs upload artifact files over the
// pipeline artifact protocol and download them again. Files live under a
// base directory, one subdirectory per run id; every path built from a
// request is resolved inside that directory.
// Serve may be called from any thread; the server answers requests on
// threads of its own, and the file system objects take calls from several of
// them at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/io/io.h"

namespace vellicor::support::http {
class Router;
}

namespace vellicor::artifacts {

using support::Error;
using support::Result;

// The suffix under which a gzip-compressed upload is stored.
inline constexpr std::string_view gzipExtension = ".gz__";

// An open file to write.
class WritableFile : public support::Writer {
 public:
  virtual Error Close() = 0;
};

// The writing side of the file system.
class WriteFS {
 public:
  virtual ~WriteFS() = default;
  // Creates the parent directories, then the file (mode 0644), emptied.
  virtual Result<std::unique_ptr<WritableFile>> OpenWritable(const std::string& path) = 0;
  // Like OpenWritable, but keeps the content and writes at its end.
  virtual Result<std::unique_ptr<WritableFile>> OpenAppendable(const std::string& path) = 0;
};

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// The reading side of the file system.
class ReadFS {
 public:
  virtual ~ReadFS() = default;
  // The file's content; the file is closed when the reader goes.
  virtual Result<std::unique_ptr<support::Reader>> Open(const std::string& path) = 0;
  // The directory's entries sorted by name.
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
};

// Both sides on the real file system.
class readWriteFSImpl final : public WriteFS, public ReadFS {
 public:
  Result<std::unique_ptr<WritableFile>> OpenWritable(const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> OpenAppendable(const std::string& path) override;
  Result<std::unique_ptr<support::Reader>> Open(const std::string& path) override;
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
};

// `relPath` cleaned as a rooted path (so ".." never climbs above it) and
// joined to `baseDir`.
std::string safeResolve(std::string_view baseDir, std::string_view relPath);

// Registers the upload routes and the download routes.
void uploads(support::http::Router& router, const std::string& baseDir, WriteFS& fsys);
void downloads(support::http::Router& router, const std::string& baseDir, ReadFS& fsys);

// Starts the server on addr:port (all interfaces when addr is empty) and
// returns the function that stops it; it also stops when ctx ends. With an
// empty artifactPath nothing is started. A port that cannot be listened on
// ends the process with status 1 after a fatal log line.
support::CancelFunc Serve(const support::Context& ctx, std::string artifactPath, std::string addr, std::string port);

}  // namespace vellicor::artifacts
