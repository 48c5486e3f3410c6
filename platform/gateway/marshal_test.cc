/*
 * Compares the gateway's JSON output with complete expected strings, first for a request message
 * with nothing set, then for one with chosen values, and last for error bodies. Whole-string
 * comparison fixes member order, number spelling and escaping at once, so a new BindRequest field
 * outside a oneof has to be added to both MarshalJson expectations.
 */
#include "platform/gateway/marshal.h"

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>

#include "gatewaytest/bind.pb.h"
#include "platform/gateway/errors.h"

namespace gw = oskel::gateway;
namespace t = oskel::gatewaytest;

namespace {

// Pins the unset form of each kind of field: the 64-bit zeros are quoted while the others are
// bare, and unset messages, including those with a well-known type, are null instead of a default
// object.
TEST(MarshalJson, EmptyMessageWritesEveryField) {
  t::BindRequest m;
  std::string out;
  ASSERT_TRUE(gw::MarshalJson(m, &out));
  EXPECT_EQ(out,
            R"({"cluster":"","name":"","pageSize":0,"big":"0","small":0,"ratio":0,"f":0,)"
            R"("flag":false,"blob":"","kind":"KIND_UNSPECIFIED","inner":null,"tags":[],)"
            R"("kinds":[],"labels":{},"limit":null,"since":null,"ubig":"0"})");
}

TEST(MarshalJson, ValuesInTheJsonMapping) {
  t::BindRequest m;
  m.set_cluster("a\"b\n\x01\xff");
  m.set_big(-5);
  m.set_ratio(1e-7);
  m.set_f(0.1f);
  m.set_blob("hi");
  // The enum has no name for 7, so the expected output is the bare number.
  m.set_kind(static_cast<t::Kind>(7));
  m.mutable_inner()->set_name("n");
  m.add_kinds(t::pods);
  (*m.mutable_labels())["b"] = 2;
  (*m.mutable_labels())["a"] = 1;
  m.set_b("x");
  // A wrapper type is written as its bare value, so the result is 3 and not an object with a
  // "value" member.
  m.mutable_limit()->set_value(3);
  m.mutable_since()->set_seconds(1704164645);
  // The largest uint64, which a reader using doubles could not hold exactly; hence the quotes in
  // the output.
  m.set_ubig(18446744073709551615ull);
  std::string out;
  ASSERT_TRUE(gw::MarshalJson(m, &out));
  EXPECT_EQ(out,
            R"({"cluster":"a\"b\n\u0001)" "\xEF\xBF\xBD" R"(","name":"","pageSize":0,"big":"-5",)"
            R"("small":0,"ratio":1e-7,"f":0.1,"flag":false,"blob":"aGk=","kind":7,)"
            R"("inner":{"name":"n","count":0},"tags":[],"kinds":["pods"],"labels":{"a":1,"b":2},)"
            R"("b":"x","limit":3,"since":"2024-01-02T03:04:05Z","ubig":"18446744073709551615"})");
}

// Checks the HTTP status chosen for each gRPC code, then the body text without details and with
// them.
TEST(ErrorBody, CodeTableAndBody) {
  struct Case {
    grpc::StatusCode code;
    int http;
  };
  for (const Case& c : std::vector<Case>{{grpc::StatusCode::OK, 200},
                                         {grpc::StatusCode::CANCELLED, 499},
                                         {grpc::StatusCode::UNKNOWN, 500},
                                         {grpc::StatusCode::INVALID_ARGUMENT, 400},
                                         {grpc::StatusCode::DEADLINE_EXCEEDED, 504},
                                         {grpc::StatusCode::NOT_FOUND, 404},
                                         {grpc::StatusCode::ALREADY_EXISTS, 409},
                                         {grpc::StatusCode::PERMISSION_DENIED, 403},
                                         {grpc::StatusCode::UNAUTHENTICATED, 401},
                                         {grpc::StatusCode::RESOURCE_EXHAUSTED, 429},
                                         {grpc::StatusCode::FAILED_PRECONDITION, 400},
                                         {grpc::StatusCode::ABORTED, 409},
                                         {grpc::StatusCode::OUT_OF_RANGE, 400},
                                         {grpc::StatusCode::UNIMPLEMENTED, 501},
                                         {grpc::StatusCode::INTERNAL, 500},
                                         {grpc::StatusCode::UNAVAILABLE, 503},
                                         {grpc::StatusCode::DATA_LOSS, 500},
                                         {static_cast<grpc::StatusCode>(42), 500}}) {
    // The last row casts 42, which is no gRPC code, to show that unknown codes fall back to 500.
    // The streamed number names the failing row.
    EXPECT_EQ(gw::HttpStatusFromCode(c.code), c.http) << static_cast<int>(c.code);
  }
  EXPECT_EQ(gw::ErrorBody(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "method not allowed")),
            R"({"code":7,"message":"method not allowed","details":[]})");

  // Rich details: a known type is written, an unknown one left out.
  google::protobuf::Any known, unknown;
  t::Inner inner;
  inner.set_name("d");
  known.PackFrom(inner);
  unknown.set_type_url("type.googleapis.com/no.such.Type");
  unknown.set_value("\x08\x01");
  std::string details;
  for (const auto* any : {&known, &unknown}) {
    std::string bytes = any->SerializeAsString();
    // Encodes a google.rpc.Status by hand with only its details set: field 3, wire type 2, gives
    // the tag byte 26. The code and message expected below therefore come from the grpc::Status
    // itself.
    details.push_back(static_cast<char>((3 << 3) | 2));
    // A single length byte is a valid varint only up to 127. Both packed messages stay below that;
    // a longer one would need a multi-byte length.
    details.push_back(static_cast<char>(bytes.size()));
    details += bytes;
  }
  EXPECT_EQ(gw::ErrorBody(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone", details)),
            R"({"code":5,"message":"gone","details":[{"@type":"type.googleapis.com/oskel.gatewaytest.Inner","name":"d","count":0}]})");
}

}  // namespace
