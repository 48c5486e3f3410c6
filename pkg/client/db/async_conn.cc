#include "pkg/client/db/async_conn.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "pkg/client/db/async_internal.h"

namespace oskel::client::db {

using Clock = std::chrono::steady_clock;

std::unique_ptr<AsyncConnection> AsyncConnection::Make(boost::asio::io_context& loop, AsyncTarget target) {
  if (target.kind == Kind::kPostgres) return MakePgConnection(loop, std::move(target));
  return MakeMySQLConnection(loop, std::move(target));
}

AsyncConnectionBase::AsyncConnectionBase(boost::asio::io_context& loop, AsyncTarget target)
    : loop_(loop), target_(std::move(target)), bound_(loop) {}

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
  Job& job = queue_.front();
  if (!job.started) job.started = Clock::now();
  if (!isOpen()) {
    bound(target_.bounds.connect, true);
    return open();
  }
  bound(readBound(job), false);
  run(job);
}

void AsyncConnectionBase::opened() {
  bound(readBound(queue_.front()), false);
  run(queue_.front());
}

// A statement the server bounds itself gets that long and some grace; one
// it does not bound, the read bound.
std::chrono::milliseconds AsyncConnectionBase::readBound(const Job& job) const {
  if (job.timeoutMs <= 0) return target_.bounds.read;
  const long long capped = std::min<long long>(job.timeoutMs, 24LL * 3600 * 1000);
  return std::chrono::milliseconds(capped) + target_.bounds.readGrace;
}

void AsyncConnectionBase::bound(std::chrono::milliseconds limit, bool connecting) {
  const long id = ++bounds_;
  bound_.expires_after(limit);
  bound_.async_wait([this, alive = std::weak_ptr<bool>(alive_), id, limit, connecting](
                        const boost::system::error_code& ec) {
    auto a = alive.lock();
    if (ec || !a || !*a || id != bounds_ || !busy_) return;
    const std::string after = fmt::format("{}ms", limit.count());
    if (connecting) {
      return failFront(Error(fmt::format("failed to connect {}: no answer in {}", kindName(), after),
                             ErrorKind::kConnect),
                       true);
    }
    // The connection went silent: a new one may answer.
    failFront(Error(fmt::format("{}: no answer from the database in {}", kindName(), after)), true);
  });
}

void AsyncConnectionBase::unbound() {
  ++bounds_;
  bound_.cancel();
}

void AsyncConnectionBase::logFront(long long rows, const Error& err) {
  const Job& job = queue_.front();
  LogStatement(target_.log, job.sql, Clock::now() - job.started.value_or(Clock::now()), rows, err);
}

void AsyncConnectionBase::succeed(Rows rows) {
  unbound();
  busy_ = false;
  size_t bytes = 0;
  for (const auto& row : rows) {
    for (const auto& cell : row) bytes += cell ? cell->size() : 0;
  }
  // The statements are lookups: one that finds no row is logged as failed,
  // as the pooled statements log it; its caller still gets the empty answer.
  logFront(static_cast<long long>(rows.size()), rows.empty() ? NotFoundError() : Error());
  Job job = std::move(queue_.front());
  queue_.pop_front();
  job.done({std::move(rows), Error()});
  if (bytes > target_.shrinkAfter) {
    // The library's buffers grew to this answer and stay so until the
    // session ends: end it now (the next statement opens a new one) and
    // give the freed memory back to the system.
    close();
    malloc_trim(0);
  }
  startNext();
}

void AsyncConnectionBase::failFront(Error err, bool broken) {
  unbound();
  if (broken) close();
  busy_ = false;
  if (broken && !queue_.front().retried && err.Kind() != ErrorKind::kConnect) {
    queue_.front().retried = true;
    startNext();
    return;
  }
  logFront(-1, err);
  Job job = std::move(queue_.front());
  queue_.pop_front();
  job.done({Rows{}, std::move(err)});
  startNext();
}

bool AsyncConnectionBase::runAgain() {
  if (queue_.front().retried) return false;
  unbound();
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
    tuneSocket(fd);
  }
  return true;
}

void AsyncConnectionBase::tuneSocket(int fd) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return;  // a Unix socket
  const AsyncBounds& b = target_.bounds;
  const int on = 1;
  const int idle = static_cast<int>(b.keepIdle.count());
  const int interval = static_cast<int>(b.keepInterval.count());
  const int count = b.keepCount;
  const unsigned int user = static_cast<unsigned int>(b.userTimeout.count());
  // Best effort: a socket that refuses an option still works, only less guarded.
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user, sizeof user);
}

std::string AsyncConnectionBase::mask(std::string text) const {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (const auto& s : target_.secrets) text = MaskSecret(std::move(text), s);
  return text;
}

}  // namespace oskel::client::db
