// The Connect client of runner.v1.RunnerService. The messages are only
// declared here; include "protocol/runner/v1/messages.pb.h" to build them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/connect/connect.h"
#include "support/context/context.h"
#include "support/errors/errors.h"

namespace runner::v1 {
// Declared only: the interface uses these types just in return and parameter types of
// declarations, so this header does not need the protobuf headers.
class RegisterRequest;
class RegisterResponse;
class DeclareRequest;
class DeclareResponse;
class FetchTaskRequest;
class FetchTaskResponse;
class UpdateTaskRequest;
class UpdateTaskResponse;
class UpdateLogRequest;
class UpdateLogResponse;
}  // namespace runner::v1

namespace vellicor::runnerv1connect {

// The fully qualified service name; each procedure path below is this name between slashes,
// followed by the method name.
inline constexpr std::string_view RunnerServiceName = "runner.v1.RunnerService";
// The client appends each path to the trimmed base URL and also passes the bare path to that
// method's UnaryClient.
inline constexpr std::string_view RunnerServiceRegisterProcedure = "/runner.v1.RunnerService/Register";
inline constexpr std::string_view RunnerServiceDeclareProcedure = "/runner.v1.RunnerService/Declare";
inline constexpr std::string_view RunnerServiceFetchTaskProcedure = "/runner.v1.RunnerService/FetchTask";
inline constexpr std::string_view RunnerServiceUpdateTaskProcedure = "/runner.v1.RunnerService/UpdateTask";
inline constexpr std::string_view RunnerServiceUpdateLogProcedure = "/runner.v1.RunnerService/UpdateLog";

// Pure virtual, so code can depend on any implementation; NewRunnerServiceClient returns one
// backed by a UnaryClient per method.
class RunnerServiceClient {
 public:
  // Lets an implementation be destroyed through a pointer to this interface.
  virtual ~RunnerServiceClient() = default;
  // Each method returns either the decoded response or an error in support::Result, and each is
  // const, so one client can serve every call through a const reference.
  virtual support::Result<::runner::v1::DeclareResponse> Declare(const support::Context& ctx,
                                                                 const ::runner::v1::DeclareRequest& req) const = 0;
  virtual support::Result<::runner::v1::FetchTaskResponse> FetchTask(
      const support::Context& ctx, const ::runner::v1::FetchTaskRequest& req) const = 0;
  virtual support::Result<::runner::v1::RegisterResponse> Register(const support::Context& ctx,
                                                                   const ::runner::v1::RegisterRequest& req) const = 0;
  virtual support::Result<::runner::v1::UpdateLogResponse> UpdateLog(
      const support::Context& ctx, const ::runner::v1::UpdateLogRequest& req) const = 0;
  virtual support::Result<::runner::v1::UpdateTaskResponse> UpdateTask(
      const support::Context& ctx, const ::runner::v1::UpdateTaskRequest& req) const = 0;
};

// A client whose calls go to baseURL (trailing "/" removed) followed by the
// method's procedure path, through httpClient, with the options'
// interceptors.
std::shared_ptr<RunnerServiceClient> NewRunnerServiceClient(std::shared_ptr<const connect::HTTPClient> httpClient,
                                                            std::string_view baseURL,
                                                            const std::vector<connect::ClientOption>& options = {});

}  // namespace vellicor::runnerv1connect
