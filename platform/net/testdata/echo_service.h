#pragma once

// The echo service the net tests put behind the splitter: it answers each
// call with the text it was sent.

#include <grpcpp/server_context.h>

#include "platform/net/testdata/echo.grpc.pb.h"

namespace oskel::net::test {

class EchoOnly final : public Echo::Service {
 public:
  grpc::Status Say(grpc::ServerContext*, const EchoRequest* req, EchoReply* reply) override {
    reply->set_text(req->text());
    return grpc::Status::OK;
  }
};

}  // namespace oskel::net::test
