// Unary calls of the Connect protocol (version 1) with the binary Protocol
// Buffers codec: an HTTP POST of the encoded request to base + procedure,
// a 200 answer with the encoded response, any other answer an error whose
// Connect error body (JSON {"code", "message"}) or HTTP status gives the
// code. This header knows nothing of protobuf: messages travel here as
// bytes; connect/proto.h adds the typed layer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::connect {

class HTTPClient;

// The error codes of the protocol.
enum class Code {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "canceled", "deadline_exceeded", ...; "ok" for OK, "code_N" for others.
std::string CodeString(Code code);
// The code of a wire name ("unimplemented"), or none.
std::optional<Code> CodeFromString(std::string_view name);
// The code the protocol gives an HTTP status of an answer without an error
// body: 400 internal, 401 unauthenticated, 403 permission_denied, 404
// unimplemented, 429/502/503/504 unavailable, anything else unknown.
Code CodeFromHTTPStatus(int status);

// The payload of every error of a call: find it with CodeOf or
// support::As<ErrorInfo>.
struct ErrorInfo {
  Code code = Code::Unknown;
  std::string message;  // without the "code: " prefix
};

// An error "code: message" (or "code" alone) carrying ErrorInfo, with an
// optional cause (for instance the context's own error).
support::Error NewError(Code code, std::string message, support::Error cause = {});
// OK for success, the code of the first ErrorInfo in the chain, else
// Unknown.
Code CodeOf(const support::Error& err);

// Request or response headers. Names are matched without regard to case;
// Set replaces every value under the name, Add appends one.
class Header {
 public:
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value under the name, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A call as interceptors see it: the procedure ("/pkg.Service/Method"),
// the full address, the request headers and the encoded request message.
struct UnaryRequest {
  std::string procedure;
  std::string url;
  Header header;
  std::string body;
};

struct UnaryResponse {
  Header header;
  std::string body;
};

using UnaryFunc = std::function<support::Result<UnaryResponse>(const support::Context&, UnaryRequest&)>;
// Wraps the next step of a call; the interceptors of a client run in list
// order, the first one outermost.
using Interceptor = std::function<UnaryFunc(UnaryFunc next)>;

struct ClientConfig {
  std::vector<Interceptor> interceptors;
};
using ClientOption = std::function<void(ClientConfig&)>;
ClientOption WithInterceptors(std::vector<Interceptor> interceptors);

// The client of one procedure. Immutable and safe to share between
// threads; connections belong to the HTTP client.
class UnaryClient {
 public:
  UnaryClient(std::shared_ptr<const HTTPClient> httpClient, std::string url, std::string procedure,
              const std::vector<ClientOption>& options);

  const std::string& URL() const { return url_; }
  const std::string& Procedure() const { return procedure_; }

  // Sends the encoded request and gives the encoded response. The
  // context's deadline travels as "Connect-Timeout-Ms"; its end aborts the
  // call with canceled or deadline_exceeded (the context's error as cause).
  support::Result<UnaryResponse> CallUnary(const support::Context& ctx, std::string body, Header header = {}) const;

 private:
  support::Result<UnaryResponse> send(const support::Context& ctx, UnaryRequest& req) const;

  std::shared_ptr<const HTTPClient> http_;
  std::string url_;
  std::string procedure_;
  UnaryFunc chain_;
};

// The base address without any trailing "/".
std::string TrimTrailingSlashes(std::string_view base);

}  // namespace vellicor::connect
