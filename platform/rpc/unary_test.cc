// CallUnary: a call's result holds the response or the error, never both.

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "platform/rpc/unary.h"

namespace {

using google::protobuf::StringValue;

TEST(CallUnary, AFailedCallDropsWhateverTheResponseHeld) {
  auto filled = oskel::rpc::CallUnary<StringValue>([](StringValue* out) {
    out->set_value("x");
    return grpc::Status(grpc::StatusCode::ABORTED, "late");
  });
  EXPECT_FALSE(filled.ok());
  EXPECT_EQ(filled.response(), nullptr);
  EXPECT_EQ(filled.status().error_message(), "late");
  auto ok = oskel::rpc::CallUnary<StringValue>([](StringValue* out) {
    out->set_value("y");
    return grpc::Status::OK;
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.response()->value(), "y");
}

}  // namespace
