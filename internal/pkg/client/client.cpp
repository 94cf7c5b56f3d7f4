/*
 * Implements the runner's Connect client. New builds a ping service client and a runner service
 * client that share one base URL and one option list; the list ends in an interceptor that stamps
 * identity headers on each request. HTTPClient forwards each call to the matching service client.
 * Declare and Register also pass the answer through requireRunner, so an answer without the runner
 * record becomes an Internal error. The object holds only its two service clients, the address and
 * the insecure flag, and none of them changes after construction.
 */
#include "internal/pkg/client/client.h"

#include "protocol/connect/http_client.h"
#include "protocol/ping/v1/messages.pb.h"
#include "protocol/runner/v1/messages.pb.h"

namespace vellicor::client {

namespace {

// Sets the identity headers that have a value before every call.
connect::Interceptor headerInterceptor(std::string uuid, std::string token, std::string version) {
  // The outer lambda receives the next step of the chain and the inner one runs once per call;
  // both capture the three strings by value, so the interceptor owns its own copies independent of
  // New's arguments.
  return [uuid = std::move(uuid), token = std::move(token),
          version = std::move(version)](connect::UnaryFunc next) -> connect::UnaryFunc {
    return [uuid, token, version, next = std::move(next)](const support::Context& ctx, connect::UnaryRequest& req) {
      // Empty values are skipped, which is how registration calls go out without uuid or token
      // headers.
      if (!uuid.empty()) req.header.Set(UUIDHeader, uuid);
      if (!token.empty()) req.header.Set(TokenHeader, token);
      if (!version.empty()) req.header.Set(VersionHeader, version);
      return next(ctx, req);
    };
  };
}

// An answer without the runner record carries nothing to work with.
template <class Resp>
support::Result<Resp> requireRunner(support::Result<Resp> resp, const char* call) {
  // A failed call passes through unchanged; only a successful answer is checked, and call names
  // the method in the message, e.g. "register: the answer has no runner".
  if (resp && !resp->has_runner()) {
    return support::Fail(connect::NewError(connect::Code::Internal, std::string(call) + ": the answer has no runner"));
  }
  return resp;
}

}  // namespace

HTTPClient::HTTPClient(std::shared_ptr<pingv1connect::PingServiceClient> pingServiceClient,
                       std::shared_ptr<runnerv1connect::RunnerServiceClient> runnerServiceClient, std::string endpoint,
                       bool insecure)
    : PingServiceClient(std::move(pingServiceClient)),
      RunnerServiceClient(std::move(runnerServiceClient)),
      endpoint_(std::move(endpoint)),
      insecure_(insecure) {}

support::Result<::runner::v1::DeclareResponse> HTTPClient::Declare(const support::Context& ctx,
                                                                   const ::runner::v1::DeclareRequest& req) const {
  return requireRunner(RunnerServiceClient->Declare(ctx, req), "declare");
}

support::Result<::runner::v1::FetchTaskResponse> HTTPClient::FetchTask(
    const support::Context& ctx, const ::runner::v1::FetchTaskRequest& req) const {
  return RunnerServiceClient->FetchTask(ctx, req);
}

support::Result<::ping::v1::PingResponse> HTTPClient::Ping(const support::Context& ctx,
                                                           const ::ping::v1::PingRequest& req) const {
  return PingServiceClient->Ping(ctx, req);
}

support::Result<::runner::v1::RegisterResponse> HTTPClient::Register(const support::Context& ctx,
                                                                     const ::runner::v1::RegisterRequest& req) const {
  return requireRunner(RunnerServiceClient->Register(ctx, req), "register");
}

support::Result<::runner::v1::UpdateLogResponse> HTTPClient::UpdateLog(
    const support::Context& ctx, const ::runner::v1::UpdateLogRequest& req) const {
  return RunnerServiceClient->UpdateLog(ctx, req);
}

support::Result<::runner::v1::UpdateTaskResponse> HTTPClient::UpdateTask(
    const support::Context& ctx, const ::runner::v1::UpdateTaskRequest& req) const {
  return RunnerServiceClient->UpdateTask(ctx, req);
}

std::shared_ptr<HTTPClient> New(const std::string& endpoint, bool insecure, const std::string& uuid,
                                const std::string& token, const std::string& version,
                                std::vector<connect::ClientOption> options) {
  std::string base = connect::TrimTrailingSlashes(endpoint) + "/api/actions";
  // Appended after the caller's options, and the same list goes to both service clients.
  options.push_back(connect::WithInterceptors({headerInterceptor(uuid, token, version)}));

  std::shared_ptr<const connect::HTTPClient> pingHTTP = connect::DefaultHTTPClient();
  std::shared_ptr<const connect::HTTPClient> runnerHTTP = pingHTTP;
  if (endpoint.starts_with("https://") && insecure) {
    pingHTTP = connect::NewInsecureHTTPClient();
    runnerHTTP = connect::NewInsecureHTTPClient();
  }
  return std::make_shared<HTTPClient>(pingv1connect::NewPingServiceClient(pingHTTP, base, options),
                                      runnerv1connect::NewRunnerServiceClient(runnerHTTP, base, options), endpoint,
                                      insecure);
}

}  // namespace vellicor::client
