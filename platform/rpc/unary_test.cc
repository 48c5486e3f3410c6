// Result and CallUnary: a call's result holds the response or the error, never both.

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <memory>

#include "platform/rpc/unary.h"

namespace {

using google::protobuf::StringValue;

// The first callback fills the message before returning ABORTED, so a response already exists when
// the call fails; the result must still expose null and keep the error text. The second callback
// checks that an OK status keeps the message.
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
  // ASSERT stops the test here, because the next line dereferences a pointer that is null in a
  // failed result.
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.response()->value(), "y");
}

TEST(Result, HoldsExactlyOneOfResponseAndError) {
  using R = oskel::rpc::Result<StringValue>;
  auto value = std::make_unique<StringValue>();
  value->set_value("n1");
  R ok = R::Ok(std::move(value));
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(ok.status().ok());
  EXPECT_EQ(ok->value(), "n1");

  R failed = R::Err(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late"));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.response(), nullptr);
  EXPECT_EQ(failed.status().error_message(), "late");

  // An OK status without a response is not a success.
  R odd = R::Err(grpc::Status::OK);
  EXPECT_FALSE(odd.ok());
  // The OK code is replaced, so a caller looking only at the status also sees a failure.
  EXPECT_EQ(odd.status().error_code(), grpc::StatusCode::UNKNOWN);
}

}  // namespace
