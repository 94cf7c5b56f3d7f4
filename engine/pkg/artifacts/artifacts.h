// The artifact server of local runs: jobs upload artifact files over the
// pipeline artifact protocol and download them again. Files live under a
// base directory, one subdirectory per run id; every path built from a
// request is resolved inside that directory. A server serves one run, the
// one its tokens were issued for: requests that name another run id are
// refused (403), so that no job reads or writes anything of the base
// directory but its own run's folder, which is made when the run stores
// its first file. Below the base directory no link is followed and only
// regular files are read, listed or served. An artifact (the entry of the
// run's directory that an item path's first element names) that is there
// before the server stores a file in it was stored by an earlier run:
// uploads into it are refused, so that no run replaces another's
// artifacts. Every request must carry
// "Authorization: Bearer" with a token of the server's set; the URLs handed
// out are built from the address the server listens on, never from the
// request.
//
// Threads: Serve may be called from any thread; requests are served on
// threads of their own, and the file-system objects are used from all of
// them at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/io/io.h"
#include "support/safefs/safefs.h"

namespace vellicor::support::http {
class Router;
class TokenSet;
}  // namespace vellicor::support::http

namespace vellicor::artifacts {

using support::Error;
using support::Result;

// The kind of the error of a path that does not exist.
extern const support::ErrorKind& ErrNotExist;

// The suffix under which a gzip-compressed upload is stored.
inline constexpr std::string_view gzipExtension = ".gz__";
// The folder under the base directory that holds the temporary files of
// the uploads in progress, one folder of its own for each running server,
// locked while it runs. A file is written there, under a short generated
// name, until all of its bytes have arrived, and then takes its place in
// the tree under the name the client gave. Requests cannot name this
// folder. A server removes its own folder when it stops, and those that
// dead servers left when it starts; nothing else under the base directory
// is looked at. The folder must be a directory of the runner's user: a link
// in its place is refused, and nothing is made or removed through it. Below
// the base directory no link is followed when a file takes its place.
inline constexpr std::string_view uploadsFolder = ".vellicor-uploads";

// The file of the base directory that lists the run folders the servers
// made there, one name a line, noted when a server first stores into its
// run's folder: what the store holds of its own beside what else the
// base directory may hold (a repository's own numbered folders).
inline constexpr std::string_view runsRecord = ".vellicor-runs";
// Notes `run` in the record of `base` (the base directory) when it is not
// there yet.
Error RecordRun(const support::safefs::Dir& base, const std::string& run);
// The run folders that the record of `base` lists; none when it has no
// record (or one that cannot be read).
std::set<std::string> RecordedRuns(const support::safefs::Dir& base);

// An open file to write; writes go on from where it was opened.
class WritableFile : public support::Writer {
 public:
  virtual Error Close() = 0;
};

// The writing side of the file system.
class WriteFS {
 public:
  virtual ~WriteFS() = default;
  // Creates the parent directories, then the file (mode 0644), new.
  virtual Result<std::unique_ptr<WritableFile>> OpenWritable(const std::string& path) = 0;
  // With a `size` of 0 or more, like OpenWritable, the new file made that
  // long; with -1, the file made so before, its content kept. Writes go
  // from `offset` on.
  virtual Result<std::unique_ptr<WritableFile>> OpenAt(const std::string& path, std::int64_t offset,
                                                       std::int64_t size) = 0;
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
  // Whether the path is a directory (false: a regular file); anything else
  // is the error.
  virtual Result<bool> IsDir(const std::string& path) = 0;
};

// Both sides on the real file system, below one base directory, held
// open: every path given must lie in it, and is reached from its
// descriptor (support/safefs) without following a link below it. Only
// regular files are opened, and only directories and regular files are
// listed: a link, a FIFO, a socket or a device is neither followed, opened
// nor listed. A file to write is made new (anything in its place is
// refused); one written on holds one name only.
class readWriteFSImpl final : public WriteFS, public ReadFS {
 public:
  // The base directory `base`, which paths name as `baseDir`.
  readWriteFSImpl(support::safefs::Dir base, std::string baseDir)
      : base_(std::move(base)), baseDir_(std::move(baseDir)) {}
  // The base directory at `baseDir`, made when missing; one that cannot
  // be opened is every operation's error.
  explicit readWriteFSImpl(std::string baseDir);
  Result<std::unique_ptr<WritableFile>> OpenWritable(const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> OpenAt(const std::string& path, std::int64_t offset,
                                               std::int64_t size) override;
  Result<std::unique_ptr<support::Reader>> Open(const std::string& path) override;
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  Result<bool> IsDir(const std::string& path) override;

 private:
  Result<const support::safefs::Dir*> base() const;
  support::safefs::Dir base_;
  Error baseError_;
  const std::string baseDir_;
};

// `relPath` cleaned as a rooted path (so ".." never climbs above it) and
// joined to `baseDir`.
std::string safeResolve(std::string_view baseDir, std::string_view relPath);

// What the routes share: the address they are reached at and who may call
// them. Set before the first request and read-only afterwards.
struct Site {
  // "http://host:port", the start of every URL handed out.
  std::string baseURL;
  // The run the tokens were issued for, the only one served: a number.
  std::string runID;
  // The accepted bearer tokens; none accepts nothing.
  std::shared_ptr<support::http::TokenSet> tokens;
};

// Registers the upload routes and the download routes.
void uploads(support::http::Router& router, const std::string& baseDir, WriteFS& fsys,
             std::shared_ptr<const Site> site);
void downloads(support::http::Router& router, const std::string& baseDir, ReadFS& fsys,
               std::shared_ptr<const Site> site);

struct ServeOptions {
  // The accepted tokens, shared with the caller, which adds the token of
  // each running job and removes it when the job ends. Empty: nothing is
  // accepted.
  std::shared_ptr<support::http::TokenSet> tokens{};
  // The run the tokens were issued for (github.run_id), a number: the one
  // run whose artifacts the server stores and serves.
  std::string runID{};
  // When the port is taken, listen on any free port instead (and log it).
  bool freePortWhenTaken = false;
  // Requests served at once (support::http::ServerOptions::maxConnections);
  // more wait for a place a while, and are answered 503 and closed when
  // none comes. Connections between requests take no place.
  std::size_t maxConnections = 128;
  // How long a request body may stall; it must also keep up the least rate
  // of the HTTP layer's servers (support::http::ServerOptionsFor).
  std::chrono::milliseconds readBodyTimeout{30000};
};

struct Served {
  // Stops the server and waits for its threads; safe to call more than
  // once. The server also stops when the context of Serve ends (its
  // threads are joined by this function then), or when the last copy of
  // this function goes.
  support::CancelFunc stop;
  // The port the server listens on; 0 when nothing was started.
  std::uint16_t port = 0;
  // The folders of the runs that the server stored files in, sorted; may
  // be called from any thread, also after the server stopped. None when
  // nothing was started.
  std::function<std::vector<std::string>()> storedRuns{};
};

// Starts the server on addr:port (127.0.0.1 when addr is empty; port 0
// takes any free port) and logs "Start server on http://addr:port" with
// the port it is bound to. With an empty artifactPath nothing is started.
// A port that cannot be listened on is the error, and so is a run id that
// is no number.
support::Result<Served> Serve(const support::Context& ctx, std::string artifactPath, std::string addr, std::string port,
                              ServeOptions options);

}  // namespace vellicor::artifacts
