/*
 * Implements the PingService client with one UnaryClient bound to the trimmed base URL plus
 * "/ping.v1.PingService/Ping". Ping hands the context and request to connect::CallProto, with
 * PingResponse as the type to decode into.
 */
#include "protocol/ping/v1/pingv1connect/pingv1connect.h"

#include "protocol/connect/proto.h"
#include "protocol/ping/v1/messages.pb.h"

namespace vellicor::pingv1connect {

namespace {

class pingServiceClient final : public PingServiceClient {
 public:
  // The same procedure constant supplies both the URL suffix and the bare procedure path given to
  // the UnaryClient.
  pingServiceClient(const std::shared_ptr<const connect::HTTPClient>& http, const std::string& base,
                    const std::vector<connect::ClientOption>& options)
      : ping_(http, base + std::string(PingServicePingProcedure), std::string(PingServicePingProcedure), options) {}

  support::Result<::ping::v1::PingResponse> Ping(const support::Context& ctx,
                                                 const ::ping::v1::PingRequest& req) const override {
    return connect::CallProto<::ping::v1::PingResponse>(ping_, ctx, req);
  }

 private:
  connect::UnaryClient ping_;
};

}  // namespace

std::shared_ptr<PingServiceClient> NewPingServiceClient(std::shared_ptr<const connect::HTTPClient> httpClient,
                                                        std::string_view baseURL,
                                                        const std::vector<connect::ClientOption>& options) {
  return std::make_shared<pingServiceClient>(httpClient, connect::TrimTrailingSlashes(baseURL), options);
}

}  // namespace vellicor::pingv1connect
