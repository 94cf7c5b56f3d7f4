// The typed layer over UnaryClient for Protocol Buffers messages. Include
// it only from sources: it pulls in the protobuf headers.
#pragma once

#include <string>

#include <google/protobuf/message_lite.h>

#include "protocol/connect/connect.h"

namespace vellicor::connect {

// Encodes req, makes the call and decodes the answer into a Resp. An
// answer that does not decode fails the call with internal.
template <class Resp>
support::Result<Resp> CallProto(const UnaryClient& client, const support::Context& ctx,
                                const google::protobuf::MessageLite& req) {
  std::string body;
  if (!req.SerializeToString(&body)) {
    return support::Fail(NewError(Code::Internal, "marshal " + req.GetTypeName() + ": encoding failed"));
  }
  auto resp = client.CallUnary(ctx, std::move(body));
  if (!resp) return support::Fail(resp.error());
  Resp out;
  if (!out.ParseFromString(resp->body)) {
    return support::Fail(NewError(Code::Internal, "unmarshal into " + out.GetTypeName() + ": invalid message"));
  }
  return out;
}

}  // namespace vellicor::connect
