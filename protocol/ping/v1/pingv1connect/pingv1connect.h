// The Connect client of ping.v1.PingService. The messages are only declared
// here; include "protocol/ping/v1/messages.pb.h" to build them.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "protocol/connect/connect.h"
#include "support/context/context.h"
#include "support/errors/errors.h"

namespace ping::v1 {
class PingRequest;
class PingResponse;
}  // namespace ping::v1

namespace vellicor::pingv1connect {

inline constexpr std::string_view PingServiceName = "ping.v1.PingService";
inline constexpr std::string_view PingServicePingProcedure = "/ping.v1.PingService/Ping";

class PingServiceClient {
 public:
  virtual ~PingServiceClient() = default;
  virtual support::Result<::ping::v1::PingResponse> Ping(const support::Context& ctx,
                                                         const ::ping::v1::PingRequest& req) const = 0;
};

// A client whose call goes to baseURL (trailing "/" removed) followed by
// "/ping.v1.PingService/Ping", through httpClient, with the options'
// interceptors.
std::shared_ptr<PingServiceClient> NewPingServiceClient(std::shared_ptr<const connect::HTTPClient> httpClient,
                                                        std::string_view baseURL,
                                                        const std::vector<connect::ClientOption>& options = {});

}  // namespace vellicor::pingv1connect
