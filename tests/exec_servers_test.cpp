// The program's servers under clients that go away: the stand-alone cache
// server and an `exec` run's own live on, and what a step starts still
// meets a closed pipe as a program expects.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "exec_testing.h"
#include "support/context/context.h"
#include "support/process/process.h"

namespace {

using namespace e2etest;
using namespace std::chrono_literals;

const std::string kAbandon = std::string(VELLICOR_SOURCE_DIR) + "/tests/fixtures/abandon_download.js";
constexpr const char* kAbandoned = "abandoned 3 downloads, then: hit";

// Starts the stand-alone cache server on 127.0.0.1 with its directory in
// the test's, under a shell that first lowers its descriptor limit to
// `nofile` (0: as the test's); gives its pid and its port once it listens.
void startCacheServer(const Repo& repo, pid_t& pid, int& port, int nofile = 0) {
  Args launcher;
  if (nofile > 0) launcher = {"/bin/sh", "-c", "ulimit -n " + std::to_string(nofile) + " && exec \"$0\" \"$@\""};
  pid = repo.Start({"cache-server", "-d", (repo.root() / "c").string(), "-s", "127.0.0.1"}, {}, -1,
                   VELLICOR_BINARY_DIR "/vellicor_runner", launcher);
  const std::string marker = "cache server is listening on http://127.0.0.1:";
  for (int i = 0; i < 1500 && !contains(slurp(repo.root() / "stderr"), marker); ++i) std::this_thread::sleep_for(20ms);
  const std::string err = slurp(repo.root() / "stderr");
  ASSERT_TRUE(contains(err, marker)) << err;
  port = std::atoi(err.c_str() + err.find(marker) + marker.size());
}

// Ends the server by SIGINT, as a person would, and sees it end well.
void stopCacheServer(const Repo& repo, pid_t pid) {
  ASSERT_EQ(::kill(pid, SIGINT), 0) << "the server is gone";
  auto ended = repo.Wait(pid);
  EXPECT_EQ(ended.status, 0) << ended.err.substr(0, 2000);
}

TEST(AbandonedDownloadsTest, TheCacheServerLivesOn) {
  Repo repo;
  pid_t pid = -1;
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(startCacheServer(repo, pid, port));

  vellicor::support::process::Command cmd{.Path = "node", .SearchPath = true};
  cmd.Args = {"node", kAbandon, "3"};
  cmd.Env = {"ACTIONS_CACHE_URL=http://127.0.0.1:" + std::to_string(port) + "/", "PATH=" + std::string(getenv("PATH"))};
  auto run = vellicor::support::process::Capture(vellicor::support::Context::Background(), cmd);
  EXPECT_TRUE(contains(run.Stdout, kAbandoned)) << run.Stdout << run.Stderr << slurp(repo.root() / "stderr");
  stopCacheServer(repo, pid);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the text holds `until` or the connection ends.
std::string readUntil(int fd, std::string_view until) {
  std::string out;
  char buf[4096];
  while (out.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A request behind a first one whose header is longer than a parked
// connection may bring, its own header longer still and coming in pieces:
// the stand-alone cache server answers the first, lets the second go, and
// lives on to answer the next client.
TEST(CacheServerTest, OutlivesAPipelinedRequestBehindALongHeader) {
  Repo repo;
  pid_t pid = -1;
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(startCacheServer(repo, pid, port));
  const std::string lookup = "GET /_apis/artifactcache/cache?keys=k&version=v HTTP/1.1\r\nHost: x\r\n";

  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  std::string first = lookup + "X-Long: " + std::string(33500, 'a') + "\r\n\r\n";
  ASSERT_TRUE(sendAll(fd, first + "GET / HTTP/1.1\r\nX-A: " + std::string(100000, 'b')));
  std::string answer = readUntil(fd, "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204")) << answer.substr(0, 200);
  (void)sendAll(fd, std::string(60000, 'c'));  // the server may have closed it
  (void)readUntil(fd, "never");
  ::close(fd);

  ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << slurp(repo.root() / "stderr");
  fd = connectTo(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, lookup + "Connection: close\r\n\r\n"));
  answer = readUntil(fd, "\r\n\r\n");
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204")) << answer.substr(0, 200);
  stopCacheServer(repo, pid);
}

// Strangers past the bound of parked connections, each sending an upload
// header that waits for "100-continue" and closing or being closed at
// once: a new connection at the bound closes the oldest stranger, whose
// own event may come in the same round of the accepting loop. The server
// (with a low descriptor limit, so that the bound is near) lives on.
// Waits up to `ms` for what the server sends the connections: what it
// sends is read and ignored, those it closed are closed here and dropped.
// How many went.
std::size_t dropClosed(std::vector<pollfd>& conns, int ms) {
  if (::poll(conns.data(), conns.size(), ms) <= 0) return 0;
  std::size_t gone = 0;
  for (pollfd& p : conns) {
    char buf[512];
    if (p.revents != 0 && ::recv(p.fd, buf, sizeof buf, 0) <= 0) {
      ::close(p.fd);
      p.fd = -1;
      ++gone;
    }
    p.revents = 0;
  }
  std::erase_if(conns, [](const pollfd& p) { return p.fd < 0; });
  return gone;
}

// Raises this process's descriptor limit to its hard limit, for many
// strangers, keeping the limit it had in `own`; false when the hard limit
// is below `need`.
bool raiseDescriptors(rlimit& own, rlim_t need) {
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return false;
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < need) return false;
  rlimit raised = own;
  raised.rlim_cur = raised.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

TEST(CacheServerTest, OutlivesStrangersClosedAtTheBound) {
  rlimit own{};
  if (!raiseDescriptors(own, 1200)) GTEST_SKIP() << "too few descriptors for the strangers";
  Repo repo;
  pid_t pid = -1;
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(startCacheServer(repo, pid, port, 1024));
  const std::string expect =
      "POST /_apis/artifactcache/caches HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n";

  // Each sends its header a round after it connects, so that the server
  // has taken some as strangers when their bytes come.
  std::vector<pollfd> strangers;
  std::vector<int> fresh;
  auto join = [&] {
    int fd = connectTo(port);
    if (fd >= 0) fresh.push_back(fd);
  };
  auto greet = [&] {
    for (int fd : fresh) {
      (void)sendAll(fd, expect);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      strangers.push_back({fd, POLLIN, 0});
    }
    fresh.clear();
  };
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 450; ++i) join();
    // Those the server closes come again at once, for two seconds.
    for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
      greet();
      for (std::size_t gone = dropClosed(strangers, 20); gone > 0; --gone) join();
    }
    for (int fd : fresh) ::close(fd);
    fresh.clear();
    for (pollfd& p : strangers) ::close(p.fd);
    strangers.clear();
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0)
        << "the server ended: " << slurp(repo.root() / "stderr").substr(0, 2000);
  }
  ::setrlimit(RLIMIT_NOFILE, &own);

  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(
      sendAll(fd, "GET /_apis/artifactcache/cache?keys=k&version=v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string answer = readUntil(fd, "\r\n\r\n");
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204")) << answer.substr(0, 200);
  stopCacheServer(repo, pid);
}

// Connects from the given loopback address, without waiting on reads.
int connectFrom(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &own.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The threads of a process, from its status.
int threadsOf(pid_t pid) {
  const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

// Opens `count` connections from 127.0.0.2, each sending a reservation's
// header that announces a body and sends none (with `expect`, waiting for
// "100 Continue"; with `credentials`, a different Authorization value on
// each); keeps them, connecting again for each one the server lets go,
// until `stop`. What the server sends them is read and ignored.
std::thread bodilessStrangers(int port, int count, bool expect, std::atomic<bool>& stop, std::atomic<int>& joined,
                              bool credentials = false) {
  return std::thread([port, count, expect, credentials, &stop, &joined] {
    std::vector<pollfd> held;
    auto join = [&] {
      int fd = connectFrom(port, "127.0.0.2");
      if (fd < 0) return;
      int n = joined.fetch_add(1);
      const std::string head =
          "POST /_apis/artifactcache/caches HTTP/1.1\r\nHost: x\r\n" +
          (credentials ? "Authorization: Bearer s" + std::to_string(n) + "\r\n" : std::string()) +
          "Content-Type: application/json\r\nContent-Length: 100\r\n" + (expect ? "Expect: 100-continue\r\n" : "") +
          "\r\n";
      (void)sendAll(fd, head);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      held.push_back({fd, POLLIN, 0});
    };
    for (int i = 0; i < count; ++i) join();
    while (!stop)
      for (std::size_t gone = dropClosed(held, 20); gone > 0; --gone) join();
    for (pollfd& p : held) ::close(p.fd);
  });
}

// Sends each request on a connection of its own from 127.0.0.1 and
// expects its status within 10 s.
void expectAnswers(int port, const std::vector<std::pair<std::string, std::string>>& requests) {
  for (const auto& [request, status] : requests) {
    const auto start = std::chrono::steady_clock::now();
    int fd = connectTo(port);  // reads wait at most 10 s
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, request));
    std::string answer = readUntil(fd, "\r\n\r\n");
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(status)) << request.substr(0, 60) << ": " << answer.substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << request.substr(0, 60);
  }
}

const std::string kLookup =
    "GET /_apis/artifactcache/cache?keys=k&version=v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
const std::string kReserveBody = R"({"key":"k","version":"v","cacheSize":5})";
const std::string kReserve =
    "POST /_apis/artifactcache/caches HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
    std::to_string(kReserveBody.size()) + "\r\nConnection: close\r\n\r\n" + kReserveBody;

// Strangers from another address, each sending a whole reservation
// header that announces a body and never sends it, and connecting again as
// soon as one is let go; a client from 127.0.0.1 is served at once beside
// them, well within the time a body may take to come:
// - many more than may be parked, waiting for "100 Continue", each with a
//   different Authorization value (which this server checks not);
// - a thousand without "Expect", under a bound that parks them all: they
//   hold no threads (nor places) while their bodies do not come;
// - 70 at a descriptor limit of 64, where the bound of parked connections
//   follows the few descriptors there are.
TEST(CacheServerTest, ServesClientsBesideBodilessStrangers) {
  struct Case {
    const char* name;
    int nofile, count;
    bool expect, credentials;
    bool letGo;  // whether strangers must have been let go
    int mostThreads;
  };
  const Case cases[] = {
      {"over the bound", 256, 400, true, true, true, 0},
      {"a thousand held", 4096, 1000, false, false, false, 16},
      {"few descriptors", 64, 70, true, false, true, 0},
  };
  rlimit own{};
  if (!raiseDescriptors(own, 1200)) GTEST_SKIP() << "too few descriptors for the strangers";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    pid_t pid = -1;
    int port = 0;
    ASSERT_NO_FATAL_FAILURE(startCacheServer(repo, pid, port, c.nofile));
    std::atomic<bool> stop{false};
    std::atomic<int> joined{0};
    std::thread strangers = bodilessStrangers(port, c.count, c.expect, stop, joined, c.credentials);
    for (int i = 0; i < 500 && joined.load() < c.count; ++i) std::this_thread::sleep_for(20ms);
    // The strangers hold every place and parking room they may take.
    std::this_thread::sleep_for(1s);
    const int threads = threadsOf(pid);
    expectAnswers(port, {{kLookup, "HTTP/1.1 204"}, {kReserve, "HTTP/1.1 200"}});
    expectAnswers(port, std::vector<std::pair<std::string, std::string>>(5, {kLookup, "HTTP/1.1 204"}));
    stop = true;
    strangers.join();
    if (c.letGo) {
      EXPECT_GT(joined.load(), c.count) << "no stranger was let go";
    }
    if (c.mostThreads > 0) {
      EXPECT_LT(threads, c.mostThreads) << "the server's threads beside the strangers";
    }
    stopCacheServer(repo, pid);
  }
  ::setrlimit(RLIMIT_NOFILE, &own);
}

// A step drops downloads from the run's own cache server, and the run goes
// on; a later step's `yes | head` ends as in a shell, yes by SIGPIPE.
TEST(AbandonedDownloadsTest, AnExecRunLivesOnAndItsStepsKeepSigpipe) {
  Repo repo;
  repo.Workflow("w.yml", R"(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - run: node )" + kAbandon +
                             R"( 3
      - shell: bash
        run: |
          set +o pipefail
          yes | head -n 1 > /dev/null
          echo "yes ended with ${PIPESTATUS[0]}"
)");
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, kAbandoned)) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "yes ended with 141")) << r.out << r.err;
}

}  // namespace
