/*
 * Serves the step cache's HTTP API for cache lookup, reservation, chunk upload, commit, signed
 * archive download and a clean call that does nothing. StartHandler picks the storage directory
 * and advertised address, makes a random signing key, checks the index (moving a damaged one
 * aside), registers the routes, runs one gc pass, listens, and serves on its own thread. Every
 * request passes middleware, which checks a bearer token or a per-id signature, calls the route,
 * then may start a background gc. Uploads and commits of the same id coordinate through writing_
 * and committing_ under uploadsMu_. Index connections are pooled in idle_, and the destructor
 * waits for the gc threads counted in tasks_.
 */
#include "engine/pkg/artifactcache/handler.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "engine/pkg/artifactcache/index.h"
#include "engine/pkg/common/utils.h"
#include "support/gofmt/gofmt.h"
#include "support/http/auth.h"
#include "support/http/http.h"
#include "support/http/router.h"
#include "support/safefs/safefs.h"
#include "support/text/json.h"
#include "support/text/unicode.h"

namespace vellicor::artifactcache {

namespace http = support::http;
using support::Fail;
using support::gofmt::Errorf;
using support::gofmt::Sprintf;

namespace {

// The prefix of every route, and of the archive locations handed to clients.
constexpr std::string_view kURLBase = "/_apis/artifactcache";
// A reservation is a key, a version and a size: a body past this is no
// client's, and is refused before it is read.
constexpr std::size_t kMaxReservationBody = 64 << 10;
// Connections served at once.
constexpr std::size_t kMaxConnections = 128;
// How long a chunk upload waits for another of its range when bodies may
// stall without a limit.
constexpr std::chrono::milliseconds kRangeWait{60000};

// Keys are compared in lower case (Unicode lower case).
std::string lowerKey(std::string_view key) { return support::text::ToLower(key); }

// Decimal text to a signed 64-bit number, with the number parser's errors.
Result<std::int64_t> parseInt(std::string_view text) {
  // The sign is removed first because the parse below is unsigned. That lets
  // "-9223372036854775808" be read as a magnitude and still fit.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // An empty number ("" or a lone "-") or trailing text such as "12a" is a syntax error. A value
  // too large for 64 bits is kept here for the range check below.
  if (digits.empty() || p != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range))
    return Fail(Errorf("strconv.ParseInt: parsing %q: invalid syntax", text));
  // Negative numbers may reach 2^63 and others only 2^63-1. "9223372036854775808" is out of range,
  // while "-9223372036854775808" becomes INT64_MIN.
  std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
  if (ec == std::errc::result_out_of_range || value > limit)
    return Fail(Errorf("strconv.ParseInt: parsing %q: value out of range", text));
  // Unsigned 0 - value wraps to the two's-complement pattern, so a magnitude of 2^63 becomes
  // INT64_MIN without a signed overflow.
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

Result<std::string> homeDir() {
  // HOME counts only when it is set and not empty.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  return Fail(Error::New("$HOME is not defined"));
}

// Go's time.Time text: date, time with fraction, offset, zone, monotonic.
std::string formatTime(std::chrono::system_clock::time_point t, double monotonic) {
  // Seconds and nanoseconds are split by floor division. The correction below keeps times before
  // the epoch right: ns = -1 gives secs -1 and frac 999999999.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  // The fraction is printed with its trailing zeros dropped, and left out when it is zero:
  // 500000000 ns prints as ".5".
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  out += zone;
  char mono[48];
  // The m=+ part is seconds since the first call of monotonicSeconds, printed with nine decimals.
  std::snprintf(mono, sizeof mono, " m=+%.9f", monotonic);
  return out + mono;
}

double monotonicSeconds() {
  // The start point is fixed on the first call, so every later reading counts from that moment.
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "bytes 0-99/1000" (the prefix and the total optional) to its start and
// end.
Result<std::pair<std::int64_t, std::int64_t>> parseContentRange(std::string_view s) {
  // The "bytes " prefix is optional, and anything from the slash on (the total) is dropped without
  // being read.
  if (s.starts_with("bytes ")) s.remove_prefix(6);
  s = s.substr(0, s.find('/'));
  // "bytes 0-99/1000" gives 0 and 99. Text with no dash leaves the end empty, and parseInt refuses
  // that as a syntax error.
  size_t dash = s.find('-');
  std::string_view first = s.substr(0, dash);
  std::string_view last = dash == std::string_view::npos ? std::string_view() : s.substr(dash + 1);
  auto start = parseInt(first);
  if (!start) return Fail(Errorf("parse %q: %w", s, start.error()));
  auto stop = parseInt(last);
  if (!stop) return Fail(Errorf("parse %q: %w", s, stop.error()));
  return std::pair{*start, *stop};
}

// The kind names used in the Go-style unmarshal errors below.
std::string jsonKind(const nlohmann::json& j) {
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

// The reservation body: one JSON object; keys matched without regard to
// letter case, unknown keys ignored.
Result<Request> decodeRequest(const std::string& body) {
  // A body that is empty or only whitespace fails as "EOF". Other parse failures have the
  // library's bracketed exception prefix removed from their message.
  nlohmann::json j;
  try {
    std::istringstream in(body);
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Fail(Error::New("EOF"));
    std::string text = e.what();
    if (auto pos = text.find("] "); text.starts_with("[json.exception") && pos != std::string::npos)
      text = text.substr(pos + 2);
    return Fail(Error::New(text));
  }
  Request req;
  // A JSON null decodes to an empty request, with no key, no version and size 0.
  if (j.is_null()) return req;
  if (!j.is_object())
    return Fail(Error::New("json: cannot unmarshal " + jsonKind(j) + " into Go value of type artifactcache.Request"));
  auto mismatch = [](const nlohmann::json& v, std::string_view field, std::string_view type) {
    return Fail(Error::New("json: cannot unmarshal " + jsonKind(v) + " into Go struct field Request." +
                           std::string(field) + " of type " + std::string(type)));
  };
  // Member names are lower-cased before comparison. Of names that differ only in case, the one met
  // later in iteration order wins.
  for (const auto& [name, value] : j.items()) {
    std::string lower = lowerKey(name);
    if (lower == "key" || lower == "version") {
      // A null value leaves the field at its default.
      if (value.is_null()) continue;
      if (!value.is_string()) return mismatch(value, lower, "string");
      (lower == "key" ? req.Key : req.Version) = value.get<std::string>();
    } else if (lower == "cachesize") {
      if (value.is_null()) continue;
      // Only integers that fit in int64 are taken. An unsigned value above INT64_MAX or a fraction
      // such as 1.5 gets the number error; a string or other kind gets the type mismatch.
      if (value.is_number_integer() &&
          (value.is_number_unsigned()
               ? value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())
               : true)) {
        req.Size = value.get<std::int64_t>();
      } else if (value.is_number()) {
        return Fail(Error::New("json: cannot unmarshal number " + value.dump() +
                               " into Go struct field Request.cacheSize of type int64"));
      } else {
        return mismatch(value, "cacheSize", "int64");
      }
    }
  }
  return req;
}

// With the 64 KiB limit this reads "the limit is 65536 bytes (64 KiB)".
Error bodyTooLarge(std::size_t limit) {
  return Errorf("request body too large: the limit is %d bytes (%d KiB)", limit, limit >> 10);
}

// Whether the request says its body is longer than `limit`.
bool declaresMoreThan(const http::Request& r, std::size_t limit) {
  // A missing or unreadable Content-Length returns false. readBody still caps such a body while
  // reading it.
  auto length = r.header.Lookup("Content-Length");
  if (!length) return false;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  return ec == std::errc() && p == length->data() + length->size() && n > limit;
}

// Reads in 16 KiB pieces until a read returns 0. It fails as soon as the total would pass `limit`,
// so at most `limit` bytes are ever held; read errors are passed on.
Result<std::string> readBody(http::Request& r, std::size_t limit) {
  std::string body;
  char buf[16384];
  while (true) {
    auto n = r.Body().Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return body;
    if (body.size() + *n > limit) return Fail(bodyTooLarge(limit));
    body.append(buf, *n);
  }
}

// The newest of the records.
std::optional<Cache> newest(const std::vector<Cache>& candidates) {
  // Ties go to the first record seen, because the comparison is strict. An empty list gives
  // nullopt.
  const Cache* best = nullptr;
  for (const Cache& c : candidates) {
    if (!best || c.CreatedAt > best->CreatedAt) best = &c;
  }
  return best ? std::optional<Cache>(*best) : std::nullopt;
}

// The newest complete entry of the version whose key is `key` (or begins
// with it), read through the index of keys. A prefix that is empty or not
// valid UTF-8 (whose JSON text would not be a prefix of the keys' texts)
// is matched by a scan of all records.
Result<std::optional<Cache>> findKey(DB& db, const std::string& key, const std::string& version, bool prefix) {
  // Matches are filtered again by completeness, version and key, even when they come from the key
  // index.
  auto wanted = [&](const Cache& c) {
    return c.Complete && c.Version == version && (prefix ? c.Key.starts_with(key) : c.Key == key);
  };
  // Keys are looked up in their JSON-quoted form, the form the index compares.
  std::string text = support::text::QuoteJSON(key);
  Result<std::vector<Cache>> found;
  if (prefix && (key.empty() || text.find("\\ufffd") != std::string::npos)) {
    found = db.Find(wanted);
  } else {
    // With the closing quote removed, "ab" looks up "\"ab", which begins "\"abc\"" and every other
    // key starting with ab.
    if (prefix) text.pop_back();  // the closing quote
    found = db.FindIndexed("Key", text, prefix, wanted);
  }
  if (!found) return Fail(found.error());
  return newest(*found);
}

// The best complete entry: for each key in order, first the exact key, then
// the keys it begins, always with the version; newest creation first.
Result<std::optional<Cache>> findCache(DB& db, const std::vector<std::string>& keys, const std::string& version) {
  // For keys [a, b] the order of lookups is exact a, prefix a, exact b, prefix b. The first hit is
  // returned, and an index error stops the search.
  for (const std::string& key : keys) {
    for (bool prefix : {false, true}) {
      auto found = findKey(db, key, version, prefix);
      if (!found) return Fail(Errorf("find cache: %w", found.error()));
      if (*found) return found;
    }
  }
  // No key matched; find answers 204.
  return std::optional<Cache>();
}

// The record is stored and its id written back in one write transaction.
Error insertCache(DB& db, Cache& c) {
  // Insert assigns c.ID, and the Update stores the record again carrying that id. The caller reads
  // c.ID afterwards for its response.
  return db.Batch([&]() -> Error {
    if (Error err = db.Insert(c)) return Errorf("insert cache: %w", err);
    if (Error err = db.Update(c)) return Errorf("write back id to db: %w", err);
    return {};
  });
}

// Whether every address the host names is one of this machine's.
bool isLocalAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A host that does not resolve counts as not local, so the server listens on every interface.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) {
    ::freeaddrinfo(found);
    return false;
  }
  auto sameAddress = [](const sockaddr* a, const sockaddr* b) {
    if (!a || !b || a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET)
      return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
             reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
      return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                         &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
  };
  // local stays true only while each resolved address matches some interface address; the first
  // unmatched address ends the loop.
  bool local = true;
  for (addrinfo* ai = found; ai && local; ai = ai->ai_next) {
    bool assigned = false;
    // The inner scan stops at the first interface holding the address.
    for (ifaddrs* i = interfaces; i && !assigned; i = i->ifa_next) assigned = sameAddress(ai->ai_addr, i->ifa_addr);
    local = assigned;
  }
  ::freeifaddrs(interfaces);
  ::freeaddrinfo(found);
  return local;
}

// Where the server listens: on the address it advertises when that is one
// of this machine's (so that nothing else reaches it), else on all
// interfaces: an address outside the machine (behind NAT, a name that
// containers resolve) is still the clients' way in, and the tokens guard it.
// A stand-alone server that was given no address serves every interface,
// whichever one it advertises.
std::string listenHost(std::string_view outboundIP, Access access, bool given) {
  // Open access with no address given returns the empty host, meaning every interface.
  if (access == Access::Open && !given) return "";
  std::string host(outboundIP);
  // The brackets of an IPv6 literal such as "[::1]" are removed before the address is resolved.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return isLocalAddress(host) ? host : "";
}

}  // namespace

Result<std::unique_ptr<Handler>> StartHandler(std::string dir, std::string outboundIP, std::uint16_t port,
                                              std::optional<support::log::Entry> logger, HandlerOptions options) {
  std::unique_ptr<Handler> h(new Handler());
  h->options_ = std::move(options);
  // Without a logger, output goes to a logger that discards it.
  if (!logger) {
    auto discard = std::make_shared<support::log::Logger>();
    discard->SetOutputDiscard();
    logger = support::log::Entry(discard);
  }
  h->logger_ = logger->WithField("module", "artifactcache");
  // Refusal warnings pass through a throttle, which middleware and reserve feed with Say and flush
  // on each request.
  h->refusals_ = std::make_unique<support::log::Throttled>(
      [log = h->logger_](const std::string& text) { log.Warn(text); }, "refused requests");

  // An empty directory falls back to $HOME/.cache/oxacache; start-up fails when HOME is unset.
  if (dir.empty()) {
    auto home = homeDir();
    if (!home) return Fail(home.error());
    dir = *home + "/.cache/oxacache";
  }
  if (Error err = MkdirAll(dir, 0755)) return Fail(err);
  h->dir_ = dir;
  auto storage = Storage::NewStorage(dir + "/cache");
  if (!storage) return Fail(storage.error());
  h->storage_ = std::move(*storage);

  // Whether an address was given is recorded before one is filled in, because listenHost treats
  // the two cases differently.
  const bool given = !outboundIP.empty();
  if (outboundIP.empty()) {
    auto ip = common::GetOutboundIP();
    if (!ip) return Fail(Error::New("unable to determine outbound IP address"));
    outboundIP = *ip;
  }
  h->outboundIP_ = outboundIP;
  // The token set comes from the options when one is given; otherwise the handler has its own.
  h->tokens_ = h->options_.tokens ? h->options_.tokens : std::make_shared<http::TokenSet>();
  try {
    // A new 32-byte key is made on each start, so archive locations signed by an earlier handler
    // stop verifying.
    h->signingKey_ = http::RandomBytes(32);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("make signing key: ") + e.what()));
  }
  // Only damage leads to moving the index aside, and the index is checked once more afterwards.
  // Any other error, or a second failure, ends the start.
  if (Error err = h->checkIndex()) {
    if (!Is(err, ErrDamaged)) return Fail(err);
    if (Error moved = h->moveIndexAside(err)) return Fail(moved);
    if (Error again = h->checkIndex()) return Fail(again);
  }

  h->router_ = std::make_unique<http::Router>();
  // Routes and the serve thread hold a raw pointer to the handler. The destructor closes the
  // server and joins that thread before members are destroyed.
  Handler* self = h.get();
  // Wraps a member route in middleware with its authorization kind. Bearer is the default; only
  // the archive download uses a signature.
  auto route = [self](void (Handler::*fn)(http::Request&, http::ResponseWriter&),
                      Handler::Auth auth = Handler::Auth::Bearer) {
    return [self, fn, auth](http::Request& r, http::ResponseWriter& w) {
      self->middleware([self, fn](http::Request& rr, http::ResponseWriter& ww) { (self->*fn)(rr, ww); }, auth, r, w);
    };
  };
  std::string base(kURLBase);
  h->router_->Handle("GET", base + "/cache", route(&Handler::find));
  h->router_->Handle("POST", base + "/caches", route(&Handler::reserve));
  h->router_->Handle("PATCH", base + "/caches/:id", route(&Handler::upload));
  h->router_->Handle("POST", base + "/caches/:id", route(&Handler::commit));
  h->router_->Handle("GET", base + "/artifacts/:id", route(&Handler::get, Handler::Auth::Signature));
  h->router_->Handle("POST", base + "/clean", route(&Handler::clean));

  // One gc runs synchronously before listening, subject to the same hourly gate as the background
  // runs.
  h->gcCache();

  h->listenHost_ = listenHost(h->outboundIP_, h->options_.access, given);
  auto listener = http::Listener::Listen(h->listenHost_, port);
  if (!listener) return Fail(listener.error());
  h->listener_ = *listener;
  h->port_ = h->listener_->Port();
  http::ServerOptions serverOptions = http::ServerOptionsFor(kMaxConnections, h->options_.readBodyTimeout);
  serverOptions.credentialParam = "sig";  // the archives' signed locations
  // Open to all, the server proves nobody: its places go by peer address.
  serverOptions.checksCredentials = h->options_.access != Access::Open;
  serverOptions.warn = [log = h->logger_](const std::string& text) { log.Warn(text); };
  h->server_ = std::make_unique<http::Server>(h->router_->AsHandler(), serverOptions);
  // Serve ends with the server-closed error when the destructor closes it; that one is not logged.
  h->serveThread_ = std::thread([self] {
    try {
      Error err = self->server_->Serve(self->listener_);
      if (err && !Is(err, http::ServerClosedKind)) self->logger_.Errorf("http serve: %v", err);
    } catch (const std::exception& e) {
      self->logger_.Errorf("http serve: %v", e.what());
    } catch (...) {
      self->logger_.Errorf("http serve: %v", "unknown failure");
    }
  });
  return h;
}

// stopping_ is set first so startBackgroundGC starts nothing new. The server is closed and its
// thread joined so no request is running. Then the destructor waits until every detached gc thread
// has decremented tasks_.
Handler::~Handler() {
  {
    std::lock_guard lock(tasksMu_);
    stopping_ = true;
  }
  if (server_) server_->Close();
  if (serveThread_.joinable()) serveThread_.join();
  server_.reset();
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [&] { return tasks_ == 0; });
}

std::string Handler::ExternalURL() const { return "http://" + http::JoinHostPort(outboundIP_, std::to_string(port_)); }

void Handler::AddToken(std::string_view token) { tokens_->Add(token); }
void Handler::RemoveToken(std::string_view token) { tokens_->Remove(token); }

// The index is opened through the pool and checked at its path; an open failure is reported with
// that path.
Error Handler::checkIndex() const {
  std::string path = dir_ + "/bolt.db";
  auto db = openDB();
  if (!db) return Errorf("cache index %s cannot be opened: %w", path, db.error());
  return (*db)->Check(path);
}

// Pooled connections are dropped first so none is handed out again for the renamed file.
Error Handler::moveIndexAside(const Error& damage) {
  {
    // Connections still open on the damaged file go with it.
    std::lock_guard lock(idleMu_);
    idle_.clear();
  }
  auto stamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The damaged file becomes bolt.db.damaged-<Unix seconds>, next to the fresh index that is then
  // created.
  const std::string name = "bolt.db", asideName = name + ".damaged-" + std::to_string(stamp);
  const std::string aside = dir_ + "/" + asideName;
  auto dir = support::safefs::OpenRoot(dir_);
  if (!dir) return Errorf("%v; moving it aside failed: %w", damage, dir.error());
  if (Error err = support::safefs::Rename(*dir, name, *dir, asideName))
    return Errorf("%v; moving it aside failed: %w", damage, err);
  // The log and the shared memory of the damaged file must not be read
  // into the fresh one.
  for (const char* suffix : {"-wal", "-shm"}) {
    Error err = support::safefs::Rename(*dir, name + suffix, *dir, asideName + suffix);
    // A missing -wal or -shm file is not an error.
    if (err && !Is(err, support::NotExist)) return Errorf("%v; moving it aside failed: %w", damage, err);
  }
  logger_.Warnf("%v; moved it to %s and went on with a fresh index", damage, aside);
  return {};
}

// Open access hands out the bare URL. Otherwise the location carries sig, the SignHex of the id's
// decimal text under this handler's key.
std::string Handler::archiveLocation(std::uint64_t id) const {
  std::string url = Sprintf("%s%s/artifacts/%d", ExternalURL(), kURLBase, id);
  if (options_.access == Access::Open) return url;
  return url + "?sig=" + http::SignHex(signingKey_, std::to_string(id));
}

// A signature check compares the sig query, or "" when it is missing, against the signature of the
// path id in constant time.
bool Handler::authorized(const http::Request& r, Auth auth) const {
  if (options_.access == Access::Open) return true;
  if (auth == Auth::Bearer) return tokens_->Authorizes(r);
  std::string id = r.Param("id");
  return http::EqualConstantTime(r.Query("sig").value_or(""), http::SignHex(signingKey_, id));
}

// options_.now, when set, replaces the clock for every age the handler computes.
std::int64_t Handler::nowUnix() const {
  auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Reuses an idle connection or opens a new one. The returned pointer's deleter puts the connection
// back into the pool while it holds fewer than 16 and closes it otherwise; the deleter uses this,
// so the handler must outlive every returned pointer.
Result<std::shared_ptr<DB>> Handler::openDB() const {
  constexpr std::size_t kMaxIdle = 16;
  std::unique_ptr<DB> db;
  {
    std::lock_guard lock(idleMu_);
    if (!idle_.empty()) {
      db = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!db) {
    auto opened = DB::Open(dir_ + "/bolt.db", options_.lockTimeout);
    if (!opened) return Fail(opened.error());
    db = std::move(*opened);
  }
  return std::shared_ptr<DB>(db.release(), [this](DB* raw) {
    std::unique_ptr<DB> back(raw);
    std::lock_guard lock(idleMu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(back));
  });
}

// Refreshes UsedAt, which gc's unused-entry rules read. Every failure is ignored.
void Handler::useCache(std::int64_t id) const {
  auto db = openDB();
  if (!db) return;
  auto cache = (*db)->Get(std::to_string(id));
  if (!cache) return;
  cache->UsedAt = nowUnix();
  (void)(*db)->Update(*cache);
}

void Handler::middleware(const std::function<void(http::Request&, http::ResponseWriter&)>& route, Auth auth,
                         http::Request& r, http::ResponseWriter& w) {
  logger_.Debugf("%s %s", r.method, r.target);
  // Throttled refusal messages still pending are written out before this request is handled.
  refusals_->Flush();
  if (!authorized(r, auth)) {
    refusals_->Say(Sprintf("%v %v: refused a request from %s without a valid %s", r.method, r.path, r.remoteAddr,
                           auth == Auth::Bearer ? "token" : "signature"));
    // A stranger holds nothing: not its connection, nor the time to read its body.
    w.CloseAfterAnswer();
    w.Header().Set("WWW-Authenticate", "Bearer");
    return responseJSON(w, 401, R"({"error":"unauthorized"})");
  }
  // Open to all, a request proves nothing of who sent it.
  if (options_.access != Access::Open) w.Trust();
  route(r, w);
  // Only authorized requests reach this point, so refused requests never start a gc.
  startBackgroundGC();
}

// The cheap flag test comes first. A handler that is stopping starts nothing, and gcGate claims
// the flag and applies the hourly limit.
void Handler::startBackgroundGC() {
  if (gcing_.load()) return;
  {
    std::lock_guard lock(tasksMu_);
    if (stopping_) return;
  }
  if (!gcGate()) return;
  std::lock_guard lock(tasksMu_);
  // tasks_ is raised under the lock before the thread exists, so the destructor waits for it.
  ++tasks_;
  try {
    std::thread([this] {
      try {
        gcWork();
      } catch (...) {
        // gcWork's guard clears the flag on a normal return; the flag is cleared here too when
        // gcWork throws.
        gcing_.store(false);
      }
      std::lock_guard lock(tasksMu_);
      --tasks_;
      tasksCv_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // If the thread cannot be created, the count and the flag are put back.
    --tasks_;
    gcing_.store(false);
  }
}

// Logs the full error. Every "<dir>/" in the message is removed, so a client sees "cache/7" rather
// than the absolute path.
void Handler::responseJSON(http::Request& r, http::ResponseWriter& w, int status, const Error& err) const {
  logger_.Errorf("%v %v: %v", r.method, r.target, err);
  // Clients see paths relative to the cache directory.
  std::string text = err.Message();
  for (size_t pos; (pos = text.find(dir_ + "/")) != std::string::npos;) text.erase(pos, dir_.size() + 1);
  std::string body = "{\"error\":";
  support::text::AppendJSONString(body, text);
  responseJSON(w, status, body + "}");
}

void Handler::responseJSON(http::ResponseWriter& w, int status, const std::string& json) const {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  // A 204 gets no body; an empty JSON string is sent as "{}".
  if (status == 204) return;
  (void)w.Write(json.empty() ? "{}" : json);
}

void Handler::find(http::Request& r, http::ResponseWriter& w) {
  std::vector<std::string> keys;
  std::string_view rest;
  std::string keysParam = r.Query("keys").value_or("");
  rest = keysParam;
  while (true) {
    size_t comma = rest.find(',');
    // Each comma-separated key is lower-cased as reserve does. A missing keys parameter gives one
    // empty key, and "a,,b" gives ["a", "", "b"].
    keys.push_back(lowerKey(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::string version = r.Query("version").value_or("");

  auto db = openDB();
  if (!db) return responseJSON(r, w, 500, db.error());
  auto cache = findCache(**db, keys, version);
  if (!cache) return responseJSON(r, w, 500, cache.error());
  // A miss answers 204 with no body.
  if (!*cache) return responseJSON(w, 204, "");
  auto exist = storage_.Exist((*cache)->ID);
  if (!exist) return responseJSON(r, w, 500, exist.error());
  // A record whose archive file is gone is deleted and reported as a miss.
  if (!*exist) {
    (void)(*db)->Delete((*cache)->ID);
    return responseJSON(w, 204, "");
  }
  std::string body = "{\"archiveLocation\":";
  support::text::AppendJSONString(body, archiveLocation((*cache)->ID));
  body += ",\"cacheKey\":";
  support::text::AppendJSONString(body, (*cache)->Key);
  body += ",\"result\":\"hit\"}";
  responseJSON(w, 200, body);
}

void Handler::reserve(http::Request& r, http::ResponseWriter& w) {
  // A body declared too large is refused unread, and the connection is closed after the answer.
  if (declaresMoreThan(r, kMaxReservationBody)) {
    // Refused unread, the connection with it; anyone may send these as
    // fast as they like, so they are said a few a minute.
    refusals_->Say(Sprintf("%v %v from %s: %v", r.method, r.target, r.remoteAddr, bodyTooLarge(kMaxReservationBody)));
    w.CloseAfterAnswer();
    std::string body = "{\"error\":";
    support::text::AppendJSONString(body, bodyTooLarge(kMaxReservationBody).Message());
    return responseJSON(w, 400, body + "}");
  }
  auto body = readBody(r, kMaxReservationBody);
  if (!body) return responseJSON(r, w, 400, body.error());
  auto req = decodeRequest(*body);
  if (!req) return responseJSON(r, w, 400, req.error());
  // The key is lower-cased so that find, which lower-cases its keys too, matches it. ToCache turns
  // a size of 0 into -1, meaning no size announced.
  req->Key = lowerKey(req->Key);
  Cache cache = req->ToCache();

  auto db = openDB();
  if (!db) return responseJSON(r, w, 500, db.error());
  // Both times start at now. gc removes a reservation whose UsedAt is more than 5 minutes old
  // while it is still incomplete.
  std::int64_t now = nowUnix();
  cache.CreatedAt = now;
  cache.UsedAt = now;
  if (Error err = insertCache(**db, cache)) return responseJSON(r, w, 500, err);
  // The id assigned by insertCache is returned as cacheId, which uploads and commits then name in
  // their paths.
  responseJSON(w, 200, Sprintf("{\"cacheId\":%d}", cache.ID));
}

// Answers the request itself on failure and returns nullopt: 400 for an id never reserved or
// already complete, 500 for an index error.
std::optional<Cache> Handler::reservedEntry(http::Request& r, http::ResponseWriter& w, std::int64_t id) {
  auto db = openDB();
  if (!db) {
    responseJSON(r, w, 500, db.error());
    return std::nullopt;
  }
  auto found = (*db)->Get(std::to_string(id));
  if (!found) {
    if (Is(found.error(), ErrNotFound)) {
      responseJSON(r, w, 400, Errorf("cache %d: not reserved", id));
    } else {
      responseJSON(r, w, 500, found.error());
    }
    return std::nullopt;
  }
  if (found->Complete) {
    responseJSON(r, w, 400, Errorf("cache %v %q: already complete", found->ID, found->Key));
    return std::nullopt;
  }
  return *found;
}

void Handler::upload(http::Request& r, http::ResponseWriter& w) {
  auto id = parseInt(r.Param("id"));
  if (!id) return responseJSON(r, w, 400, id.error());
  auto reserved = reservedEntry(r, w, *id);
  if (!reserved) return;
  Cache cache = *reserved;
  auto range = parseContentRange(r.header.Get("Content-Range"));
  if (!range) return responseJSON(r, w, 400, range.error());
  auto [start, end] = *range;
  // The length end - start + 1 must fit as well as the end.
  if (start < 0 || end < start || end == std::numeric_limits<std::int64_t>::max())
    return responseJSON(r, w, 400, Errorf("Content-Range %q: not a range of bytes", r.header.Get("Content-Range")));
  // beginChunk may wait while another request writes overlapping bytes of this id.
  switch (beginChunk(cache.ID, start, end)) {
    case ChunkStart::Begun: break;
    case ChunkStart::Committing:
      return responseJSON(r, w, 400, Errorf("cache %v %q: already being committed", cache.ID, cache.Key));
    case ChunkStart::Busy:
      return responseJSON(
          r, w, 409,
          Errorf("cache %v %q: bytes %d to %d are being uploaded by another request", cache.ID, cache.Key, start, end));
  }
  // Writes exactly end - start + 1 bytes from the body. endChunk runs whether or not the write
  // worked, so waiting uploads and a waiting commit go on.
  auto written = storage_.Write(cache.ID, start, r.Body(), end - start + 1);
  endChunk(cache.ID, start, end);
  // A bad chunk is the client's error (400); other storage failures are 500.
  if (!written) return responseJSON(r, w, Is(written.error(), ErrBadChunk) ? 400 : 500, written.error());
  // A successful chunk refreshes UsedAt, so an upload in progress is not removed by gc's 5-minute
  // rule.
  useCache(*id);
  responseJSON(w, 200, "{}");
}

namespace {

// The size that the chunks of a commit must make: the one its body names
// ({"size": N}, as GitHub's cache client sends), else the one reserved.
Result<std::int64_t> commitSize(http::Request& r, const Cache& cache) {
  // An unreadable body, or one with no "size", falls back to the reserved size.
  auto body = readBody(r, kMaxReservationBody);
  if (!body) return Fail(body.error());
  std::int64_t reserved = cache.Size;
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object() || !j.contains("size")) return reserved;
  const nlohmann::json& size = j.at("size");
  // Only non-negative integers that fit in int64 are sizes. A reserved size of -1 accepts any
  // announced size; any other reserved size must match exactly.
  if (!size.is_number_integer() ||
      (size.is_number_unsigned() && size.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) ||
      size.get<std::int64_t>() < 0)
    return Fail(Errorf("commit size %s: not a number of bytes", size.dump()));
  std::int64_t announced = size.get<std::int64_t>();
  if (reserved >= 0 && announced != reserved)
    return Fail(
        Errorf("cache %v %q: commit size %d differs from the reserved %d", cache.ID, cache.Key, announced, reserved));
  return announced;
}

}  // namespace

// Order matters: check the reservation, read the size, claim the commit (which waits out running
// chunks), join the archive, then mark the record complete.
void Handler::commit(http::Request& r, http::ResponseWriter& w) {
  auto id = parseInt(r.Param("id"));
  if (!id) return responseJSON(r, w, 400, id.error());
  auto reserved = reservedEntry(r, w, *id);
  if (!reserved) return;
  Cache cache = *reserved;
  auto size = commitSize(r, cache);
  if (!size) return responseJSON(r, w, 400, size.error());
  if (!beginCommit(cache.ID))
    return responseJSON(r, w, 400, Errorf("cache %v %q: already being committed", cache.ID, cache.Key));
  // A failed commit takes the entry back to reserved: it may be uploaded
  // and committed again.
  struct Reopen {
    Handler& h;
    std::uint64_t id;
    bool done = false;
    // Runs on every early return, so a failed commit lets the id be uploaded and committed again.
    ~Reopen() {
      if (!done) h.forgetCommit(id);
    }
  } reopen{*this, cache.ID};
  auto joined = storage_.Commit(cache.ID, *size);
  if (!joined) return responseJSON(r, w, Is(joined.error(), ErrBadChunk) ? 400 : 500, joined.error());
  // The record's size becomes the joined size in place of the one announced.
  cache.Size = *joined;

  auto db = openDB();
  if (!db) return responseJSON(r, w, 500, db.error());
  cache.Complete = true;
  if (Error err = (*db)->Update(cache)) return responseJSON(r, w, 500, err);
  // Only now is the claim kept. committing_ keeps the id, so later chunks of it are refused as
  // already being committed.
  reopen.done = true;
  responseJSON(w, 200, "{}");
}

Handler::ChunkStart Handler::beginChunk(std::uint64_t id, std::int64_t first, std::int64_t last) {
  std::unique_lock lock(uploadsMu_);
  // Two writers of the same bytes would mix their blocks, and a failed one
  // would clear what the other wrote: a retry waits for the try it repeats
  // to end (a client retries once it gave that up, and the server notices
  // soon).
  auto overlapping = [&] {
    auto it = writing_.find(id);
    if (it == writing_.end()) return false;
    // Ranges are inclusive: [0,99] and [99,200] overlap, while [0,99] and [100,200] do not.
    return std::ranges::any_of(it->second,
                               [&](const auto& range) { return range.first <= last && first <= range.second; });
  };
  std::chrono::milliseconds wait = options_.rangeWait;
  // The wait is rangeWait when it is positive, else twice readBodyTimeout when that is set, else
  // 60 s. With a 10 s body timeout that is 20 s.
  if (wait.count() <= 0) wait = options_.readBodyTimeout.count() > 0 ? 2 * options_.readBodyTimeout : kRangeWait;
  // Woken by endChunk and beginCommit. The wait also ends once the id is being committed.
  bool free = uploadsCv_.wait_for(lock, wait, [&] { return committing_.contains(id) || !overlapping(); });
  // A commit takes precedence even when the range has just become free.
  if (committing_.contains(id)) return ChunkStart::Committing;
  if (!free) return ChunkStart::Busy;
  // Ranges are stored keyed by their first byte; endChunk looks them up by that key.
  writing_[id].emplace(first, last);
  return ChunkStart::Begun;
}

// Removes one range with both matching ends. An emptied entry is erased so beginCommit sees no
// writes left; waiters are then woken.
void Handler::endChunk(std::uint64_t id, std::int64_t first, std::int64_t last) {
  std::lock_guard lock(uploadsMu_);
  if (auto it = writing_.find(id); it != writing_.end()) {
    auto [from, to] = it->second.equal_range(first);
    for (auto range = from; range != to; ++range) {
      if (range->second == last) {
        it->second.erase(range);
        break;
      }
    }
    if (it->second.empty()) writing_.erase(it);
  }
  uploadsCv_.notify_all();
}

bool Handler::beginCommit(std::uint64_t id) {
  std::unique_lock lock(uploadsMu_);
  // A second commit of the same id is refused at once. The first one waits, with no time limit,
  // until no chunk of that id is being written.
  if (!committing_.insert(id).second) return false;
  uploadsCv_.notify_all();  // chunk uploads that wait for a range give up
  uploadsCv_.wait(lock, [&] { return !writing_.contains(id); });
  return true;
}

void Handler::forgetCommit(std::uint64_t id) {
  // Releases the commit claim; Reopen calls this after a failed commit and gc after removing an
  // entry.
  std::lock_guard lock(uploadsMu_);
  committing_.erase(id);
}

void Handler::get(http::Request& r, http::ResponseWriter& w) {
  auto id = parseInt(r.Param("id"));
  if (!id) return responseJSON(r, w, 400, id.error());
  // The signature was already checked by middleware. UsedAt is refreshed before the archive is
  // served.
  useCache(*id);
  storage_.Serve(w, r, static_cast<std::uint64_t>(*id));
}

// Clean requests are accepted and change nothing.
void Handler::clean(http::Request&, http::ResponseWriter& w) { responseJSON(w, 200, "{}"); }

void Handler::gcCache() {
  if (gcGate()) gcWork();
}

// Allows one gc at a time, through the exchange on gcing_, and at most one per hour counted from
// the last start. A gc skipped because of the hour releases the flag.
bool Handler::gcGate() {
  if (gcing_.load()) return false;
  bool expected = false;
  if (!gcing_.compare_exchange_strong(expected, true)) return false;
  auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  if (now - gcAt_ < std::chrono::hours(1)) {
    logger_.Debugf("skip gc: %v", formatTime(gcAt_, gcAtMonotonic_));
    gcing_.store(false);
    return false;
  }
  // The start time is taken before the work, so the hour counts from the start of the last gc.
  gcAt_ = now;
  gcAtMonotonic_ = monotonicSeconds();
  logger_.Debugf("gc: %v", formatTime(gcAt_, gcAtMonotonic_));
  return true;
}

void Handler::gcWork() {
  // Releases gcing_ on every return from gcWork, including the early ones.
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag.store(false); }
  } clear{gcing_};

  auto db = openDB();
  if (!db) {
    logger_.Warnf("gc: open cache index: %v", db.error());
    return;
  }
  // Removes the archive, any commit claim and the record. A failed record delete is only logged.
  auto remove = [&](const Cache& c) {
    storage_.Remove(c.ID);
    forgetCommit(c.ID);
    if (Error err = (*db)->Delete(c.ID)) {
      logger_.Warnf("delete cache: %v", err);
    } else {
      logger_.Infof("deleted cache: %s", FormatCache(c));
    }
  };
  auto pass = [&](const std::function<bool(const Cache&, std::int64_t now)>& stale) {
    // now is read again for each pass.
    std::int64_t now = nowUnix();
    auto found = (*db)->Find([&](const Cache& c) { return stale(c, now); });
    if (!found) {
      logger_.Warnf("find caches: %v", found.error());
      return;
    }
    for (const Cache& c : *found) remove(c);
  };
  // Reservations that got no upload for 5 minutes.
  pass([](const Cache& c, std::int64_t now) { return c.UsedAt < now - 300 && !c.Complete; });
  // Entries unused for 7 days.
  pass([](const Cache& c, std::int64_t now) { return c.UsedAt < now - 604800; });
  // Entries older than 30 days, however recently used.
  pass([](const Cache& c, std::int64_t now) { return c.CreatedAt < now - 2592000; });

  // Older complete entries of a key and version that has a newer one.
  auto complete = (*db)->Find([](const Cache& c) { return c.Complete; }, false);
  if (!complete) {
    logger_.Warnf("find aggregate caches: %v", complete.error());
    return;
  }
  // Complete entries are grouped by key and version.
  std::map<std::pair<std::string, std::string>, std::vector<Cache>> groups;
  for (Cache& c : *complete) groups[{c.Key, c.Version}].push_back(std::move(c));
  auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  for (auto& [key, group] : groups) {
    if (group.size() < 2) continue;
    // Sorted oldest first, so the last entry of a group is the newest and is always kept. With
    // creation times 10, 20 and 30, only 10 and 20 may be removed.
    std::stable_sort(group.begin(), group.end(),
                     [](const Cache& a, const Cache& b) { return a.CreatedAt < b.CreatedAt; });
    for (size_t i = 0; i + 1 < group.size(); ++i) {
      // An older entry goes only once it has gone unused for 5 minutes, so a download that just
      // started is left alone.
      if (now - std::chrono::system_clock::from_time_t(group[i].UsedAt) >= std::chrono::minutes(5)) remove(group[i]);
    }
  }
  // Archive files that have no record are swept after the records have been removed.
  sweepOrphans(**db);
}

void Handler::sweepOrphans(DB& db) {
  // The files are listed before the records are read: a file exists only
  // after its entry was reserved, so every file of a live entry, also of
  // one reserved by another server on this directory meanwhile, finds its
  // record.
  auto files = storage_.Files();
  if (!files) {
    logger_.Warnf("list cache files: %v", files.error());
    return;
  }
  auto records = db.Find([](const Cache&) { return true; });
  if (!records) {
    logger_.Warnf("find caches: %v", records.error());
    return;
  }
  // Ids that have a record; any listed file whose id is not among them is deleted.
  std::set<std::uint64_t> live;
  for (const Cache& c : *records) live.insert(c.ID);
  for (const auto& [id, path] : *files) {
    if (live.contains(id)) continue;
    if (Error err = storage_.Delete(path)) {
      logger_.Warnf("delete cache file %s: %v", path, err);
    } else {
      logger_.Infof("deleted cache file of no entry: %s", path);
    }
  }
}

}  // namespace vellicor::artifactcache
