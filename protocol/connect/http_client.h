// The HTTP transport under the Connect clients, on libcurl: POST requests
// with TLS, an optional switch that skips certificate and host-name checks,
// proxies from the environment, and idle connections kept for reuse. One
// client serves any number of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "protocol/connect/connect.h"
#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::connect {

// The largest answer read, as sent and as decoded: room for a task whose
// workflow payload is at the runner's bound (16 MiB) beside its event and
// secrets, far short of what a gzip bomb would unpack to.
inline constexpr std::size_t MaxResponseBytes = 64 << 20;
// The kind of the error of an answer larger than the client's bound.
extern const support::ErrorKind AnswerTooLarge;

struct HTTPResponse {
  int status = 0;
  Header header;
  std::string body;  // decoded when it came gzip-compressed
};

class HTTPClient {
 public:
  struct Options {
    // Skip certificate and host-name verification.
    bool insecureSkipVerify = false;
    // Take proxies from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their
    // lower-case forms); without it no proxy is ever used.
    bool proxyFromEnvironment = true;
    // Offer HTTP/2 over TLS; otherwise HTTP/1.1 only.
    bool http2 = true;
    // 0: no limit of our own.
    long connectTimeoutSeconds = 30;
    // 0: no TCP keep-alive probes.
    long keepAliveSeconds = 30;
    // Idle connections kept for reuse, and how long each may stay idle
    // (0: without time limit).
    std::size_t maxIdleConnections = 100;
    long idleTimeoutSeconds = 90;
    // The most bytes of an answer's body, compressed on the wire and
    // decoded alike; past it the call fails with AnswerTooLarge.
    std::size_t maxResponseBytes = MaxResponseBytes;
  };

  explicit HTTPClient(Options options);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  const Options& GetOptions() const { return options_; }

  // POSTs body to url. Any HTTP answer is a success here, whatever its
  // status. Fails when the server cannot be reached or the exchange breaks,
  // when the answer is larger than maxResponseBytes, and when the context
  // ends (then with the context's error as cause).
  support::Result<HTTPResponse> Post(const support::Context& ctx, const std::string& url, const Header& header,
                                     const std::string& body) const;

 private:
  struct Pool;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

// The process-wide client with the default options.
std::shared_ptr<const HTTPClient> DefaultHTTPClient();
// A new client that skips TLS verification, uses no proxy, speaks
// HTTP/1.1 only and has no time limits of its own.
std::shared_ptr<const HTTPClient> NewInsecureHTTPClient();

}  // namespace vellicor::connect
