#include "pkg/client/db/async_conn.h"

#include <boost/asio/post.hpp>

#include "pkg/client/db/async_internal.h"

namespace oskel::client::db {

std::unique_ptr<AsyncConnection> AsyncConnection::Make(boost::asio::io_context& loop, AsyncTarget target) {
  if (target.kind == Kind::kPostgres) return MakePgConnection(loop, std::move(target));
  return MakeMySQLConnection(loop, std::move(target));
}

AsyncConnectionBase::AsyncConnectionBase(boost::asio::io_context& loop, AsyncTarget target)
    : loop_(loop), target_(std::move(target)) {}

AsyncConnectionBase::~AsyncConnectionBase() { *alive_ = false; }

void AsyncConnectionBase::Query(std::string sql, long long timeoutMs, Done done) {
  queue_.push_back(Job{std::move(sql), timeoutMs, std::move(done)});
  boost::asio::post(loop_, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (auto a = alive.lock(); a && *a) startNext();
  });
}

void AsyncConnectionBase::startNext() {
  if (busy_ || queue_.empty()) return;
  busy_ = true;
  if (!isOpen()) return open();
  run(queue_.front());
}

void AsyncConnectionBase::opened() { run(queue_.front()); }

void AsyncConnectionBase::succeed(Rows rows) {
  busy_ = false;
  Job job = std::move(queue_.front());
  queue_.pop_front();
  job.done({std::move(rows), Error()});
  startNext();
}

void AsyncConnectionBase::failFront(Error err, bool broken) {
  if (broken) close();
  busy_ = false;
  if (broken && !queue_.front().retried && err.Kind() != ErrorKind::kConnect) {
    queue_.front().retried = true;
    startNext();
    return;
  }
  Job job = std::move(queue_.front());
  queue_.pop_front();
  job.done({Rows{}, std::move(err)});
  startNext();
}

bool AsyncConnectionBase::runAgain() {
  if (queue_.front().retried) return false;
  queue_.front().retried = true;
  busy_ = false;
  startNext();
  return true;
}

void AsyncConnectionBase::close() {
  ++generation_;
  if (socket_) {
    boost::system::error_code ec;
    socket_->cancel(ec);
    socket_->release();  // the library owns the descriptor and closes it
    socket_.reset();
  }
  socketFd_ = -1;
  closeSession();
}

bool AsyncConnectionBase::watchSocket(int fd) {
  if (fd < 0) return false;
  if (fd != socketFd_ || !socket_) {
    if (socket_) {
      boost::system::error_code ec;
      socket_->cancel(ec);
      socket_->release();
    }
    socket_ = std::make_unique<boost::asio::posix::stream_descriptor>(loop_, fd);
    socketFd_ = fd;
  }
  return true;
}

std::string AsyncConnectionBase::mask(std::string text) const {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (const auto& s : target_.secrets) text = MaskSecret(std::move(text), s);
  return text;
}

}  // namespace oskel::client::db
