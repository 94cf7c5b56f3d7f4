#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <unordered_map>

#include "support/http/http.h"
#include "support/http/parked.h"
#include "support/http/places.h"
#include "support/http/server_testing.h"
#include "support/http/wire.h"
#include "support/log/throttle.h"
#include "support/text/ascii.h"

namespace vellicor::support::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using wire::error_code;

const ErrorKind ServerClosedKind("http: Server closed");

const Error& ServerClosedError() {
  static const Error err = Error::New(ServerClosedKind, "http: Server closed");
  return err;
}

namespace {

using parked::headFacts;
using parked::HeadFacts;
using parked::kParkedHead;
using parked::ownerOf;
using parked::ParkedHead;

constexpr std::size_t kAcceptsAtOnce = 64;
// How long a new connection has to send its request before, at the bound
// of parked connections, a newer one may take its place: however fast
// strangers connect again, a client's request has the time to come.
constexpr auto kEvictAfter = std::chrono::milliseconds(50);
// How long accepting rests when the process has no descriptor to give.
constexpr auto kAcceptRest = std::chrono::milliseconds(50);
// Epoll tags of the loop's own descriptors; connections' ids come after.
constexpr std::uint64_t kWakeTag = 0, kListenerTag = 1, kFirstConnId = 2;

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How many connections a server may park: a thousand, or a quarter of
// the descriptors the process may open when that is less, however few
// (eight at the least), so that strangers cannot take the descriptors that
// jobs and the server's own requests need.
std::size_t parkedForDescriptors() {
  constexpr std::size_t kMost = 1024, kLeast = 8;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), kLeast, kMost);
}




// Counts of the servers' places, over the whole process, for tests.
struct PlaceCounts {
  std::atomic<std::uint64_t> waitedWithCredentials{0}, waitedWithout{0}, refused{0}, evicted{0}, evictedWithBytes{0};
};
PlaceCounts& placeCounts() {
  static PlaceCounts counts;
  return counts;
}



}  // namespace

namespace {
std::atomic<bool> failThreadStarts{false};
}  // namespace

namespace testing {
void FailThreadStarts(bool fail) { failThreadStarts = fail; }
PlaceCounters Counters() {
  auto& c = placeCounts();
  return {.waitedWithCredentials = c.waitedWithCredentials.load(),
          .waitedWithout = c.waitedWithout.load(),
          .refused = c.refused.load(),
          .evicted = c.evicted.load(),
          .evictedWithBytes = c.evictedWithBytes.load()};
}
}  // namespace testing

// The server's connections and its accepting loops.
//
// A connection's life, each arrow one function of State:
//
//   accepted --accept--> Parked --toWaiting--> Waiting --serve--> Serving
//                          |  ^                  ^  |               |
//                 awaitBody|  |park              |  |refuse      finish(keep)
//                          v  |                  |  v               v
//                    AwaitingBody --toWaiting----+ closed        Returned
//                                                                   |
//                                              Parked <----park-----+
//
// and from every phase to closed: drop (the loop's phases), finish (its
// thread's). Parked: between requests, or before the first; the loop reads
// what comes of the next header. AwaitingBody: its header came and
// announced a body of which nothing came yet (after "100 Continue" where
// the loop may say it); the loop waits for the first bytes, so that a
// request without its body holds no thread. Waiting: for a place
// (Places). Serving: on a worker thread, which holds it. Returned: its
// worker kept it alive and handed it back to its loop.
//
// Every connection is owned by the one table `conns`; everything else
// names it by its id, so that a connection that is gone is a failed
// look-up. Its phase and `trusted` change under `mu`; the rest of it
// belongs to its holder: its loop in the loop's phases, its thread while
// Serving.
struct Server::State {
  using Clock = std::chrono::steady_clock;
  using ConnId = std::uint64_t;
  struct Loop;
  enum class Phase { Parked, AwaitingBody, Waiting, Serving, Returned };
  struct Conn {
    ConnId id;
    int fd;
    std::string remote;
    Loop* loop;
    Phase phase = Phase::Parked;  // guarded by mu
    bool trusted = false;         // guarded by mu: a request on it proved who sent it
    // Its holder's:
    ParkedHead head;            // what came of its next request
    bool answered = false;      // a request on it was answered
    bool started = false;       // bytes of its next request came
    bool watched = false;       // in its loop's poll set
    bool continueSent = false;  // the loop said "100 Continue" to its request
    std::string owner;          // whom its request counts against (ownerOf)
    bool byToken = false;
    Clock::time_point accepted;
    // Its loop's timer: parked, when it is closed unless a request has
    // come; awaiting a body, when it is refused; serving, by when the rest
    // of a header not parked whole must come.
    std::optional<Clock::time_point> deadline;
    // By when the rest of a header that did not come whole while parked
    // must come, read by its thread.
    std::optional<Clock::time_point> headerDue;
    std::uint64_t order = 0;  // its key among its loop's strangers; 0 when none
  };
  // The accepting loop of one listener. Its members are its thread's, but
  // for those guarded by mu.
  struct Loop {
    ~Loop() {
      if (epfd >= 0) ::close(epfd);
      if (wakeFd >= 0) ::close(wakeFd);
    }
    std::uint32_t group = 0;  // its requests' group in the places
    std::shared_ptr<Listener> listener;
    int epfd = -1;
    int wakeFd = -1;
    bool polling = false;                        // whether the listener is in the poll set
    std::optional<Clock::time_point> restUntil;  // accepting rests, for want of descriptors
    std::size_t held = 0;                        // connections in its phases (parked, awaiting, waiting)
    std::set<std::pair<Clock::time_point, ConnId>> timers;
    // The connections that may be let go at the bound of held ones, oldest
    // first: those on which no request was answered yet.
    std::set<std::pair<std::uint64_t, ConnId>> strangers;
    std::uint64_t orders = 0;
    // Whether a place may have come free or a request come to wait since
    // the last round of dispatch: else a round would place nothing.
    bool toDispatch = true;
    std::vector<ConnId> returned;  // guarded by mu
    bool gone = false;             // guarded by mu: the loop has ended
  };

  explicit State(Handler h, ServerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        places(Places::Limits{.places = options.maxConnections,
                              .strangers = options.maxUntrusted,
                              .slowBodies = options.maxSlowBodies > 0 ? options.maxSlowBodies : options.maxParked,
                              .checksCredentials = options.checksCredentials}),
        warnings(options.warn ? options.warn
                              : [](const std::string& text) { std::fprintf(stderr, "http: %s\n", text.c_str()); },
                 "failures to start a thread") {}

  const Handler handler;
  const ServerOptions options;
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;                                   // guarded by mu
  std::vector<std::shared_ptr<Listener>> listeners;       // guarded by mu
  std::vector<std::shared_ptr<Loop>> loops;               // guarded by mu; kept until the end
  std::unordered_map<ConnId, std::unique_ptr<Conn>> conns;  // guarded by mu
  ConnId nextId = kFirstConnId;                           // guarded by mu
  Places places;                                          // guarded by mu
  int threads = 0;                                        // guarded by mu: loops and workers
  // Requests are served by workers, threads that wait a while for the next
  // admitted request before they end: starting a thread for each request
  // would cost more than many requests do.
  std::condition_variable workCv;
  std::deque<ConnId> ready;  // guarded by mu: admitted, for a worker
  std::size_t workers = 0;   // guarded by mu
  std::size_t idle = 0;      // guarded by mu: workers waiting for a request
  support::log::Throttled warnings;

  // The connection of an id, or null when it is gone. Holds mu.
  Conn* find(ConnId id) const {
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second.get();
  }
  // Wakes every running loop. Holds mu.
  void wakeAll() {
    for (const auto& loop : loops) {
      if (loop->gone) continue;
      std::uint64_t one = 1;
      (void)!::write(loop->wakeFd, &one, sizeof one);
    }
  }
  // Holds mu.
  void stopListeners() {
    for (auto& l : listeners) ::shutdown(l->fd(), SHUT_RDWR);
    wakeAll();
  }
  // Closes the connection and forgets it, with whatever it held of the
  // places. Holds mu; by its holder only.
  void release(ConnId id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    places.Forget(id);
    ::close(it->second->fd);
    conns.erase(it);
    cv.notify_all();
  }

  // On the connection's thread: a request on it proved who sent it.
  void trust(Conn& c);
  // On the connection's thread, reading a body whose bytes do not come:
  // gives its place up (false when it keeps it), and has it back.
  bool leavePlace(Conn& c);
  void retakePlace(Conn& c);

  // The loop of Serve, on its thread; the functions below are its steps and
  // run there, taking mu where they say so.
  Error run(const std::shared_ptr<State>& self, Loop& loop);
  Error acceptSome(Loop& loop, Clock::time_point now);
  // accepted -> Parked.
  void accept(Loop& loop, int fd, const sockaddr_storage& ss, Clock::time_point now);
  enum class Read { Nothing, Bytes, Gone };
  // Reads what came on a parked or awaiting connection, and moves it on
  // when its header or its body's first bytes are in.
  Read readHeld(Loop& loop, Conn* c, Clock::time_point now);
  // Parked -> AwaitingBody or Waiting, once the header is in.
  void headerIn(Loop& loop, Conn* c, Clock::time_point now);
  void awaitBody(Loop& loop, Conn* c, Clock::time_point now);
  // Parked or AwaitingBody -> Waiting.
  void toWaiting(Loop& loop, Conn* c, Clock::time_point now);
  // Waiting -> Serving: handed to a worker, started when none is idle. Takes mu.
  void serve(const std::shared_ptr<State>& self, Loop& loop, ConnId id);
  // Returned -> Parked.
  void park(Loop& loop, Conn* c, Clock::time_point now);
  // Waiting -> closed, with 503.
  void refuse(Loop& loop, ConnId id);
  // Any of the loop's phases -> closed.
  void drop(Loop& loop, Conn* c);
  // The connection leaves the poll set, the timers and the strangers.
  void unwatch(Loop& loop, Conn* c);
  bool watch(Loop& loop, Conn* c);
  void setTimer(Loop& loop, Conn* c, std::optional<Clock::time_point> deadline);
  void markStranger(Loop& loop, Conn* c, std::uint64_t bias);
  // Gives places to the loop's waiting requests. Takes mu.
  void dispatch(const std::shared_ptr<State>& self, Loop& loop);
  // Refuses the loop's requests that waited their time. Takes mu.
  void refuseExpired(Loop& loop, Clock::time_point now);
  // Lets go of the held connections whose time is up, but for one whose
  // request has just begun to come.
  void expireTimers(Loop& loop, Clock::time_point now);
  void watchListener(Loop& loop, Clock::time_point now);
  // The oldest stranger that may be let go for a new connection now, if
  // any; entries of connections gone are dropped on the way.
  Conn* evictable(Loop& loop, Clock::time_point now);
  std::optional<Clock::time_point> evictionAt(Loop& loop);
  bool full(const Loop& loop) const { return options.maxParked > 0 && loop.held >= options.maxParked; }
  int nextWake(Loop& loop, Clock::time_point now);
  // Lets go of everything the loop holds, once the server closes. Takes mu.
  void endLoop(Loop& loop);

  // The most workers: every request that may hold a place or wait for its
  // body at once, when places are bounded.
  std::size_t maxWorkers() const {
    if (options.maxConnections == 0) return 0;
    return options.maxConnections + (options.maxSlowBodies > 0 ? options.maxSlowBodies : options.maxParked);
  }
  // A worker's life, on its own thread, which keeps the state alive.
  // Takes mu.
  void work();
  // On the connection's thread: serves one request; true when the
  // connection is kept for the next.
  bool serveRequest(Conn& c);
  // On the connection's thread, at its end: Serving -> Returned or closed.
  // Takes mu.
  void finish(ConnId id, bool keep);
};

void Server::State::trust(Conn& c) {
  std::lock_guard lock(mu);
  if (c.trusted) return;
  c.trusted = true;
  places.Trust(c.id);
  wakeAll();
}

bool Server::State::leavePlace(Conn& c) {
  std::lock_guard lock(mu);
  if (closing) return false;
  Places::Left left = places.LeaveForBody(c.id);
  if (!left.left) return false;
  if (left.shed) {
    // Its thread's reads fail from now on, and it ends.
    if (Conn* gone = find(*left.shed)) ::shutdown(gone->fd, SHUT_RDWR);
    placeCounts().evicted.fetch_add(1, std::memory_order_relaxed);
    placeCounts().evictedWithBytes.fetch_add(1, std::memory_order_relaxed);
  }
  wakeAll();
  cv.notify_all();
  return true;
}

void Server::State::retakePlace(Conn& c) {
  std::unique_lock lock(mu);
  // One let go has no place to take back: its reads fail from now on.
  if (!places.BeginRetake(c.id)) return;
  cv.wait(lock, [&] { return closing || places.CanRetake(); });
  places.Retake(c.id);
}

void Server::State::serve(const std::shared_ptr<State>& self, Loop& loop, ConnId id) {
  Conn* c;
  {
    std::lock_guard lock(mu);
    c = find(id);
    if (!c || c->phase != Phase::Waiting) return;
    c->phase = Phase::Serving;
  }
  --loop.held;
  unwatch(loop, c);
  std::unique_lock lock(mu);
  ready.push_back(id);
  if (idle >= ready.size() || (maxWorkers() > 0 && workers >= maxWorkers())) return workCv.notify_one();
  try {
    if (failThreadStarts) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread([self] { self->work(); }).detach();
    ++workers;
    ++threads;
  } catch (const std::system_error& e) {
    // Only the request that needed the thread is refused.
    std::erase(ready, id);
    std::string remote = c->remote;
    lock.unlock();
    warnings.Say("cannot start a thread to serve a request from " + remote + ": " + e.what() +
                 "; the request was answered 503");
    wire::answerAndClose(c->fd, 503, "the server cannot take this request now; try again", "Retry-After: 1\r\n");
    lock.lock();
    release(id);
    wakeAll();
  }
}

void Server::State::work() {
  constexpr auto kIdleWorker = std::chrono::seconds(2);
  while (true) {
    Conn* c = nullptr;
    ConnId id;
    {
      std::unique_lock lock(mu);
      ++idle;
      workCv.wait_for(lock, kIdleWorker, [&] { return closing || !ready.empty(); });
      --idle;
      if (ready.empty()) {
        --workers;
        --threads;
        cv.notify_all();
        // What a burst of requests took goes back to the system once the
        // last worker ends.
        if (workers == 0 && !closing) {
          lock.unlock();
          ::malloc_trim(0);
        }
        return;
      }
      id = ready.front();
      ready.pop_front();
      c = find(id);
    }
    if (!c) continue;
    bool keep = false;
    try {
      keep = serveRequest(*c);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: connection from %s failed: %s\n", c->remote.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "http: connection from %s failed\n", c->remote.c_str());
    }
    finish(id, keep);
  }
}

void Server::State::finish(ConnId id, bool keep) {
  std::lock_guard lock(mu);
  Conn* c = find(id);
  if (c) {
    places.Forget(id);
    if (keep && !closing && !c->loop->gone) {
      c->phase = Phase::Returned;
      c->loop->returned.push_back(id);
    } else {
      release(id);
    }
  }
  cv.notify_all();
  wakeAll();
}

Error Server::State::run(const std::shared_ptr<State>& self, Loop& loop) {
  epoll_event events[64];
  while (true) {
    std::vector<ConnId> back;
    {
      std::lock_guard lock(mu);
      if (closing) return ServerClosedError();
      back.swap(loop.returned);
    }
    auto now = Clock::now();
    for (ConnId id : back) {
      Conn* c;
      {
        std::lock_guard lock(mu);
        c = find(id);
      }
      if (c) park(loop, c, now);
    }
    dispatch(self, loop);
    refuseExpired(loop, now);
    watchListener(loop, now);
    int n = ::epoll_wait(loop.epfd, events, std::size(events), nextWake(loop, now));
    if (n < 0 && errno != EINTR) return Error::New("epoll_wait: " + ErrnoText(errno));
    now = Clock::now();
    bool accepting = false;
    for (int i = 0; i < n; ++i) {
      std::uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        std::uint64_t count;
        (void)!::read(loop.wakeFd, &count, sizeof count);
        loop.toDispatch = true;
      } else if (tag == kListenerTag) {
        accepting = true;
      } else {
        Conn* c;
        {
          std::lock_guard lock(mu);
          c = find(tag);
          // An event of a connection let go earlier in this batch, or one
          // that is no longer the loop's, is stale.
          if (c && (c->loop != &loop || (c->phase != Phase::Parked && c->phase != Phase::AwaitingBody))) c = nullptr;
        }
        if (c) (void)readHeld(loop, c, now);
      }
    }
    if (accepting) {
      if (Error err = acceptSome(loop, now)) return err;
    }
    expireTimers(loop, now);
  }
}

Server::State::Conn* Server::State::evictable(Loop& loop, Clock::time_point now) {
  while (!loop.strangers.empty()) {
    auto [order, id] = *loop.strangers.begin();
    Conn* c;
    {
      std::lock_guard lock(mu);
      c = find(id);
    }
    if (!c || c->order != order) {
      loop.strangers.erase(loop.strangers.begin());
      continue;
    }
    return c->accepted + kEvictAfter <= now ? c : nullptr;
  }
  return nullptr;
}

std::optional<Server::State::Clock::time_point> Server::State::evictionAt(Loop& loop) {
  // Stale entries are dropped by evictable; one at the front only delays
  // a wake.
  if (loop.strangers.empty()) return std::nullopt;
  Conn* c;
  {
    std::lock_guard lock(mu);
    c = find(loop.strangers.begin()->second);
  }
  if (!c) return Clock::time_point{};
  return c->accepted + kEvictAfter;
}

Error Server::State::acceptSome(Loop& loop, Clock::time_point now) {
  for (std::size_t i = 0; i < kAcceptsAtOnce; ++i) {
    // At the bound, a new connection takes the place of the oldest held
    // one on which nothing was answered, if there is one.
    Conn* oldest = nullptr;
    if (full(loop)) {
      oldest = evictable(loop, now);
      if (!oldest) return {};
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(loop.listener->fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return {};
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      {
        std::lock_guard lock(mu);
        if (closing) return {};
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors: a stranger's goes to the new connection when
        // there is one to let go; else accepting rests a moment.
        if (!oldest && err != ENOMEM && err != ENOBUFS) oldest = evictable(loop, now);
        if (oldest) {
          placeCounts().evicted.fetch_add(1, std::memory_order_relaxed);
          if (oldest->started || oldest->phase != Phase::Parked)
            placeCounts().evictedWithBytes.fetch_add(1, std::memory_order_relaxed);
          drop(loop, oldest);
          continue;
        }
        loop.restUntil = now + kAcceptRest;
        return {};
      }
      return Error::New("accept tcp: " + ErrnoText(err));
    }
    if (oldest) {
      placeCounts().evicted.fetch_add(1, std::memory_order_relaxed);
      bool bytes;
      {
        std::lock_guard lock(mu);
        bytes = oldest->started || oldest->phase != Phase::Parked;
      }
      if (bytes) placeCounts().evictedWithBytes.fetch_add(1, std::memory_order_relaxed);
      drop(loop, oldest);
    }
    accept(loop, fd, ss, now);
  }
  return {};
}

void Server::State::accept(Loop& loop, int fd, const sockaddr_storage& ss, Clock::time_point now) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Conn* c;
  {
    std::lock_guard lock(mu);
    if (closing) {
      ::close(fd);
      return;
    }
    auto owned = std::make_unique<Conn>();
    c = owned.get();
    c->id = nextId++;
    c->fd = fd;
    c->remote = wire::peerAddress(ss);
    c->loop = &loop;
    c->accepted = now;
    conns.emplace(c->id, std::move(owned));
  }
  ++loop.held;
  if (!watch(loop, c)) return drop(loop, c);
  markStranger(loop, c, 0);
  if (options.readHeaderTimeout.count() > 0) {
    c->headerDue = now + options.readHeaderTimeout;
    setTimer(loop, c, c->headerDue);
  }
  // What came with the connection is read at once.
  (void)readHeld(loop, c, now);
}

bool Server::State::watch(Loop& loop, Conn* c) {
  if (c->watched) return true;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = c->id;
  if (::epoll_ctl(loop.epfd, EPOLL_CTL_ADD, c->fd, &ev) != 0) return false;
  c->watched = true;
  return true;
}

void Server::State::unwatch(Loop& loop, Conn* c) {
  if (c->watched) ::epoll_ctl(loop.epfd, EPOLL_CTL_DEL, c->fd, nullptr);
  c->watched = false;
  setTimer(loop, c, std::nullopt);
  if (c->order != 0) loop.strangers.erase({c->order, c->id});
  c->order = 0;
}

void Server::State::setTimer(Loop& loop, Conn* c, std::optional<Clock::time_point> deadline) {
  if (c->deadline) loop.timers.erase({*c->deadline, c->id});
  c->deadline = deadline;
  if (deadline) loop.timers.emplace(*deadline, c->id);
}

void Server::State::markStranger(Loop& loop, Conn* c, std::uint64_t bias) {
  if (c->order != 0) loop.strangers.erase({c->order, c->id});
  c->order = ++loop.orders + bias;
  loop.strangers.emplace(c->order, c->id);
}

Server::State::Read Server::State::readHeld(Loop& loop, Conn* c, Clock::time_point now) {
  bool awaiting;
  {
    std::lock_guard lock(mu);
    awaiting = c->phase == Phase::AwaitingBody;
  }
  if (!awaiting && (c->head.Full() || c->head.Whole())) {
    headerIn(loop, c, now);
    return Read::Bytes;
  }
  if (awaiting && c->head.Full()) {
    toWaiting(loop, c, now);
    return Read::Bytes;
  }
  char scratch[kParkedHead];
  ssize_t n = c->head.Receive(c->fd, scratch);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Read::Nothing;
  if (n <= 0) {
    drop(loop, c);
    return Read::Gone;
  }
  if (awaiting) {
    // The body's first bytes came: the request may now have a place.
    toWaiting(loop, c, now);
    return Read::Bytes;
  }
  if (!c->started) {
    c->started = true;
    // A kept-alive connection's header has its time from its first byte.
    if (c->answered) {
      c->headerDue =
          options.readHeaderTimeout.count() > 0 ? std::optional(now + options.readHeaderTimeout) : std::nullopt;
      setTimer(loop, c, c->headerDue);
    }
  }
  if (c->head.Whole() || c->head.Full()) headerIn(loop, c, now);
  return Read::Bytes;
}

void Server::State::headerIn(Loop& loop, Conn* c, Clock::time_point now) {
  HeadFacts facts = c->head.Full() ? HeadFacts{} : headFacts(c->head.View());
  if (!facts.bodyToCome) return toWaiting(loop, c, now);
  if (facts.expectContinue) {
    // Where credentials are checked, the handler decides whether the body
    // is wanted; elsewhere nothing refuses it before it comes.
    if (options.checksCredentials) return toWaiting(loop, c, now);
    if (::send(c->fd, kContinue.data(), kContinue.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kContinue.size()))
      return drop(loop, c);
    c->continueSent = true;
  }
  awaitBody(loop, c, now);
}

void Server::State::awaitBody(Loop& loop, Conn* c, Clock::time_point now) {
  {
    std::lock_guard lock(mu);
    c->phase = Phase::AwaitingBody;
  }
  setTimer(loop, c,
           options.readBodyTimeout.count() > 0 ? std::optional(now + options.readBodyTimeout) : std::nullopt);
  if (!c->answered) markStranger(loop, c, 0);
}

void Server::State::toWaiting(Loop& loop, Conn* c, Clock::time_point now) {
  unwatch(loop, c);
  bool byToken = false;
  std::string owner = ownerOf(c->head.View(), c->remote, options.credentialParam, options.checksCredentials, byToken);
  bool trusted;
  {
    std::lock_guard lock(mu);
    trusted = c->trusted;
    // A request without credentials on a connection that proved who it is
    // counts against whom it proved to be.
    if (byToken || !trusted || c->owner.empty()) {
      c->owner = std::move(owner);
      c->byToken = byToken;
    }
    c->phase = Phase::Waiting;
    places.Ask(c->id, {.owner = c->owner, .byToken = c->byToken, .proven = trusted, .group = loop.group},
               now + options.waitForPlace);
  }
  loop.toDispatch = true;
  // A stranger's request that waits may be let go at the bound like a
  // parked stranger: a full header proves nothing. One that carries
  // credentials, which its handler has yet to check, goes after those
  // that carry none.
  if (!trusted && !c->answered) markStranger(loop, c, c->byToken ? std::uint64_t{1} << 62 : 0);
}

void Server::State::park(Loop& loop, Conn* c, Clock::time_point now) {
  {
    std::lock_guard lock(mu);
    c->phase = Phase::Parked;
  }
  ++loop.held;
  c->answered = true;
  c->continueSent = false;
  c->started = !c->head.empty();
  // An idle connection may wait the idle time for its next request; a
  // header has the header time-out, from the end of the last answer when
  // there is no idle time.
  c->headerDue = options.readHeaderTimeout.count() > 0 ? std::optional(now + options.readHeaderTimeout) : std::nullopt;
  std::optional<Clock::time_point> deadline = c->headerDue;
  if (!c->started && options.idleTimeout.count() > 0) deadline = now + options.idleTimeout;
  if (c->started && (c->head.Whole() || c->head.Full())) return headerIn(loop, c, now);
  if (!watch(loop, c)) return drop(loop, c);
  setTimer(loop, c, deadline);
}

void Server::State::drop(Loop& loop, Conn* c) {
  unwatch(loop, c);
  --loop.held;
  std::lock_guard lock(mu);
  release(c->id);
}

void Server::State::refuse(Loop& loop, ConnId id) {
  Conn* c;
  std::size_t limit;
  {
    std::lock_guard lock(mu);
    c = find(id);
    limit = places.LimitReached();
  }
  if (!c) return;
  placeCounts().refused.fetch_add(1, std::memory_order_relaxed);
  wire::answerAndClose(c->fd, 503,
                       "the server is serving its limit of " + std::to_string(limit) + " connections; try again",
                       "Retry-After: 1\r\n");
  drop(loop, c);
}

void Server::State::dispatch(const std::shared_ptr<State>& self, Loop& loop) {
  // Places are given up and requests' owners trusted by other threads,
  // which then wake the loop; between those, the waiting ones have been
  // looked at already.
  if (!loop.toDispatch) return;
  loop.toDispatch = false;
  std::vector<Places::Admission> admitted;
  {
    std::lock_guard lock(mu);
    admitted = places.Admit(loop.group);
  }
  for (const auto& a : admitted) {
    if (a.waited) (a.byToken ? placeCounts().waitedWithCredentials : placeCounts().waitedWithout).fetch_add(1);
    serve(self, loop, a.id);
  }
}

void Server::State::refuseExpired(Loop& loop, Clock::time_point now) {
  std::vector<ConnId> expired;
  {
    std::lock_guard lock(mu);
    expired = places.Expire(now, loop.group);
  }
  for (ConnId id : expired) refuse(loop, id);
}

void Server::State::expireTimers(Loop& loop, Clock::time_point now) {
  while (!loop.timers.empty() && loop.timers.begin()->first <= now) {
    ConnId id = loop.timers.begin()->second;
    Conn* c;
    {
      std::lock_guard lock(mu);
      c = find(id);
    }
    if (!c) {
      loop.timers.erase(loop.timers.begin());
      continue;
    }
    Phase phase;
    {
      std::lock_guard lock(mu);
      phase = c->phase;
    }
    if (phase == Phase::AwaitingBody) {
      wire::answerAndClose(c->fd, 408, "the request's body did not come in time");
      drop(loop, c);
      continue;
    }
    if (!c->started) {
      // A last look: a request that came just as its time ran out is
      // served, and its header has its own time.
      setTimer(loop, c,
               options.readHeaderTimeout.count() > 0 ? std::optional(now + options.readHeaderTimeout) : std::nullopt);
      if (readHeld(loop, c, now) != Read::Nothing) continue;
    }
    drop(loop, c);
  }
}

void Server::State::watchListener(Loop& loop, Clock::time_point now) {
  if (loop.restUntil && *loop.restUntil <= now) loop.restUntil.reset();
  auto evictAt = evictionAt(loop);
  bool want = !loop.restUntil && (!full(loop) || (evictAt && *evictAt <= now));
  if (want == loop.polling) return;
  epoll_event ev{};
  ev.events = want ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
  ev.data.u64 = kListenerTag;
  if (::epoll_ctl(loop.epfd, EPOLL_CTL_MOD, loop.listener->fd(), &ev) == 0) loop.polling = want;
}

int Server::State::nextWake(Loop& loop, Clock::time_point now) {
  std::optional<Clock::time_point> at = loop.restUntil;
  auto sooner = [&](Clock::time_point t) {
    if (!at || t < *at) at = t;
  };
  if (!loop.timers.empty()) sooner(loop.timers.begin()->first);
  // At the bound, the listener is polled again once the oldest stranger
  // may be let go.
  if (auto evictAt = evictionAt(loop); evictAt && *evictAt > now && full(loop)) sooner(*evictAt);
  {
    std::lock_guard lock(mu);
    if (auto expiry = places.NextExpiry(loop.group)) sooner(*expiry);
  }
  if (!at) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - now);
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

void Server::State::endLoop(Loop& loop) {
  std::lock_guard lock(mu);
  loop.gone = true;
  std::vector<ConnId> held;
  for (const auto& [id, c] : conns)
    if (c->loop == &loop && c->phase != Phase::Serving) held.push_back(id);
  for (ConnId id : held) release(id);
  loop.returned.clear();
  loop.timers.clear();
  loop.strangers.clear();
  loop.held = 0;
  ::close(loop.epfd);
  ::close(loop.wakeFd);
  loop.epfd = loop.wakeFd = -1;
}

bool Server::State::serveRequest(Conn& c) {
  wire::FdStream stream(c.fd, options);
  // Every read without a deadline of its own, those of bodies above all,
  // gives up after the body time-out.
  stream.SetReadTimeout(options.readBodyTimeout);
  beast::flat_buffer buf;
  if (!c.head.empty()) {
    std::string head = c.head.Take();
    auto into = buf.prepare(head.size());
    std::memcpy(into.data(), head.data(), head.size());
    buf.commit(head.size());
  }
  wire::Parser parser;
  parser.body_limit(boost::none);
  parser.header_limit(1 << 20);
  // Only the rest of a header that did not come whole while parked is
  // read here, by the header's deadline.
  stream.SetDeadline(c.headerDue);
  error_code ec;
  bhttp::read_header(stream, buf, parser, ec);
  stream.SetDeadline(std::nullopt);
  if (ec) {
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::partial_message) {
      stream.WriteAll(kBadRequest);
    }
    return false;
  }
  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.remoteAddr = c.remote;
  for (const auto& field : msg) req.header.Add(std::string(field.name_string()), std::string(field.value()));
  auto url = boost::urls::parse_uri_reference(req.target);
  if (!url) {
    stream.WriteAll(kBadRequest);
    return false;
  }
  req.path = url->path();
  if (req.path.empty() && url->has_authority()) req.path = "/";
  if (url->has_query()) req.rawQuery = std::string(url->encoded_query());

  bool expectContinue = false;
  if (auto expect = req.header.Lookup("Expect")) {
    expectContinue = text::EqualFoldASCII(*expect, "100-continue") && msg.version() >= 11;
  }
  wire::BodyReader body(stream, buf, parser, expectContinue, c.continueSent, options);
  req.SetBody(&body);
  // The request gives its place up while its body's bytes do not come.
  wire::PlaceHooks place{.leave = [this, &c] { return leavePlace(c); }, .retake = [this, &c] { retakePlace(c); }};
  stream.SetPlaceHooks(&place);
  auto announced = options.announcedIdle.count() > 0
                       ? options.announcedIdle
                       : std::chrono::duration_cast<std::chrono::seconds>(options.idleTimeout);
  wire::ResponseWriterImpl w(stream, req, body, msg.version(), msg.keep_alive(), announced, [this, &c] { trust(c); });
  try {
    handler(req, w);
  } catch (const std::exception& e) {
    w.Abort(std::string("panic: ") + e.what());
  } catch (...) {
    w.Abort("panic: unknown exception");
  }
  bool reuse = w.Finish();
  if (w.Refused()) return wire::closeGently(c.fd), false;
  if (reuse && body.Drain()) {
    // What came of the next request already goes back with the connection.
    c.head.Assign(std::string_view(static_cast<const char*>(buf.cdata().data()), buf.size()));
    return true;
  }
  if (w.Sent() && body.Unread()) wire::lingerClose(c.fd);
  return false;
}

ServerOptions ServerOptionsFor(std::size_t maxConnections, std::chrono::milliseconds readBodyTimeout) {
  return ServerOptions{.readHeaderTimeout = std::chrono::seconds(2),
                       // Node's agent keeps an idle connection a second
                       // less than it is told (and at most five seconds);
                       // kept a second more than that, none is reused just
                       // as it is closed.
                       .idleTimeout = std::chrono::seconds(6),
                       .announcedIdle = std::chrono::seconds(5),
                       .readBodyTimeout = readBodyTimeout,
                       .minBodyRate = 64 << 10,
                       // Well below the wait for a place: readers that stall
                       // give theirs up before the waiting ones are refused.
                       .writeTimeout = std::min<std::chrono::milliseconds>(readBodyTimeout, std::chrono::seconds(10)),
                       .minSendRate = 64 << 10,
                       .maxConnections = maxConnections,
                       .maxUntrusted = maxConnections == 0 ? 0 : std::max<std::size_t>(1, maxConnections / 4),
                       .waitForPlace = std::chrono::seconds(30),
                       .maxParked = parkedForDescriptors(),
                       .deferAccept = std::chrono::seconds(2),
                       // With the places, it bounds the threads at twice
                       // the places.
                       .maxSlowBodies = maxConnections};
}

Server::Server(Handler handler, ServerOptions options)
    : state_(std::make_shared<State>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Close();
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->threads == 0; });
}

Error Server::Serve(std::shared_ptr<Listener> listener) {
  std::shared_ptr<State> st = state_;
  auto loop = std::make_shared<State::Loop>();
  loop->listener = listener;
  loop->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  loop->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->epfd < 0 || loop->wakeFd < 0) return Error::New("epoll: " + ErrnoText(errno));
  // Accepting never blocks: the loop also wakes for its connections and
  // for places that come free.
  ::fcntl(listener->fd(), F_SETFL, ::fcntl(listener->fd(), F_GETFL) | O_NONBLOCK);
  if (int defer = static_cast<int>(st->options.deferAccept.count()); defer > 0)
    (void)::setsockopt(listener->fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeTag;
  epoll_event accept{};
  accept.events = EPOLLIN;
  accept.data.u64 = kListenerTag;
  if (::epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->wakeFd, &wake) != 0 ||
      ::epoll_ctl(loop->epfd, EPOLL_CTL_ADD, listener->fd(), &accept) != 0)
    return Error::New("epoll_ctl: " + ErrnoText(errno));
  loop->polling = true;
  {
    std::lock_guard lock(st->mu);
    if (st->closing) return ServerClosedError();
    st->listeners.push_back(listener);
    loop->group = static_cast<std::uint32_t>(st->loops.size());
    st->loops.push_back(loop);
    ++st->threads;
  }
  Error result;
  try {
    result = st->run(st, *loop);
  } catch (const std::exception& e) {
    result = Error::New(std::string("http: serve: ") + e.what());
  }
  st->endLoop(*loop);
  std::lock_guard lock(st->mu);
  std::erase(st->listeners, listener);
  listener->Close();
  --st->threads;
  st->cv.notify_all();
  return result;
}

Error Server::Shutdown(const Context& ctx) {
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  state_->stopListeners();
  state_->cv.notify_all();
  state_->workCv.notify_all();
  while (true) {
    // The loops close what they hold; the connections serving a request
    // end after its answer.
    if (state_->conns.empty()) return {};
    if (Error err = ctx.Err()) return err;
    state_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void Server::Close() {
  std::lock_guard lock(state_->mu);
  state_->closing = true;
  state_->stopListeners();
  state_->cv.notify_all();
  state_->workCv.notify_all();
  for (const auto& [id, c] : state_->conns) ::shutdown(c->fd, SHUT_RDWR);
}

}  // namespace vellicor::support::http
