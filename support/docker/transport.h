// HTTP/1.1 exchanges with the engine over the transport its address names.
// Internal to the docker package; keeps Asio and Beast in transport.cpp.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/context/context.h"
#include "support/docker/client.h"
#include "support/errors/errors.h"
#include "support/io/io.h"

namespace vellicor::support::docker::detail {

struct Request {
  std::string method = "GET";
  std::string target;  // path and query, already encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;
  std::string body;
  bool hasBody = false;
  Reader* bodyStream = nullptr;  // sent chunked
  bool upgrade = false;          // ask to hijack the connection
};

// A response whose header has been read.
class Response {
 public:
  virtual ~Response() = default;
  virtual int Status() const = 0;
  // A header value ("" when absent); names ignore case.
  virtual std::string Header(const std::string& name) const = 0;
  // Reads the rest of the body.
  virtual Result<std::string> ReadAll() = 0;
};

// The body of a response as a stream.
std::unique_ptr<ReadCloser> BodyStream(std::unique_ptr<Response> r);
// The raw connection after an upgrade.
std::unique_ptr<HijackedConn> Hijack(std::unique_ptr<Response> r);

class Transport {
 public:
  virtual ~Transport() = default;
  static Result<std::shared_ptr<Transport>> New(const ClientOptions& options);
  virtual Result<std::unique_ptr<Response>> Do(const Context& ctx, const Request& req) = 0;
  virtual void CloseIdle() = 0;
};

// Percent-encodes a query value, or a path (keeping "/": image names
// travel in paths whole).
std::string EscapeQuery(std::string_view s);
std::string EscapePath(std::string_view s);

}  // namespace vellicor::support::docker::detail
