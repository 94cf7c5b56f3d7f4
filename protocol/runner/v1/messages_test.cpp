/*
 * Checks the generated protobuf code of the runner and ping protocols. Rich messages must survive
 * a serialize-and-parse round trip unchanged. Chosen messages must encode to exact bytes, and
 * unknown or broken input must decode as protobuf defines. ToString must print enumeration names
 * or bare numbers, and the generated descriptor pool must list each service's unary methods in
 * order.
 */
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/time_util.h>

#include "protocol/ping/v1/messages.pb.h"
#include "protocol/ping/v1/services.pb.h"
#include "protocol/runner/v1/enums.h"
#include "protocol/runner/v1/messages.pb.h"
#include "protocol/runner/v1/services.pb.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using google::protobuf::util::TimeUtil;

// EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions that return
// void; after a failure the test still gets whatever was parsed.
template <class M>
M roundTrip(const M& in) {
  std::string wire;
  EXPECT_TRUE(in.SerializeToString(&wire));
  M out;
  EXPECT_TRUE(out.ParseFromString(wire));
  return out;
}

TEST(Messages, TaskWithStructContextRoundTrips) {
  ::runner::v1::Task task;
  task.set_id(42);
  // The explicit length keeps the zero bytes that a C-string constructor would stop at: 9 + 1 + 9
  // characters plus the literal's closing NUL make 20.
  task.set_workflow_payload(std::string("on: push\n\0jobs: {}\n", 20));
  // The context is a google.protobuf.Struct: indexing its map creates the field, and each setter
  // picks that Value's kind.
  auto& fields = *task.mutable_context()->mutable_fields();
  fields["job"].set_string_value("build");
  fields["retention_days"].set_number_value(90);
  fields["flag"].set_bool_value(true);
  fields["nothing"].set_null_value(google::protobuf::NULL_VALUE);
  auto& event = *fields["event"].mutable_struct_value()->mutable_fields();
  event["ref"].set_string_value("refs/heads/main");
  auto* list = event["commits"].mutable_list_value();
  list->add_values()->set_number_value(1.5);
  // An empty nested struct is still a set kind, so the list holds two values and both must come
  // back.
  list->add_values()->mutable_struct_value();
  (*task.mutable_secrets())["GITHUB_TOKEN"] = "s3cret";
  (*task.mutable_vars())["NAME"] = "value";
  ::runner::v1::TaskNeed need;
  (*need.mutable_outputs())["out"] = "1";
  // The need is copied into the map, so later changes to need would not reach the task.
  need.set_result(::runner::v1::RESULT_SKIPPED);
  (*task.mutable_needs())["lint"] = need;

  ::runner::v1::Task back = roundTrip(task);
  // DebugString is printed only on failure, to show what came back.
  EXPECT_TRUE(MessageDifferencer::Equals(task, back)) << back.DebugString();
  EXPECT_EQ(back.workflow_payload().size(), 20u);
  const auto& ctx = back.context().fields();
  EXPECT_EQ(ctx.at("job").string_value(), "build");
  // A value of another kind reads as the empty text.
  EXPECT_EQ(ctx.at("retention_days").string_value(), "");
  EXPECT_EQ(ctx.at("retention_days").number_value(), 90);
  EXPECT_EQ(ctx.at("event").struct_value().fields().at("commits").list_value().values(0).number_value(), 1.5);
  EXPECT_EQ(ctx.at("nothing").kind_case(), google::protobuf::Value::kNullValue);
  EXPECT_EQ(back.needs().at("lint").result(), ::runner::v1::RESULT_SKIPPED);

  // A task without context reads like one with an empty context.
  ::runner::v1::Task bare;
  // has_context reports whether the field is present, while context() hands back a default
  // instance when it is not, so reading it never needs a check.
  EXPECT_FALSE(bare.has_context());
  EXPECT_TRUE(bare.context().fields().empty());
}

TEST(Messages, StateAndLogRowsWithTimestampsRoundTrip) {
  ::runner::v1::UpdateTaskRequest req;
  auto* state = req.mutable_state();
  state->set_id(7);
  state->set_result(::runner::v1::RESULT_FAILURE);
  // The nine fractional digits map exactly onto nanos, as the checks after the round trip confirm.
  ASSERT_TRUE(TimeUtil::FromString("2024-01-02T03:04:05.123456789Z", state->mutable_started_at()));
  *state->mutable_stopped_at() = TimeUtil::SecondsToTimestamp(1704164700);
  // Step 0 owns log rows 0 to 2 (index 0, length 3); step 1 starts at index 3 with no rows and an
  // unspecified result, which is the default and must still compare equal after the round trip.
  for (int i = 0; i < 2; ++i) {
    auto* step = state->add_steps();
    step->set_id(i);
    step->set_result(i == 0 ? ::runner::v1::RESULT_SUCCESS : ::runner::v1::RESULT_UNSPECIFIED);
    step->set_log_index(3 * i);
    step->set_log_length(i == 0 ? 3 : 0);
  }
  (*req.mutable_outputs())["answer"] = "42";

  ::runner::v1::UpdateTaskRequest back = roundTrip(req);
  EXPECT_TRUE(MessageDifferencer::Equals(req, back)) << back.DebugString();
  EXPECT_EQ(back.state().started_at().seconds(), 1704164645);
  EXPECT_EQ(back.state().started_at().nanos(), 123456789);
  // Formatting gives back the same text, including all nine digits.
  EXPECT_EQ(TimeUtil::ToString(back.state().started_at()), "2024-01-02T03:04:05.123456789Z");
  EXPECT_EQ(back.state().steps(1).log_length(), 0);
  EXPECT_EQ(back.state().steps(1).log_index(), 3);

  ::runner::v1::UpdateLogRequest log;
  log.set_task_id(7);
  log.set_index(12);
  log.set_no_more(true);
  auto* row = log.add_rows();
  *row->mutable_time() = TimeUtil::NanosecondsToTimestamp(1);
  // Multi-byte UTF-8 text must come back byte for byte.
  row->set_content("héllo ✅");
  ::runner::v1::UpdateLogRequest logBack = roundTrip(log);
  EXPECT_TRUE(MessageDifferencer::Equals(log, logBack));
  // The debug text still names the field.
  EXPECT_NE(logBack.DebugString().find("content:"), std::string::npos);
}

TEST(Messages, WireForm) {
  // Each SerializeToString below replaces its contents.
  std::string wire;

  // Field numbers and the deprecated duplicate of the labels.
  ::runner::v1::RegisterRequest reg;
  reg.set_name("n");
  reg.add_agent_labels("a");
  reg.add_labels("a");
  reg.set_ephemeral(true);
  ASSERT_TRUE(reg.SerializeToString(&wire));
  // Each field is a tag byte (number × 8 + wire type) followed by its data: 0x0a carries field 1
  // "n", 0x1a and 0x32 carry the two label fields 3 and 6, and 0x38 0x01 is field 7 as varint
  // true; fields come out in number order, 3 + 3 + 3 + 2 = 11 bytes.
  EXPECT_EQ(wire, std::string("\x0a\x01n\x1a\x01"
                              "a\x32\x01"
                              "a\x38\x01",
                              11));

  // Defaults are not sent.
  ::runner::v1::FetchTaskRequest fetch;
  ASSERT_TRUE(fetch.SerializeToString(&wire));
  // A message with every field at its default encodes to nothing.
  EXPECT_EQ(wire, "");
  fetch.set_tasks_version(300);
  ASSERT_TRUE(fetch.SerializeToString(&wire));
  // 300 needs a two-byte varint: 0xac is 44 (300 mod 128) with the continuation bit, 0x02 is 300 /
  // 128; 0x08 marks field 1 as varint.
  EXPECT_EQ(wire, "\x08\xac\x02");

  // No task, but a tasks version.
  ::runner::v1::FetchTaskResponse none;
  // Field 2 as varint 7; task() on the absent field gives a default instance, whose id is 0.
  ASSERT_TRUE(none.ParseFromString("\x10\x07"));
  EXPECT_FALSE(none.has_task());
  EXPECT_EQ(none.tasks_version(), 7);
  EXPECT_EQ(none.task().id(), 0);

  // A map entry: key as field 1, value as field 2.
  ::runner::v1::UpdateTaskRequest upd;
  (*upd.mutable_outputs())["a"] = "b";
  ASSERT_TRUE(upd.SerializeToString(&wire));
  // 0x12 0x06 wraps the entry as field 2 of the request, six bytes long.
  EXPECT_EQ(wire, std::string("\x12\x06\x0a\x01"
                              "a\x12\x01"
                              "b",
                              8));

  // The payload has explicit presence; absent and empty read alike.
  ::runner::v1::Task task;
  ASSERT_TRUE(task.SerializeToString(&wire));
  EXPECT_EQ(wire, "");
  task.set_workflow_payload("");
  ASSERT_TRUE(task.SerializeToString(&wire));
  // Once set, even an empty payload is sent: field 2 with length 0.
  EXPECT_EQ(wire, std::string("\x12\x00", 2));
  ::runner::v1::Task absent;
  EXPECT_EQ(absent.workflow_payload(), task.workflow_payload());

  // Unknown fields are skipped; a broken message does not decode.
  ::ping::v1::PingRequest ping;
  // 0x48 0x05 is field 9 as varint 5, which the message does not define, so parsing skips it and
  // data still reads "hi".
  ASSERT_TRUE(ping.ParseFromString(std::string("\x0a\x02hi\x48\x05", 6)));
  EXPECT_EQ(ping.data(), "hi");
  // The length prefix claims 5 bytes but only 2 follow, so parsing fails.
  EXPECT_FALSE(ping.ParseFromString("\x0a\x05hi"));
}

TEST(Messages, EnumerationNames) {
  EXPECT_EQ(::runner::v1::ToString(::runner::v1::RESULT_UNSPECIFIED), "RESULT_UNSPECIFIED");
  EXPECT_EQ(::runner::v1::ToString(::runner::v1::RESULT_CANCELLED), "RESULT_CANCELLED");
  // 7 has no name in Result, so its digits are printed.
  EXPECT_EQ(::runner::v1::ToString(static_cast<::runner::v1::Result>(7)), "7");
  EXPECT_EQ(::runner::v1::ToString(::runner::v1::RUNNER_STATUS_OFFLINE), "RUNNER_STATUS_OFFLINE");
  EXPECT_EQ(::runner::v1::ToString(static_cast<::runner::v1::RunnerStatus>(-1)), "-1");

  // A result number the runner does not know survives decoding.
  ::runner::v1::TaskNeed need;
  // Field 2 as varint 7: result keeps the number 7 rather than falling back to the default.
  ASSERT_TRUE(need.ParseFromString("\x10\x07"));
  EXPECT_EQ(::runner::v1::ToString(need.result()), "7");
}

TEST(Messages, ServicesDescribeTheirMethods) {
  // Keep the service descriptors linked in.
  const void* volatile keep[] = {&descriptor_table_runner_2fv1_2fservices_2eproto,
                                 &descriptor_table_ping_2fv1_2fservices_2eproto};
  // Reading both addresses through the volatile array keeps references to the two descriptor
  // tables, so the service descriptors are linked in and registered in the generated pool.
  ASSERT_NE(keep[0], keep[1]);
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* runnerService = pool->FindServiceByName("runner.v1.RunnerService");
  ASSERT_NE(runnerService, nullptr);
  std::vector<std::string> methods;
  for (int i = 0; i < runnerService->method_count(); ++i) {
    const auto* m = runnerService->method(i);
    // Method name, input type and output type go into one string, so a single comparison checks
    // all three.
    methods.push_back(m->name() + "(" + m->input_type()->name() + ")" + m->output_type()->name());
    // Every method must be unary, neither client- nor server-streaming.
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
  }
  // method(i) follows the service's declaration order, so this comparison also fixes that order.
  EXPECT_EQ(methods,
            (std::vector<std::string>{
                "Register(RegisterRequest)RegisterResponse", "Declare(DeclareRequest)DeclareResponse",
                "FetchTask(FetchTaskRequest)FetchTaskResponse", "UpdateTask(UpdateTaskRequest)UpdateTaskResponse",
                "UpdateLog(UpdateLogRequest)UpdateLogResponse"}));
  const auto* pingService = pool->FindServiceByName("ping.v1.PingService");
  ASSERT_NE(pingService, nullptr);
  ASSERT_EQ(pingService->method_count(), 1);
  EXPECT_EQ(pingService->method(0)->full_name(), "ping.v1.PingService.Ping");
}

}  // namespace
