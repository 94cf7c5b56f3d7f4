#include "protocol/connect/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "support/text/ascii.h"

namespace vellicor::connect {

namespace {

using support::Error;

// libcurl's functions, from the library opened the first time a client is
// made rather than by the loader at every start of the program: most runs
// never post to the instance, and the library brings some twenty others of
// its own. Its soname is the one of its stable interface.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  std::string error;  // why the library cannot be used; empty when it can
};

CurlLibrary loadCurl() {
  CurlLibrary lib;
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    lib.error = why ? why : "cannot open libcurl.so.4";
    return lib;
  }
  auto missing = [&lib](const char* name) {
    lib = CurlLibrary{};
    lib.error = std::string("libcurl.so.4 has no ") + name;
    return lib;
  };
  lib.global_init = reinterpret_cast<decltype(lib.global_init)>(::dlsym(handle, "curl_global_init"));
  if (!lib.global_init) return missing("curl_global_init");
  lib.easy_init = reinterpret_cast<decltype(lib.easy_init)>(::dlsym(handle, "curl_easy_init"));
  if (!lib.easy_init) return missing("curl_easy_init");
  lib.easy_cleanup = reinterpret_cast<decltype(lib.easy_cleanup)>(::dlsym(handle, "curl_easy_cleanup"));
  if (!lib.easy_cleanup) return missing("curl_easy_cleanup");
  lib.easy_reset = reinterpret_cast<decltype(lib.easy_reset)>(::dlsym(handle, "curl_easy_reset"));
  if (!lib.easy_reset) return missing("curl_easy_reset");
  lib.easy_setopt = reinterpret_cast<decltype(lib.easy_setopt)>(::dlsym(handle, "curl_easy_setopt"));
  if (!lib.easy_setopt) return missing("curl_easy_setopt");
  lib.easy_getinfo = reinterpret_cast<decltype(lib.easy_getinfo)>(::dlsym(handle, "curl_easy_getinfo"));
  if (!lib.easy_getinfo) return missing("curl_easy_getinfo");
  lib.easy_strerror = reinterpret_cast<decltype(lib.easy_strerror)>(::dlsym(handle, "curl_easy_strerror"));
  if (!lib.easy_strerror) return missing("curl_easy_strerror");
  lib.multi_init = reinterpret_cast<decltype(lib.multi_init)>(::dlsym(handle, "curl_multi_init"));
  if (!lib.multi_init) return missing("curl_multi_init");
  lib.multi_cleanup = reinterpret_cast<decltype(lib.multi_cleanup)>(::dlsym(handle, "curl_multi_cleanup"));
  if (!lib.multi_cleanup) return missing("curl_multi_cleanup");
  lib.multi_setopt = reinterpret_cast<decltype(lib.multi_setopt)>(::dlsym(handle, "curl_multi_setopt"));
  if (!lib.multi_setopt) return missing("curl_multi_setopt");
  lib.multi_add_handle = reinterpret_cast<decltype(lib.multi_add_handle)>(::dlsym(handle, "curl_multi_add_handle"));
  if (!lib.multi_add_handle) return missing("curl_multi_add_handle");
  lib.multi_remove_handle =
      reinterpret_cast<decltype(lib.multi_remove_handle)>(::dlsym(handle, "curl_multi_remove_handle"));
  if (!lib.multi_remove_handle) return missing("curl_multi_remove_handle");
  lib.multi_perform = reinterpret_cast<decltype(lib.multi_perform)>(::dlsym(handle, "curl_multi_perform"));
  if (!lib.multi_perform) return missing("curl_multi_perform");
  lib.multi_poll = reinterpret_cast<decltype(lib.multi_poll)>(::dlsym(handle, "curl_multi_poll"));
  if (!lib.multi_poll) return missing("curl_multi_poll");
  lib.multi_wakeup = reinterpret_cast<decltype(lib.multi_wakeup)>(::dlsym(handle, "curl_multi_wakeup"));
  if (!lib.multi_wakeup) return missing("curl_multi_wakeup");
  lib.multi_info_read = reinterpret_cast<decltype(lib.multi_info_read)>(::dlsym(handle, "curl_multi_info_read"));
  if (!lib.multi_info_read) return missing("curl_multi_info_read");
  lib.multi_strerror = reinterpret_cast<decltype(lib.multi_strerror)>(::dlsym(handle, "curl_multi_strerror"));
  if (!lib.multi_strerror) return missing("curl_multi_strerror");
  lib.slist_append = reinterpret_cast<decltype(lib.slist_append)>(::dlsym(handle, "curl_slist_append"));
  if (!lib.slist_append) return missing("curl_slist_append");
  lib.slist_free_all = reinterpret_cast<decltype(lib.slist_free_all)>(::dlsym(handle, "curl_slist_free_all"));
  if (!lib.slist_free_all) return missing("curl_slist_free_all");
  // Never closed: handles and connections live until the process ends.
  return lib;
}

const CurlLibrary& curl() {
  static const CurlLibrary lib = loadCurl();
  return lib;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl().error.empty()) curl().global_init(CURL_GLOBAL_DEFAULT);
  });
}

std::string getEnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

using support::text::HasPrefixFoldASCII;
// The authority part of an http(s) address: after "://", up to the path.
std::string_view authorityOf(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  url.remove_prefix(start + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

// The address with the password of its user information replaced, for
// error texts.
std::string redacted(const std::string& url) {
  std::string_view auth = authorityOf(url);
  auto at = auth.rfind('@');
  if (at == std::string_view::npos) return url;
  auto colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return url;
  const std::size_t begin = static_cast<std::size_t>(auth.data() - url.data()) + colon + 1;
  const std::size_t end = static_cast<std::size_t>(auth.data() - url.data()) + at;
  return url.substr(0, begin) + "xxxxx" + url.substr(end);
}

// Whether the address names this machine's loopback interface, which no
// proxy can reach on its behalf.
bool isLoopback(std::string_view url) {
  std::string_view host = authorityOf(url);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
    return host == "::1";
  }
  host = host.substr(0, host.find(':'));
  std::string lower = support::text::ToLowerASCII(host);
  return lower == "localhost" || lower.ends_with(".localhost") || lower.starts_with("127.");
}

// One reusable transfer: an easy handle in a multi handle of its own, so
// that a waiting call can be woken at once when its context ends. The
// multi handle keeps the connection cache between calls.
struct Conn {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Conn() {
    if (easy) curl().easy_cleanup(easy);
    if (multi) curl().multi_cleanup(multi);
  }
};

struct Transfer {
  HTTPResponse response;
  std::string error;  // a callback's failure
  std::size_t limit = MaxResponseBytes;
  bool tooLarge = false;
};

// Decoded bytes, as curl unpacks them.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (size * count > t->limit - t->response.body.size()) {
    t->tooLarge = true;
    return 0;
  }
  try {
    t->response.body.append(data, size * count);
    return size * count;
  } catch (...) {
    t->error = "out of memory reading the response";
    return 0;
  }
}

// The bytes of the body as they came, before any decoding.
int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto limit = static_cast<curl_off_t>(t->limit);
  if (dlnow > limit || dltotal > limit) {
    t->tooLarge = true;
    return 1;
  }
  return 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new header block (after a 100 Continue, for instance).
      t->response.header = Header{};
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.header.Add(name, std::string(value));
    return n;
  } catch (...) {
    t->error = "out of memory reading the response headers";
    return 0;
  }
}

}  // namespace

const support::ErrorKind AnswerTooLarge{"answer too large"};

struct HTTPClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;

  std::unique_ptr<Conn> acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    if (!curl().error.empty()) return nullptr;
    auto c = std::make_unique<Conn>();
    c->easy = curl().easy_init();
    c->multi = curl().multi_init();
    if (!c->easy || !c->multi) return nullptr;
    curl().multi_setopt(c->multi, CURLMOPT_MAXCONNECTS, 4L);
    return c;
  }

  void release(std::unique_ptr<Conn> c, std::size_t max) {
    std::lock_guard lock(mu);
    if (idle.size() < max) idle.push_back(std::move(c));
  }
};

HTTPClient::HTTPClient(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  globalInit();
}

HTTPClient::~HTTPClient() = default;

namespace {

// The checks before a transfer: a context still running, an http(s)
// address, and header names and values that are sound.
Error checkRequest(const support::Context& ctx, const std::string& url, const Header& header) {
  if (Error err = ctx.Err()) return Error::Wrap(err, "post " + redacted(url));
  if (!HasPrefixFoldASCII(url, "http://") && !HasPrefixFoldASCII(url, "https://")) {
    if (url.find("://") == std::string::npos) return Error::New("post " + redacted(url) + ": address has no scheme");
    return Error::New("post " + redacted(url) + ": unsupported protocol scheme");
  }
  // A line break in a header would let its value forge further headers.
  for (const auto& [name, value] : header.Entries()) {
    auto bad = [](std::string_view s) {
      return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
    };
    if (name.empty() || bad(name) || name.find(':') != std::string::npos) {
      return Error::New("post " + redacted(url) + ": invalid header field name \"" + name + "\"");
    }
    if (bad(value)) return Error::New("post " + redacted(url) + ": invalid header field value for \"" + name + "\"");
  }
  return {};
}

// The options of one POST of `body` to `url`: the request, where the
// answer goes, the client's protocol, time and TLS settings, and its proxy.
void setRequestOptions(CURL* easy, const HTTPClient::Options& options, const std::string& url, const std::string& body,
                       Transfer& t, char* errbuf) {
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl().easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_POST, 1L);
  curl().easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  t.limit = options.maxResponseBytes;
  curl().easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxResponseBytes));
  curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl().easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (options.connectTimeoutSeconds > 0)
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
  if (options.keepAliveSeconds > 0) {
    curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, options.keepAliveSeconds);
    curl().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, options.keepAliveSeconds);
  }
  curl().easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                     options.idleTimeoutSeconds > 0 ? options.idleTimeoutSeconds : 0x7fffffffL);
  if (options.insecureSkipVerify) {
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // An explicit proxy setting (empty: none) keeps curl from reading the
  // environment on its own, which would skip the upper-case HTTP_PROXY.
  // curl copies both texts.
  std::string proxy, noProxy;
  if (options.proxyFromEnvironment && !isLoopback(url)) {
    proxy = HasPrefixFoldASCII(url, "https://") ? getEnvAny("HTTPS_PROXY", "https_proxy")
                                                : getEnvAny("HTTP_PROXY", "http_proxy");
    noProxy = getEnvAny("NO_PROXY", "no_proxy");
  }
  curl().easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (!noProxy.empty()) curl().easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
}

// The request's header lines, set on the transfer; the caller frees the
// list once the transfer is done.
curl_slist* setRequestHeader(CURL* easy, const Header& header) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : header.Entries()) lines.push_back(name + ": " + value);
  // No "Expect: 100-continue" round trip for larger bodies.
  lines.push_back("Expect:");
  curl_slist* list = nullptr;
  for (const auto& l : lines) list = curl().slist_append(list, l.c_str());
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  return list;
}

// How a transfer's run through the multi handle ended.
struct Outcome {
  bool canceled = false;  // the context ended while it ran
  bool finished = false;  // curl reported the transfer done, with `result`
  CURLcode result = CURLE_OK;
  CURLMcode mc = CURLM_OK;  // the multi handle's failure, if any
};

// Drives the transfer until it is done, the multi handle fails or the
// context ends (which wakes the wait at once).
Outcome perform(const support::Context& ctx, Conn& conn) {
  Outcome out;
  std::atomic<bool> canceled{false};
  CURLM* multi = conn.multi;
  curl().multi_add_handle(multi, conn.easy);
  support::CancelRegistration reg = ctx.OnCancel([&canceled, multi] {
    canceled.store(true);
    curl().multi_wakeup(multi);
  });
  while (!canceled.load()) {
    int running = 0;
    out.mc = curl().multi_perform(multi, &running);
    if (out.mc != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        out.result = msg->data.result;
        out.finished = true;
      }
    }
    if (out.finished || running == 0) break;
    out.mc = curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (out.mc != CURLM_OK) break;
  }
  reg.Reset();
  curl().multi_remove_handle(multi, conn.easy);
  out.canceled = canceled.load();
  return out;
}

// The answer of a transfer that ended as `out` says, or the error that
// stopped it.
support::Result<HTTPResponse> responseOf(const support::Context& ctx, const std::string& url, const Outcome& out,
                                         Transfer& t, const char* errbuf, long status) {
  if (out.canceled || (!out.finished && ctx.Err())) {
    Error err = ctx.Err();
    if (!err) err = support::CanceledError();
    return support::Fail(Error::WithCause("post " + redacted(url) + ": " + err.Message(), err));
  }
  if (out.mc != CURLM_OK)
    return support::Fail(Error::New("post " + redacted(url) + ": " + curl().multi_strerror(out.mc)));
  if (!out.finished) return support::Fail(Error::New("post " + redacted(url) + ": transfer ended without a result"));
  if (t.tooLarge || out.result == CURLE_FILESIZE_EXCEEDED) {
    return support::Fail(Error::New(AnswerTooLarge, "post " + redacted(url) + ": the answer is larger than the limit of " +
                                                        std::to_string(t.limit) + " bytes"));
  }
  if (!t.error.empty()) return support::Fail(Error::New("post " + redacted(url) + ": " + t.error));
  if (out.result != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl().easy_strerror(out.result));
    return support::Fail(Error::New("post " + redacted(url) + ": " + detail));
  }
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace

support::Result<HTTPResponse> HTTPClient::Post(const support::Context& ctx, const std::string& url,
                                               const Header& header, const std::string& body) const {
  if (Error err = checkRequest(ctx, url, header)) return support::Fail(err);
  std::unique_ptr<Conn> conn = pool_->acquire();
  if (!conn) {
    const std::string& why = curl().error;
    return support::Fail(
        Error::New("post " + redacted(url) + ": cannot set up a transfer" + (why.empty() ? "" : ": " + why)));
  }
  CURL* easy = conn->easy;
  curl().easy_reset(easy);

  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  setRequestOptions(easy, options_, url, body, t, errbuf);
  curl_slist* list = setRequestHeader(easy, header);
  Outcome out = perform(ctx, *conn);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl().slist_free_all(list);
  long status = 0;
  curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  pool_->release(std::move(conn), options_.maxIdleConnections);
  return responseOf(ctx, url, out, t, errbuf, status);
}

std::shared_ptr<const HTTPClient> DefaultHTTPClient() {
  static const std::shared_ptr<const HTTPClient> client = std::make_shared<HTTPClient>(HTTPClient::Options{});
  return client;
}

std::shared_ptr<const HTTPClient> NewInsecureHTTPClient() {
  HTTPClient::Options o;
  o.insecureSkipVerify = true;
  o.proxyFromEnvironment = false;
  o.http2 = false;
  o.connectTimeoutSeconds = 0;
  o.keepAliveSeconds = 0;
  o.idleTimeoutSeconds = 0;
  return std::make_shared<HTTPClient>(o);
}

}  // namespace vellicor::connect
