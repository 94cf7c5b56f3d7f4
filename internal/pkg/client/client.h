// The runner's client of a Vellicor instance: the six calls of the runner
// protocol as unary Connect calls under the instance address followed by
// "/api/actions", each carrying the runner's identity headers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "protocol/connect/connect.h"
#include "protocol/ping/v1/pingv1connect/pingv1connect.h"
#include "protocol/runner/v1/runnerv1connect/runnerv1connect.h"
#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::client {

// Every call is bounded by the caller's context only: no deadline and no
// retry of its own. Errors carry the Connect code (connect::CodeOf).
class Client {
 public:
  virtual ~Client() = default;
  // The instance address exactly as given to New.
  virtual std::string Address() const = 0;
  virtual support::Result<::runner::v1::DeclareResponse> Declare(const support::Context& ctx,
                                                                 const ::runner::v1::DeclareRequest& req) const = 0;
  virtual support::Result<::runner::v1::FetchTaskResponse> FetchTask(
      const support::Context& ctx, const ::runner::v1::FetchTaskRequest& req) const = 0;
  virtual bool Insecure() const = 0;
  virtual support::Result<::ping::v1::PingResponse> Ping(const support::Context& ctx,
                                                         const ::ping::v1::PingRequest& req) const = 0;
  virtual support::Result<::runner::v1::RegisterResponse> Register(const support::Context& ctx,
                                                                   const ::runner::v1::RegisterRequest& req) const = 0;
  virtual support::Result<::runner::v1::UpdateLogResponse> UpdateLog(
      const support::Context& ctx, const ::runner::v1::UpdateLogRequest& req) const = 0;
  virtual support::Result<::runner::v1::UpdateTaskResponse> UpdateTask(
      const support::Context& ctx, const ::runner::v1::UpdateTaskRequest& req) const = 0;
};

// The header names of the runner's identity.
inline constexpr const char* UUIDHeader = "x-runner-uuid";
inline constexpr const char* TokenHeader = "x-runner-token";
inline constexpr const char* VersionHeader = "x-runner-version";

// Immutable after New; one instance serves every thread of the daemon.
class HTTPClient final : public Client {
 public:
  HTTPClient(std::shared_ptr<pingv1connect::PingServiceClient> pingServiceClient,
             std::shared_ptr<runnerv1connect::RunnerServiceClient> runnerServiceClient, std::string endpoint,
             bool insecure);

  std::string Address() const override { return endpoint_; }
  support::Result<::runner::v1::DeclareResponse> Declare(const support::Context& ctx,
                                                         const ::runner::v1::DeclareRequest& req) const override;
  support::Result<::runner::v1::FetchTaskResponse> FetchTask(const support::Context& ctx,
                                                             const ::runner::v1::FetchTaskRequest& req) const override;
  bool Insecure() const override { return insecure_; }
  support::Result<::ping::v1::PingResponse> Ping(const support::Context& ctx,
                                                 const ::ping::v1::PingRequest& req) const override;
  support::Result<::runner::v1::RegisterResponse> Register(const support::Context& ctx,
                                                           const ::runner::v1::RegisterRequest& req) const override;
  support::Result<::runner::v1::UpdateLogResponse> UpdateLog(const support::Context& ctx,
                                                             const ::runner::v1::UpdateLogRequest& req) const override;
  support::Result<::runner::v1::UpdateTaskResponse> UpdateTask(
      const support::Context& ctx, const ::runner::v1::UpdateTaskRequest& req) const override;

  const std::shared_ptr<pingv1connect::PingServiceClient> PingServiceClient;
  const std::shared_ptr<runnerv1connect::RunnerServiceClient> RunnerServiceClient;

 private:
  std::string endpoint_;
  bool insecure_;
};

// Makes the client of the instance at endpoint. Empty uuid, token or
// version send no header of that name. With insecure set and an endpoint
// beginning with "https://", TLS certificates are not verified and no
// proxy is used. Never fails: a bad endpoint fails each call instead.
std::shared_ptr<HTTPClient> New(const std::string& endpoint, bool insecure, const std::string& uuid,
                                const std::string& token, const std::string& version,
                                std::vector<connect::ClientOption> options = {});

}  // namespace vellicor::client
