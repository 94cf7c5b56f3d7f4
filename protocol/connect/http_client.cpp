#include "protocol/connect/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "support/text/ascii.h"

namespace vellicor::connect {

namespace {

using support::Error;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct Transfer {
  HTTPResponse response;
  std::string error;  // a callback's failure
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    t->response.body.append(data, size * count);
    return size * count;
  } catch (...) {
    t->error = "out of memory reading the response";
    return 0;
  }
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
    auto c = std::make_unique<Conn>();
    c->easy = curl_easy_init();
    c->multi = curl_multi_init();
    if (!c->easy || !c->multi) return nullptr;
    curl_multi_setopt(c->multi, CURLMOPT_MAXCONNECTS, 4L);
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

support::Result<HTTPResponse> HTTPClient::Post(const support::Context& ctx, const std::string& url,
                                               const Header& header, const std::string& body) const {
  if (Error err = ctx.Err()) return support::Fail(Error::Wrap(err, "post " + redacted(url)));
  if (!HasPrefixFoldASCII(url, "http://") && !HasPrefixFoldASCII(url, "https://")) {
    if (url.find("://") == std::string::npos) return support::Fail(Error::New("post " + redacted(url) + ": address has no scheme"));
    return support::Fail(Error::New("post " + redacted(url) + ": unsupported protocol scheme"));
  }

  // A line break in a header would let its value forge further headers.
  for (const auto& [name, value] : header.Entries()) {
    auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
    if (name.empty() || bad(name) || name.find(':') != std::string::npos) {
      return support::Fail(Error::New("post " + redacted(url) + ": invalid header field name \"" + name + "\""));
    }
    if (bad(value)) return support::Fail(Error::New("post " + redacted(url) + ": invalid header field value for \"" + name + "\""));
  }

  std::unique_ptr<Conn> conn = pool_->acquire();
  if (!conn) return support::Fail(Error::New("post " + redacted(url) + ": cannot set up a transfer"));
  CURL* easy = conn->easy;
  curl_easy_reset(easy);

  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, options_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (options_.connectTimeoutSeconds > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options_.connectTimeoutSeconds);
  if (options_.keepAliveSeconds > 0) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, options_.keepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, options_.keepAliveSeconds);
  }
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   options_.idleTimeoutSeconds > 0 ? options_.idleTimeoutSeconds : 0x7fffffffL);
  if (options_.insecureSkipVerify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // An explicit proxy setting (empty: none) keeps curl from reading the
  // environment on its own, which would skip the upper-case HTTP_PROXY.
  std::string proxy, noProxy;
  if (options_.proxyFromEnvironment && !isLoopback(url)) {
    proxy = HasPrefixFoldASCII(url, "https://") ? getEnvAny("HTTPS_PROXY", "https_proxy")
                                              : getEnvAny("HTTP_PROXY", "http_proxy");
    noProxy = getEnvAny("NO_PROXY", "no_proxy");
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (!noProxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());

  std::vector<std::string> lines;
  for (const auto& [name, value] : header.Entries()) lines.push_back(name + ": " + value);
  // No "Expect: 100-continue" round trip for larger bodies.
  lines.push_back("Expect:");
  curl_slist* list = nullptr;
  for (const auto& l : lines) list = curl_slist_append(list, l.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  std::atomic<bool> canceled{false};
  CURLM* multi = conn->multi;
  curl_multi_add_handle(multi, easy);
  support::CancelRegistration reg = ctx.OnCancel([&canceled, multi] {
    canceled.store(true);
    curl_multi_wakeup(multi);
  });

  CURLcode result = CURLE_OK;
  bool finished = false;
  CURLMcode mc = CURLM_OK;
  while (!canceled.load()) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
  }
  reg.Reset();
  curl_multi_remove_handle(multi, easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(list);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  pool_->release(std::move(conn), options_.maxIdleConnections);

  if (canceled.load() || (!finished && ctx.Err())) {
    Error err = ctx.Err();
    if (!err) err = support::CanceledError();
    return support::Fail(Error::WithCause("post " + redacted(url) + ": " + err.Message(), err));
  }
  if (mc != CURLM_OK) return support::Fail(Error::New("post " + redacted(url) + ": " + curl_multi_strerror(mc)));
  if (!finished) return support::Fail(Error::New("post " + redacted(url) + ": transfer ended without a result"));
  if (!t.error.empty()) return support::Fail(Error::New("post " + redacted(url) + ": " + t.error));
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return support::Fail(Error::New("post " + redacted(url) + ": " + detail));
  }
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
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
