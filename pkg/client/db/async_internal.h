#pragma once
// What the two kinds of AsyncConnection share: the queue of statements, one
// running at a time in the order asked; the retry of a statement that found
// its connection broken; the bounds on a connect and on a statement in
// flight, and the check of a silent one from a second connection; keepalive
// and user timeout on the socket; the statement log; the
// masking of secrets in messages; and the Asio watch on the client
// library's socket, whose waits end with the connection they were made for.
//
// A kind implements four steps, each of which ends, now or later on the
// loop, in exactly one of opened(), succeed() or failFront():
//   isOpen()        whether a session is there to run statements on
//   open()          connects (then opened(), or failFront with kConnect)
//   run(job)        runs the statement in front of the queue
//   closeSession()  frees the library's connection and its statements
// and two that check a statement past its silence bound:
//   probeSql()          asks the server whether this session runs a statement
//   probeSaysRunning()  reads its answer

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "pkg/client/db/async_conn.h"

namespace oskel::client::db {

class AsyncConnectionBase : public AsyncConnection {
 public:
  void Query(std::string sql, long long timeoutMs, Done done) final;
  void Want(const Waiters& waiters) final;
  size_t Pending() const final { return queue_.size(); }

 protected:
  struct Job {
    std::string sql;
    long long timeoutMs;  // as asked; each kind clamps it to what its server accepts
    Done done;
    bool retried = false;
    std::optional<std::chrono::steady_clock::time_point> started{};  // for the statement log
    // Who waits for it: as Want last said, else its caller for `timeoutMs`
    // from its start.
    bool followed = false;
    bool wanted = true;
    std::optional<std::chrono::steady_clock::time_point> until{};
  };

  AsyncConnectionBase(boost::asio::io_context& loop, AsyncTarget target);
  // A kind's destructor calls close() first: its session goes before it does.
  ~AsyncConnectionBase() override;

  virtual bool isOpen() const = 0;
  virtual void open() = 0;
  virtual void run(const Job& job) = 0;
  virtual void closeSession() = 0;
  // The statement, run on another connection, that finds this session on the
  // server and shows whether it is running a statement; empty when there is
  // nothing to ask for.
  virtual std::string probeSql() const = 0;
  virtual bool probeSaysRunning(const Rows& rows) const = 0;

  // The connection is ready: the statement in front runs.
  void opened();
  // The statement in front is answered with `rows`.
  void succeed(Rows rows);
  // Fails the statement in front with `err` and goes on with the others. A
  // statement that found its connection broken (the server restarted, say)
  // runs once more on a new one, unless the connect itself failed: the
  // reads change nothing.
  void failFront(Error err, bool broken);
  // Runs the statement in front once more on this connection (after it was
  // prepared again); false when it already ran twice.
  bool runAgain();
  // Ends the session: the socket's waits are dropped, the session freed.
  void close();

  const Job& front() const { return queue_.front(); }

  // Keeps the Asio descriptor on the library's socket `fd`, which may change
  // while connecting; false for no socket.
  bool watchSocket(int fd);
  boost::asio::posix::stream_descriptor& socket() { return *socket_; }

  // A socket or timer handler that does nothing once the connection it was
  // made for is closed or gone.
  template <class F>
  auto onReady(F f) {
    return [alive = std::weak_ptr<bool>(alive_), gen = generation_, this, f = std::move(f)](
               const boost::system::error_code& ec) mutable {
      if (ec == boost::asio::error::operation_aborted) return;
      auto a = alive.lock();
      if (!a || !*a || gen != generation_) return;
      f();
    };
  }

  // The kind's name in messages: "pg" or "mysql".
  const char* kindName() const { return target_.kind == Kind::kPostgres ? "pg" : "mysql"; }

  // `text` with every secret of the connection masked and trailing line
  // ends dropped.
  std::string mask(std::string text) const;

  boost::asio::io_context& loop_;
  AsyncTarget target_;

 private:
  void startNext();
  // Gives the connect of the statement in front the connect bound.
  void boundConnect();
  // The statement in front starts on an open session: it is bound from now.
  void boundStatement();
  // Arms the next check of the statement in front: a silence bound after the
  // last sign of life, or its callers' deadline and the grace when sooner.
  void armCheck();
  // The statement passed `limit` without an answer: its session is looked
  // for from the checking session.
  void check(std::chrono::milliseconds limit);
  // Asks the checking session (opened first when there is none) about the
  // statement in front; `again` after the one kept went silent.
  void ask(std::string sql, std::chrono::milliseconds limit, bool again);
  // The connection went silent: the statement fails, or runs once more on a
  // new connection while somebody waits for it.
  void silent(std::chrono::milliseconds limit);
  void unbound();
  void logFront(long long rows, const Error& err);
  // Keepalive and user timeout on a TCP socket.
  void tuneSocket(int fd) const;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<boost::asio::posix::stream_descriptor> socket_;
  int socketFd_ = -1;
  long generation_ = 0;  // changes on every close: waits of an older session are stale
  bool busy_ = false;    // connecting, or running the statement in front
  boost::asio::steady_timer bound_;
  long bounds_ = 0;  // changes with every bound: an older one's expiry is stale
  bool statementBound_ = false;  // the bound is the running statement's
  std::chrono::steady_clock::time_point lastSign_{};  // its start or the last check that found it running
  // The checking session: opened at the first check and kept, so that a
  // later check needs no new connection (the server may take none then).
  std::unique_ptr<AsyncConnection> checker_;
  bool checking_ = false;  // a check of the statement in front is under way
  std::deque<Job> queue_;
};

std::unique_ptr<AsyncConnection> MakePgConnection(boost::asio::io_context& loop, AsyncTarget target);
std::unique_ptr<AsyncConnection> MakeMySQLConnection(boost::asio::io_context& loop, AsyncTarget target);

}  // namespace oskel::client::db
