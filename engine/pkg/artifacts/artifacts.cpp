#include "engine/pkg/artifacts/artifacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "engine/pkg/common/context_values.h"
#include "support/http/auth.h"
#include "support/http/http.h"
#include "support/io/console.h"
#include "support/text/json.h"
#include "support/text/path.h"
#include "support/http/router.h"

namespace vellicor::artifacts {

namespace http = support::http;
using support::Fail;

const support::ErrorKind& ErrNotExist = support::NotExist;

namespace {


class File final : public WritableFile, public support::Reader {
 public:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File() override { (void)Close(); }

  Result<std::size_t> Write(std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(support::PathError("write", path_, errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
  Result<std::size_t> Read(char* buf, std::size_t size) override {
    while (true) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(support::PathError("read", path_, errno));
    }
  }
  Error Close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? Error() : support::PathError("close", path_, errno);
  }

 private:
  int fd_;
  std::string path_;
};

Error makeParents(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return Error::New("mkdir " + std::filesystem::path(path).parent_path().string() + ": " + ec.message());
  return {};
}

Result<std::unique_ptr<WritableFile>> openForWriting(const std::string& path, bool truncate, std::int64_t offset,
                                                     std::int64_t size) {
  if (Error err = makeParents(path)) return Fail(err);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
  if (fd < 0) return Fail(support::PathError("open", path, errno));
  auto file = std::make_unique<File>(fd, path);
  if (size >= 0 && ::ftruncate(fd, size) != 0) return Fail(support::PathError("truncate", path, errno));
  if (::lseek(fd, offset, SEEK_SET) < 0) return Fail(support::PathError("seek", path, errno));
  return std::unique_ptr<WritableFile>(std::move(file));
}

// Copies a reader into a writer and gives the number of bytes; with a
// `limit` of 0 or more, a reader that gives more stops the copy there.
Result<std::int64_t> copy(support::Reader& from, support::Writer& to, std::int64_t limit = -1) {
  std::vector<char> buf(256 * 1024);
  std::int64_t total = 0;
  while (true) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    if (limit >= 0 && total + static_cast<std::int64_t>(*n) > limit) return total + static_cast<std::int64_t>(*n);
    if (auto w = to.Write(std::string_view(buf.data(), *n)); !w) return Fail(w.error());
    total += static_cast<std::int64_t>(*n);
  }
}

void writeJSON(http::ResponseWriter& w, const std::string& json) { (void)w.Write(json); }

std::string successMessage() { return R"({"message":"success"})"; }

// Every file under root in lexical order, as slash-separated paths
// relative to root. A directory below root that cannot be read is skipped.
Error walkFiles(ReadFS& fsys, const std::string& root, std::vector<std::string>& out) {
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return support::PathError("lstat", root, errno);
  if (!S_ISDIR(st.st_mode)) {
    out.push_back(".");
    return {};
  }
  auto top = fsys.ReadDir(root);
  if (!top) return top.error();
  std::function<void(const std::string&, const std::vector<DirEntry>&)> walk = [&](const std::string& rel,
                                                                                   const std::vector<DirEntry>& entries) {
    for (const DirEntry& e : entries) {
      std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
      if (!e.isDir) {
        out.push_back(childRel);
        continue;
      }
      auto sub = fsys.ReadDir(root + "/" + childRel);
      if (sub) walk(childRel, *sub);
    }
  };
  walk("", *top);
  return {};
}

}  // namespace

std::string safeResolve(std::string_view baseDir, std::string_view relPath) {
  return support::text::JoinPath(baseDir, support::text::CleanPath("/" + std::string(relPath)));
}

Result<std::unique_ptr<WritableFile>> readWriteFSImpl::OpenWritable(const std::string& path) {
  return openForWriting(path, true, 0, -1);
}

Result<std::unique_ptr<WritableFile>> readWriteFSImpl::OpenAt(const std::string& path, std::int64_t offset, std::int64_t size) {
  return openForWriting(path, false, offset, size);
}

Result<std::unique_ptr<support::Reader>> readWriteFSImpl::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(support::PathError("open", path, errno));
  return std::unique_ptr<support::Reader>(std::make_unique<File>(fd, path));
}

Result<std::vector<DirEntry>> readWriteFSImpl::ReadDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail(support::PathError("open", path, errno));
  std::vector<DirEntry> entries;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      isDir = ::lstat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({name, isDir});
  }
  ::closedir(d);
  std::ranges::sort(entries, {}, &DirEntry::name);
  return entries;
}

namespace {

// How long an artifact upload that sent nothing holds its name.
constexpr auto kClaimIdle = std::chrono::minutes(5);
constexpr std::size_t kMaxCreateBody = 1 << 20;

// A refused request: the status and a ResponseMessage saying why.
void refuse(http::ResponseWriter& w, int status, std::string_view message) {
  w.WriteHeader(status);
  writeJSON(w, "{\"message\":" + support::text::QuoteJSON(message) + "}");
}

// Lets only requests with an accepted bearer token through.
http::Handler guarded(std::shared_ptr<const Site> site, http::Handler handler) {
  return [site = std::move(site), handler = std::move(handler)](http::Request& r, http::ResponseWriter& w) {
    if (!site->tokens || !site->tokens->Authorizes(r)) {
      w.Header().Set("WWW-Authenticate", "Bearer");
      return refuse(w, 401, "unauthorized");
    }
    handler(r, w);
  };
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The parts of "bytes START-END/TOTAL"; a total of "*" is -1.
struct ContentRange {
  std::int64_t start = 0, end = 0, total = -1;
};

std::optional<ContentRange> parseContentRange(std::string_view s) {
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  auto number = [](std::string_view t, std::int64_t* v) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *v);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size() && *v >= 0;
  };
  size_t dash = s.find('-'), slash = s.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange r;
  if (!number(s.substr(0, dash), &r.start) || !number(s.substr(dash + 1, slash - dash - 1), &r.end) || r.end < r.start)
    return std::nullopt;
  std::string_view total = s.substr(slash + 1);
  if (total != "*" && (!number(total, &r.total) || r.total <= r.end)) return std::nullopt;
  return r;
}

// The artifact a file belongs to: the first segment of its item path.
std::string artifactOf(std::string_view itemPath) {
  while (itemPath.starts_with('/')) itemPath.remove_prefix(1);
  return std::string(itemPath.substr(0, itemPath.find('/')));
}

// The uploads in progress. An artifact is claimed by the upload session
// that created it until the session finishes it or sends nothing for a
// while; files are written by one request at a time.
class UploadState {
 public:
  // A new session holding the artifact, or nothing while another holds it.
  std::optional<std::string> Claim(const std::string& run, const std::string& name) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    auto& claim = claims_[{run, name}];
    if (!claim.session.empty() && now - claim.used < kClaimIdle) return std::nullopt;
    claim.session = hexText(http::RandomBytes(16));
    claim.used = now;
    return claim.session;
  }
  // Whether a file of the artifact may be written by the session (empty:
  // a request that came with no session).
  bool Admit(const std::string& run, const std::string& name, const std::string& session) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    auto it = claims_.find({run, name});
    if (it == claims_.end() || it->second.session.empty() || now - it->second.used >= kClaimIdle) return true;
    if (!http::EqualConstantTime(it->second.session, session)) return false;
    it->second.used = now;
    return true;
  }
  void Release(const std::string& run, const std::string& name) {
    std::lock_guard lock(mu_);
    claims_.erase({run, name});
  }
  bool BeginFile(const std::string& path) {
    std::lock_guard lock(mu_);
    return writing_.insert(path).second;
  }
  void EndFile(const std::string& path) {
    std::lock_guard lock(mu_);
    writing_.erase(path);
  }

 private:
  static std::string hexText(std::string_view raw) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  struct Claimed {
    std::string session;
    std::chrono::steady_clock::time_point used;
  };
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Claimed> claims_;  // guarded by mu_
  std::set<std::string> writing_;                                  // guarded by mu_
};

// The "Name" of an artifact creation body, or empty.
std::string createdName(http::Request& r) {
  std::string body;
  char buf[16384];
  while (body.size() <= kMaxCreateBody) {
    auto n = r.Body().Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  try {
    auto j = nlohmann::json::parse(body);
    if (auto it = j.find("Name"); j.is_object() && it != j.end() && it->is_string()) return it->get<std::string>();
  } catch (const std::exception&) {
    // A body that is not JSON names no artifact; the upload goes on unclaimed.
  }
  return {};
}

// Stores the request body into the target: whole, or the range that the
// Content-Range header names at its offset.
void storeBody(http::Request& r, http::ResponseWriter& w, WriteFS& fsys, const std::string& target) {
  std::string header = r.header.Get("Content-Range");
  std::optional<ContentRange> range;
  if (!header.empty()) {
    range = parseContentRange(header);
    if (!range) return refuse(w, 400, "Content-Range " + header + ": not a range of bytes");
  }
  auto file = range ? fsys.OpenAt(target, range->start, range->total) : fsys.OpenWritable(target);
  if (!file) return w.Abort(file.error().Message());
  std::int64_t want = range ? range->end - range->start + 1 : -1;
  auto copied = copy(r.Body(), **file, want);
  Error closed = (*file)->Close();
  if (!copied) return w.Abort(copied.error().Message());
  if (closed) return w.Abort(closed.Message());
  if (want >= 0 && *copied != want)
    return refuse(w, 400, "Content-Range " + header + ": the body does not hold the " + std::to_string(want) + " bytes");
  writeJSON(w, successMessage());
}

}  // namespace

void uploads(http::Router& router, const std::string& baseDir, WriteFS& fsys, std::shared_ptr<const Site> site) {
  auto state = std::make_shared<UploadState>();
  router.Handle("POST", "/_apis/pipelines/workflows/:runId/artifacts",
                guarded(site, [site, state](http::Request& r, http::ResponseWriter& w) {
                  std::string runID = r.Param("runId");
                  std::string name = createdName(r);
                  if (hasNul(runID) || hasNul(name)) return refuse(w, 400, "names may not hold a NUL byte");
                  std::string url = site->baseURL + "/upload/" + http::EscapePath(runID);
                  if (!name.empty()) {
                    auto session = state->Claim(runID, name);
                    if (!session) return refuse(w, 409, "artifact " + name + " is being uploaded by another job");
                    url += "?session=" + *session;
                  }
                  writeJSON(w, "{\"fileContainerResourceUrl\":" + support::text::QuoteJSON(url) + "}");
                }));

  router.Handle("PUT", "/upload/:runId", guarded(site, [baseDir, &fsys, state](http::Request& r, http::ResponseWriter& w) {
                  auto item = r.Query("itemPath");
                  std::string runID = r.Param("runId");
                  if (!item || item->empty()) return refuse(w, 400, "itemPath is missing");
                  if (hasNul(*item) || hasNul(runID)) return refuse(w, 400, "names may not hold a NUL byte");
                  if (!state->Admit(runID, artifactOf(*item), r.Query("session").value_or("")))
                    return refuse(w, 409, "artifact " + artifactOf(*item) + " is being uploaded by another job");
                  std::string itemPath = *item;
                  if (r.header.Get("Content-Encoding") == "gzip") itemPath += gzipExtension;
                  std::string target = safeResolve(safeResolve(baseDir, runID), itemPath);
                  if (!state->BeginFile(target)) return refuse(w, 409, *item + " is being uploaded by another request");
                  storeBody(r, w, fsys, target);
                  state->EndFile(target);
                }));

  router.Handle("PATCH", "/_apis/pipelines/workflows/:runId/artifacts",
                guarded(site, [state](http::Request& r, http::ResponseWriter& w) {
                  if (auto name = r.Query("artifactName")) state->Release(r.Param("runId"), *name);
                  writeJSON(w, successMessage());
                }));
}

void downloads(http::Router& router, const std::string& baseDir, ReadFS& fsys, std::shared_ptr<const Site> site) {
  router.Handle("GET", "/_apis/pipelines/workflows/:runId/artifacts",
                guarded(site, [baseDir, &fsys, site](http::Request& r, http::ResponseWriter& w) {
                  std::string runID = r.Param("runId");
                  if (hasNul(runID)) return refuse(w, 400, "names may not hold a NUL byte");
                  auto entries = fsys.ReadDir(safeResolve(baseDir, runID));
                  // A run that uploaded nothing has no directory yet.
                  if (!entries && !Is(entries.error(), ErrNotExist)) return w.Abort(entries.error().Message());
                  std::vector<DirEntry> found = entries ? std::move(*entries) : std::vector<DirEntry>();
                  std::string url = support::text::QuoteJSON(site->baseURL + "/download/" + http::EscapePath(runID));
                  std::string body = "{\"count\":" + std::to_string(found.size()) + ",\"value\":";
                  if (found.empty()) {
                    body += "null";
                  } else {
                    body += '[';
                    for (size_t i = 0; i < found.size(); ++i) {
                      if (i > 0) body += ',';
                      body += "{\"name\":" + support::text::QuoteJSON(found[i].name) + ",\"fileContainerResourceUrl\":" + url + "}";
                    }
                    body += ']';
                  }
                  writeJSON(w, body + "}");
                }));

  router.Handle("GET", "/download/:container", guarded(site, [baseDir, &fsys, site](http::Request& r, http::ResponseWriter& w) {
                  std::string itemPath = r.Query("itemPath").value_or("");
                  std::string container = r.Param("container");
                  if (hasNul(itemPath) || hasNul(container)) return refuse(w, 400, "names may not hold a NUL byte");
                  std::string root = safeResolve(baseDir, support::text::JoinPath(container, itemPath));
                  std::vector<std::string> files;
                  if (Error err = walkFiles(fsys, root, files)) return w.Abort(err.Message());
                  std::string prefix =
                      site->baseURL + "/artifact/" + http::EscapePath(container) + "/" + http::EscapePath(itemPath) + "/";
                  std::string body = "{\"value\":";
                  if (files.empty()) {
                    body += "null";
                  } else {
                    body += '[';
                    for (size_t i = 0; i < files.size(); ++i) {
                      std::string rel = files[i];
                      if (rel.ends_with(gzipExtension)) rel.resize(rel.size() - gzipExtension.size());
                      if (i > 0) body += ',';
                      body += "{\"path\":" + support::text::QuoteJSON(support::text::JoinPath(itemPath, rel)) +
                              ",\"itemType\":\"file\",\"contentLocation\":" + support::text::QuoteJSON(prefix + http::EscapePath(rel)) + "}";
                    }
                    body += ']';
                  }
                  writeJSON(w, body + "}");
                }));

  router.Handle("GET", "/artifact/*path", guarded(site, [baseDir, &fsys](http::Request& r, http::ResponseWriter& w) {
                  std::string rel = r.Param("path");
                  if (hasNul(rel)) return refuse(w, 400, "names may not hold a NUL byte");
                  if (rel.starts_with('/')) rel.erase(0, 1);
                  std::string target = safeResolve(baseDir, rel);
                  auto file = fsys.Open(target);
                  if (!file) {
                    file = fsys.Open(target + std::string(gzipExtension));
                    if (!file) return w.Abort(file.error().Message());
                    w.Header().Set("Content-Encoding", "gzip");
                  }
                  if (auto copied = copy(**file, w); !copied) return w.Abort(copied.error().Message());
                }));
}

namespace {

struct Running {
  http::Router router;
  readWriteFSImpl fsys;
  std::shared_ptr<Site> site = std::make_shared<Site>();
  std::unique_ptr<http::Server> server;
};

[[noreturn]] void exitFatal() {
  std::fflush(nullptr);
  support::FlushStdout();
  std::_Exit(1);
}

// Listens on addr:port (127.0.0.1 when addr is empty), fills in the site's
// address, and serves until the server is closed. Failures end the process.
void listenAndServe(Running& running, const support::log::Entry& logger, const std::string& addr, const std::string& port,
                    const std::function<void(std::uint16_t)>& listening) {
  logger.Infof("Start server on http://%s:%s", addr, port);
  std::uint16_t portNumber = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size()) {
    logger.Fatalf("%v", "listen tcp: address " + addr + ":" + port + ": invalid port");
    exitFatal();
  }
  std::string host = addr.empty() ? "127.0.0.1" : addr;
  auto listener = http::Listener::Listen(host, portNumber);
  if (!listener) {
    logger.Fatalf("%v", listener.error());
    exitFatal();
  }
  running.site->baseURL = "http://" + http::JoinHostPort(host, std::to_string((*listener)->Port()));
  if (listening) listening((*listener)->Port());
  Error err = running.server->Serve(*listener);
  if (err && !Is(err, http::ServerClosedKind)) {
    logger.Fatalf("%v", err);
    exitFatal();
  }
}

}  // namespace

support::CancelFunc Serve(const support::Context& ctx, std::string artifactPath, std::string addr, std::string port,
                          ServeOptions options) {
  auto [serverCtx, cancel] = support::WithCancel(ctx);
  support::log::Entry logger = common::Logger(ctx);
  if (artifactPath.empty()) return cancel;
  logger.Debugf("Artifacts base path '%s'", artifactPath);

  auto running = std::make_shared<Running>();
  running->site->tokens = options.tokens;
  uploads(running->router, artifactPath, running->fsys, running->site);
  downloads(running->router, artifactPath, running->fsys, running->site);
  running->server = std::make_unique<http::Server>(running->router.AsHandler(),
                                                   http::ServerOptions{.readHeaderTimeout = std::chrono::seconds(2)});

  std::thread([running, logger, addr, port, listening = std::move(options.listening)] {
    try {
      listenAndServe(*running, logger, addr, port, listening);
    } catch (const std::exception& e) {
      logger.Errorf("artifact server: %v", e.what());
    } catch (...) {
      logger.Errorf("artifact server: %v", "unknown failure");
    }
  }).detach();

  std::thread([running, logger, serverCtx = serverCtx, ctx] {
    try {
      serverCtx.Wait();
      if (Error err = running->server->Shutdown(ctx)) {
        logger.Errorf("Failed shutdown gracefully - force shutdown: %v", err);
        running->server->Close();
      }
    } catch (...) {
      running->server->Close();
    }
  }).detach();

  return cancel;
}

}  // namespace vellicor::artifacts
