#pragma once
// The whole server on a scratch database, started by a test: the fixture of
// the server's tests and of its bounds' tests.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <memory>
#include <string>

#include "pkg/config/options.h"
#include "pkg/server/server.h"
#include "test/fakes/sibling/pravix_server_fake.h"
#include "test/support/databases.h"
#include "test/support/eventually.h"
#include "test/support/free_port.h"
#include "test/support/http_get.h"

namespace oskel::server {
namespace {

// Sends a GET on a connection of its own and leaves the answer to be read.
inline boost::asio::ip::tcp::socket StartGet(boost::asio::io_context& io, int port, const std::string& target) {
  boost::asio::ip::tcp::socket s(io);
  s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(req));
  return s;
}

inline std::string ReadAll(boost::asio::ip::tcp::socket& s) {
  std::string all;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    all.append(buf, n);
    if (ec) break;
  }
  return all;
}

class ServerTest : public oskel::testing::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto db = scratch_->Options();
    fake_.Start();
    port_ = reserved_.Port();
    opt_.InsecurePort = port_;
    opt_.DB = {db.Type, db.Host, db.Port, db.User, db.DSN, db.Password, db.Database, std::nullopt};
    opt_.FixturePath = ".";
    opt_.SkipAuth = true;
    opt_.Threshold = {0.7f, 0.7f, 0.5f};
    opt_.ExternalSource.PravixServer = fake_.Address();
  }
  void StartServer() {
    server_ = std::make_unique<oskelServer>(opt_);
    done_ = std::async(std::launch::async, [this] { return server_->Server(); });
    // Serving once the version route answers.
    bool ended = false;
    const bool serving = oskel::testing::Eventually([&] {
      if (done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return ended = true;
      try {
        return oskel::testing::HttpGet(port_, "/apis/oskel.io/v1alpha1/version").status == 200;
      } catch (const std::exception&) {
        return false;  // not listening yet
      }
    });
    if (ended) {
      auto r = done_.get();
      server_.reset();
      FAIL() << "server ended: " << (r.ok() ? "" : r.error());
    }
    if (!serving) FAIL() << "server did not start";
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      done_.wait();
    }
    DatabaseTest::TearDown();
  }

  oskel::fakes::PravixServerFake fake_;
  config::OskelServerOption opt_;
  oskel::testing::FreePort reserved_;  // held until the server has bound it
  int port_ = 0;
  std::unique_ptr<oskelServer> server_;
  std::future<config::Result<void>> done_;
};

}  // namespace
}  // namespace oskel::server
