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
#include <thread>

#include "engine/pkg/common/context_values.h"
#include "support/http/http.h"
#include "support/http/router.h"
#include "support/text/json.h"
#include "support/text/path.h"

namespace vellicor::artifacts {

namespace http = support::http;
using support::Fail;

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

Result<std::unique_ptr<WritableFile>> openForWriting(const std::string& path, bool append) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return Fail(Error::New("mkdir " + std::filesystem::path(path).parent_path().string() + ": " + ec.message()));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (append ? 0 : O_TRUNC), 0644);
  if (fd < 0) return Fail(support::PathError("open", path, errno));
  auto file = std::make_unique<File>(fd, path);
  if (append && ::lseek(fd, 0, SEEK_END) < 0) return Fail(support::PathError("seek", path, errno));
  return std::unique_ptr<WritableFile>(std::move(file));
}

std::string host(const http::Request& r) { return r.header.Get("Host"); }

// Copies a reader into a writer.
Error copy(support::Reader& from, support::Writer& to) {
  std::vector<char> buf(256 * 1024);
  while (true) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return {};
    if (auto w = to.Write(std::string_view(buf.data(), *n)); !w) return w.error();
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
  return openForWriting(path, false);
}

Result<std::unique_ptr<WritableFile>> readWriteFSImpl::OpenAppendable(const std::string& path) {
  return openForWriting(path, true);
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

void uploads(http::Router& router, const std::string& baseDir, WriteFS& fsys) {
  router.Handle("POST", "/_apis/pipelines/workflows/:runId/artifacts", [](http::Request& r, http::ResponseWriter& w) {
    std::string url = "http://" + host(r) + "/upload/" + r.Param("runId");
    writeJSON(w, "{\"fileContainerResourceUrl\":" + support::text::QuoteJSON(url) + "}");
  });

  router.Handle("PUT", "/upload/:runId", [baseDir, &fsys](http::Request& r, http::ResponseWriter& w) {
    std::string itemPath = r.Query("itemPath").value_or("");
    std::string runID = r.Param("runId");
    if (r.header.Get("Content-Encoding") == "gzip") itemPath += gzipExtension;
    std::string target = safeResolve(safeResolve(baseDir, runID), itemPath);
    std::string range = r.header.Get("Content-Range");
    auto file = !range.empty() && !range.starts_with("bytes 0-") ? fsys.OpenAppendable(target) : fsys.OpenWritable(target);
    if (!file) return w.Abort(file.error().Message());
    if (Error err = copy(r.Body(), **file)) {
      (void)(*file)->Close();
      return w.Abort(err.Message());
    }
    if (Error err = (*file)->Close()) return w.Abort(err.Message());
    writeJSON(w, successMessage());
  });

  router.Handle("PATCH", "/_apis/pipelines/workflows/:runId/artifacts",
                [](http::Request&, http::ResponseWriter& w) { writeJSON(w, successMessage()); });
}

void downloads(http::Router& router, const std::string& baseDir, ReadFS& fsys) {
  router.Handle("GET", "/_apis/pipelines/workflows/:runId/artifacts", [baseDir, &fsys](http::Request& r, http::ResponseWriter& w) {
    std::string runID = r.Param("runId");
    auto entries = fsys.ReadDir(safeResolve(baseDir, runID));
    if (!entries) return w.Abort(entries.error().Message());
    std::string url = support::text::QuoteJSON("http://" + host(r) + "/download/" + runID);
    std::string body = "{\"count\":" + std::to_string(entries->size()) + ",\"value\":";
    if (entries->empty()) {
      body += "null";
    } else {
      body += '[';
      for (size_t i = 0; i < entries->size(); ++i) {
        if (i > 0) body += ',';
        body += "{\"name\":" + support::text::QuoteJSON((*entries)[i].name) + ",\"fileContainerResourceUrl\":" + url + "}";
      }
      body += ']';
    }
    writeJSON(w, body + "}");
  });

  router.Handle("GET", "/download/:container", [baseDir, &fsys](http::Request& r, http::ResponseWriter& w) {
    std::string itemPath = r.Query("itemPath").value_or("");
    std::string container = r.Param("container");
    std::string root = safeResolve(baseDir, support::text::JoinPath(container, itemPath));
    std::vector<std::string> files;
    if (Error err = walkFiles(fsys, root, files)) return w.Abort(err.Message());
    std::string body = "{\"value\":";
    if (files.empty()) {
      body += "null";
    } else {
      body += '[';
      for (size_t i = 0; i < files.size(); ++i) {
        std::string rel = files[i];
        if (rel.ends_with(gzipExtension)) rel.resize(rel.size() - gzipExtension.size());
        if (i > 0) body += ',';
        body += "{\"path\":" + support::text::QuoteJSON(support::text::JoinPath(itemPath, rel)) + ",\"itemType\":\"file\",\"contentLocation\":" +
                support::text::QuoteJSON("http://" + host(r) + "/artifact/" + container + "/" + itemPath + "/" + rel) + "}";
      }
      body += ']';
    }
    writeJSON(w, body + "}");
  });

  router.Handle("GET", "/artifact/*path", [baseDir, &fsys](http::Request& r, http::ResponseWriter& w) {
    std::string rel = r.Param("path");
    if (rel.starts_with('/')) rel.erase(0, 1);
    std::string target = safeResolve(baseDir, rel);
    auto file = fsys.Open(target);
    if (!file) {
      file = fsys.Open(target + std::string(gzipExtension));
      if (!file) return w.Abort(file.error().Message());
      w.Header().Set("Content-Encoding", "gzip");
    }
    if (Error err = copy(**file, w)) return w.Abort(err.Message());
  });
}

namespace {

struct Running {
  http::Router router;
  readWriteFSImpl fsys;
  std::unique_ptr<http::Server> server;
};

[[noreturn]] void exitFatal() {
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

support::CancelFunc Serve(const support::Context& ctx, std::string artifactPath, std::string addr, std::string port) {
  auto [serverCtx, cancel] = support::WithCancel(ctx);
  support::log::Entry logger = common::Logger(ctx);
  if (artifactPath.empty()) return cancel;
  logger.Debugf("Artifacts base path '%s'", artifactPath);

  auto running = std::make_shared<Running>();
  uploads(running->router, artifactPath, running->fsys);
  downloads(running->router, artifactPath, running->fsys);
  running->server = std::make_unique<http::Server>(running->router.AsHandler(),
                                                   http::ServerOptions{.readHeaderTimeout = std::chrono::seconds(2)});

  std::thread([running, logger, addr, port] {
    try {
      logger.Infof("Start server on http://%s:%s", addr, port);
      std::uint16_t portNumber = 0;
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
      if (port.empty() || ec != std::errc() || p != port.data() + port.size()) {
        logger.Fatalf("%v", "listen tcp: address " + addr + ":" + port + ": invalid port");
        exitFatal();
      }
      auto listener = http::Listener::Listen(addr, portNumber);
      if (!listener) {
        logger.Fatalf("%v", listener.error());
        exitFatal();
      }
      Error err = running->server->Serve(*listener);
      if (err && !Is(err, http::ServerClosedKind)) {
        logger.Fatalf("%v", err);
        exitFatal();
      }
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
