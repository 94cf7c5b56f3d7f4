// The step cache server: jobs save cache archives under a key and a
// version and restore them in later runs, over the routes under
// "/_apis/artifactcache". The index lives in "bolt.db" in the cache
// directory, the archives under its subdirectory "cache"; stale entries are
// collected at start and, at most once an hour, after requests.
//
// Threads: StartHandler is called once; the Handler's members may then be
// called from any thread. Requests are served on threads of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/pkg/artifactcache/cache.h"
#include "engine/pkg/artifactcache/storage.h"
#include "support/errors/errors.h"
#include "support/log/log.h"
#include "support/log/throttle.h"

namespace vellicor::support::http {
class Router;
class Server;
class Listener;
class Request;
class ResponseWriter;
class TokenSet;
}  // namespace vellicor::support::http

namespace vellicor::artifactcache {

class DB;

// Who may use the server.
enum class Access {
  // For `exec` and the daemon: the server listens on the address it
  // advertises when that is one of this machine's (on all interfaces
  // otherwise), answers only requests that carry "Authorization: Bearer"
  // with a token of the set, and hands out archive locations signed with a
  // key of this process (the archive download carries no token).
  Token,
  // For the stand-alone `cache-server`: no credentials; the server listens
  // on the address it was given when that is one of this machine's, and on
  // all interfaces when it was given none or another one.
  Open,
};

struct HandlerOptions {
  // The clock of reservations, uses and collections; the system clock when
  // empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // How long an opener waits for the index file's lock.
  std::chrono::milliseconds lockTimeout{5000};
  Access access = Access::Token;
  // The accepted tokens, shared with the caller, which adds the token of
  // each running job and removes it when the job ends. An empty pointer
  // gives the server a set of its own (see Handler::AddToken).
  std::shared_ptr<support::http::TokenSet> tokens;
  // How long a request body may stall; it must also keep up the least rate
  // of the HTTP layer's servers (support::http::ServerOptionsFor).
  std::chrono::milliseconds readBodyTimeout{30000};
  // How long a chunk upload waits, unread, for another upload of bytes of
  // its range to end before it is refused (409); 0 is twice
  // readBodyTimeout, past the time in which a stalled try is cut (a minute
  // when bodies may stall without a limit).
  std::chrono::milliseconds rangeWait{0};
};

// The running server. It serves from a successful StartHandler until the
// process ends; destroying it (only done by tests) stops the server and
// waits for its threads.
class Handler {
 public:
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // "http://<outbound IP>:<bound port>", an IPv6 address in brackets.
  std::string ExternalURL() const;
  // The address the server listens on; empty when it listens on all
  // interfaces.
  const std::string& ListenHost() const { return listenHost_; }
  std::uint16_t Port() const { return port_; }

  // Where the archive of an entry is downloaded from; signed with
  // Access::Token.
  std::string archiveLocation(std::uint64_t id) const;

  // The accepted tokens (Access::Token); AddToken and RemoveToken change
  // the same set.
  const std::shared_ptr<support::http::TokenSet>& Tokens() const { return tokens_; }
  void AddToken(std::string_view token);
  void RemoveToken(std::string_view token);

  const std::string& dir() const { return dir_; }
  const Storage& storage() const { return storage_; }

  // The collection of stale entries; returns at once when one is running
  // or the last one started less than an hour ago.
  void gcCache();
  // The hourly gate of a collection: true when this caller now holds the
  // collection flag and should do the work.
  bool gcGate();
  // The collection's passes; clears the flag when done.
  void gcWork();
  // The index file, open; it goes back to the server's idle connections
  // when the caller lets go of it.
  support::Result<std::shared_ptr<DB>> openDB() const;
  // Sets the entry's time of last use to now; reports nothing.
  void useCache(std::int64_t id) const;

 private:
  friend support::Result<std::unique_ptr<Handler>> StartHandler(std::string dir, std::string outboundIP,
                                                                std::uint16_t port,
                                                                std::optional<support::log::Entry> logger,
                                                                HandlerOptions options);
  Handler() = default;

  std::int64_t nowUnix() const;
  support::Error checkIndex() const;
  // Renames the damaged index file (and its log) out of the way, with a
  // warning naming it; the next open makes a fresh one.
  support::Error moveIndexAside(const support::Error& damage);
  // How a route checks who calls it.
  enum class Auth { Bearer, Signature };
  void middleware(const std::function<void(support::http::Request&, support::http::ResponseWriter&)>& route, Auth auth,
                  support::http::Request& r, support::http::ResponseWriter& w);
  bool authorized(const support::http::Request& r, Auth auth) const;
  void responseJSON(support::http::Request& r, support::http::ResponseWriter& w, int status,
                    const support::Error& err) const;
  void responseJSON(support::http::ResponseWriter& w, int status, const std::string& json) const;
  void find(support::http::Request& r, support::http::ResponseWriter& w);
  void reserve(support::http::Request& r, support::http::ResponseWriter& w);
  void upload(support::http::Request& r, support::http::ResponseWriter& w);
  void commit(support::http::Request& r, support::http::ResponseWriter& w);
  // The entry of an upload or commit, still incomplete; nothing after
  // answering the request's failure.
  std::optional<Cache> reservedEntry(support::http::Request& r, support::http::ResponseWriter& w, std::int64_t id);
  void get(support::http::Request& r, support::http::ResponseWriter& w);
  void clean(support::http::Request& r, support::http::ResponseWriter& w);
  void startBackgroundGC();
  // Deletes the archive and chunk files of ids that no record has (left
  // by a crash or by a damaged index).
  void sweepOrphans(DB& db);
  // A chunk write of the bytes first to last of the entry begins, once no
  // other write of any of them runs (at most options_.rangeWait), or ends.
  enum class ChunkStart { Begun, Committing, Busy };
  ChunkStart beginChunk(std::uint64_t id, std::int64_t first, std::int64_t last);
  void endChunk(std::uint64_t id, std::int64_t first, std::int64_t last);
  // A commit of the entry begins once its chunk writes ended (false when
  // one began already); forgetCommit lets the entry take chunks again.
  bool beginCommit(std::uint64_t id);
  void forgetCommit(std::uint64_t id);

  std::string dir_;
  Storage storage_;
  std::unique_ptr<support::http::Router> router_;
  std::shared_ptr<support::http::Listener> listener_;
  std::unique_ptr<support::http::Server> server_;
  support::log::Entry logger_;
  // Refusals of requests that strangers can send as fast as they like:
  // a few lines a minute, then a count.
  std::unique_ptr<support::log::Throttled> refusals_;
  std::atomic<bool> gcing_{false};
  std::chrono::system_clock::time_point gcAt_{};
  double gcAtMonotonic_ = 0;
  std::string outboundIP_;
  std::string listenHost_;
  std::uint16_t port_ = 0;
  std::shared_ptr<support::http::TokenSet> tokens_;
  std::string signingKey_;  // random, made at start; signs archive locations

  HandlerOptions options_;
  // Open index connections that no request uses; reusing them spares each
  // request opening the file and mapping its shared memory.
  mutable std::mutex idleMu_;
  mutable std::vector<std::unique_ptr<DB>> idle_;  // guarded by idleMu_
  std::mutex uploadsMu_;
  std::condition_variable uploadsCv_;
  // guarded by uploadsMu_: the byte ranges [first, last] being written, per entry
  std::map<std::uint64_t, std::multimap<std::int64_t, std::int64_t>> writing_;
  std::set<std::uint64_t> committing_;  // guarded by uploadsMu_: entries whose commit began
  std::thread serveThread_;
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
  bool stopping_ = false;
};

// Starts the server. An empty `dir` is "~/.cache/oxacache"; an empty
// `outboundIP` is looked up; port 0 takes any free port; without a logger
// nothing is logged. The server listens on `outboundIP` when it is an
// address of this machine, else on all interfaces; with Access::Open an
// address it looked up itself is not listened on alone either. A damaged index file is moved aside with
// a warning, and the server starts with a fresh one.
support::Result<std::unique_ptr<Handler>> StartHandler(std::string dir, std::string outboundIP, std::uint16_t port,
                                                       std::optional<support::log::Entry> logger,
                                                       HandlerOptions options = {});

}  // namespace vellicor::artifactcache
