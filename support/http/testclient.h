// A small libcurl client for tests of the HTTP servers: one request, the
// answer's status, header fields and body. Paths are sent as given (no
// removal of dot segments) and redirects are not followed.
// A request is made on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/errors/errors.h"
#include "support/http/http.h"

namespace vellicor::support::http::testing {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};
  // The body; sent when `hasBody` is set (or the body is not empty).
  std::string body{};
  bool hasBody = false;
  // A streamed body of `bodySize` bytes, produced on demand; replaces `body`.
  std::function<std::size_t(char* buf, std::size_t size)> bodySource{};
  std::int64_t bodySize = -1;
  // Receives the answer's body instead of ClientResponse::body.
  std::function<void(std::string_view)> sink{};
};

struct ClientResponse {
  int status = 0;
  Headers header;
  std::string body;
};

Result<ClientResponse> Do(const ClientRequest& req);

inline Result<ClientResponse> Get(const std::string& url) { return Do({.url = url}); }

// A raw TCP connection to 127.0.0.1:port, for requests that a client would
// not send (a body cut short, none at all); the caller closes it.
Result<int> Connect(std::uint16_t port);
// What comes on the connection until the server ends it, or until no byte
// came for ten seconds.
std::string ReadToEnd(int fd);

}  // namespace vellicor::support::http::testing
