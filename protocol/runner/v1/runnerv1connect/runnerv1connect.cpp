/*
 * Implements the RunnerService client as five UnaryClients, one per method, each bound at
 * construction to the trimmed base URL plus its procedure path. Each method only passes the
 * context and request to connect::CallProto, together with its own UnaryClient and response type.
 * The client keeps no state besides these five members.
 */
#include "protocol/runner/v1/runnerv1connect/runnerv1connect.h"

#include "protocol/connect/proto.h"
#include "protocol/runner/v1/messages.pb.h"

namespace vellicor::runnerv1connect {

namespace {

using connect::UnaryClient;

// Final and in an anonymous namespace: only NewRunnerServiceClient builds it, and callers see it
// through RunnerServiceClient.
class runnerServiceClient final : public RunnerServiceClient {
 public:
  runnerServiceClient(const std::shared_ptr<const connect::HTTPClient>& http, const std::string& base,
                      const std::vector<connect::ClientOption>& options)
      : register_(http, base + std::string(RunnerServiceRegisterProcedure), std::string(RunnerServiceRegisterProcedure),
                  options),
        declare_(http, base + std::string(RunnerServiceDeclareProcedure), std::string(RunnerServiceDeclareProcedure),
                 options),
        fetchTask_(http, base + std::string(RunnerServiceFetchTaskProcedure),
                   std::string(RunnerServiceFetchTaskProcedure), options),
        updateTask_(http, base + std::string(RunnerServiceUpdateTaskProcedure),
                    std::string(RunnerServiceUpdateTaskProcedure), options),
        updateLog_(http, base + std::string(RunnerServiceUpdateLogProcedure),
                   std::string(RunnerServiceUpdateLogProcedure), options) {}

  support::Result<::runner::v1::DeclareResponse> Declare(const support::Context& ctx,
                                                         const ::runner::v1::DeclareRequest& req) const override {
    // Each method pairs the UnaryClient bound to its procedure with that procedure's response
    // type; nothing else in this code checks that the pairing matches.
    return connect::CallProto<::runner::v1::DeclareResponse>(declare_, ctx, req);
  }
  support::Result<::runner::v1::FetchTaskResponse> FetchTask(const support::Context& ctx,
                                                             const ::runner::v1::FetchTaskRequest& req) const override {
    return connect::CallProto<::runner::v1::FetchTaskResponse>(fetchTask_, ctx, req);
  }
  support::Result<::runner::v1::RegisterResponse> Register(const support::Context& ctx,
                                                           const ::runner::v1::RegisterRequest& req) const override {
    return connect::CallProto<::runner::v1::RegisterResponse>(register_, ctx, req);
  }
  support::Result<::runner::v1::UpdateLogResponse> UpdateLog(const support::Context& ctx,
                                                             const ::runner::v1::UpdateLogRequest& req) const override {
    return connect::CallProto<::runner::v1::UpdateLogResponse>(updateLog_, ctx, req);
  }
  support::Result<::runner::v1::UpdateTaskResponse> UpdateTask(
      const support::Context& ctx, const ::runner::v1::UpdateTaskRequest& req) const override {
    return connect::CallProto<::runner::v1::UpdateTaskResponse>(updateTask_, ctx, req);
  }

 private:
  // Declared in the same order the constructor initializes them, so the initializer list runs as
  // written.
  UnaryClient register_;
  UnaryClient declare_;
  UnaryClient fetchTask_;
  UnaryClient updateTask_;
  UnaryClient updateLog_;
};

}  // namespace

// The base is trimmed once here, before any procedure path is appended to it.
std::shared_ptr<RunnerServiceClient> NewRunnerServiceClient(std::shared_ptr<const connect::HTTPClient> httpClient,
                                                            std::string_view baseURL,
                                                            const std::vector<connect::ClientOption>& options) {
  return std::make_shared<runnerServiceClient>(httpClient, connect::TrimTrailingSlashes(baseURL), options);
}

}  // namespace vellicor::runnerv1connect
