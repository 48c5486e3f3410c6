#pragma once
// The whole server on a scratch database, started by a test: the fixture of
// the server's tests and of its bounds' tests.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <soci/soci.h>

#include <exception>
#include <future>
#include <memory>
#include <string>

#include "pkg/client/db/connect.h"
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

// Sessions of the test's database waiting for a table lock (-1: unknown).
inline long long SessionsWaitingOnALock(bool pg) {
  const std::string sql =
      pg ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'"
         : "SELECT COUNT(*) FROM information_schema.processlist WHERE db = DATABASE() AND state LIKE 'Waiting for table%'";
  long long n = -1;
  auto err = client::db::GlobalDB()->Run(client::db::Context::Background(), sql, [&](soci::session& s, long long&) {
    s << sql, soci::into(n);
    return client::db::Error();
  });
  return err ? -1 : n;
}

// Holds alert_summaries locked on a pooled session of its own until it goes:
// every read of the table waits.
class AlertTableLock {
 public:
  explicit AlertTableLock(bool postgres)
      : postgres_(postgres), lease_(client::db::GlobalDB()->Acquire(client::db::Context::Background())) {
    if (lease_.error) return;
    soci::session& s = lease_.value.Session();
    if (postgres_) {
      s << "BEGIN";
      s << "LOCK TABLE alert_summaries IN ACCESS EXCLUSIVE MODE";
    } else {
      s << "LOCK TABLES alert_summaries WRITE";
    }
  }
  ~AlertTableLock() {
    if (lease_.error) return;
    try {
      soci::session& s = lease_.value.Session();
      s << (postgres_ ? "ROLLBACK" : "UNLOCK TABLES");
    } catch (const std::exception&) {
      // A session that failed holds no lock once it is discarded.
    }
    lease_.value.Discard();
  }
  AlertTableLock(const AlertTableLock&) = delete;
  AlertTableLock& operator=(const AlertTableLock&) = delete;

  // Why the table could not be locked; empty when it is.
  std::string Error() const { return lease_.error ? lease_.error.Text() : ""; }

 private:
  const bool postgres_;
  decltype(client::db::GlobalDB()->Acquire(client::db::Context::Background())) lease_;
};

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
