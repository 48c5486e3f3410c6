#include "pkg/client/db/async_conn.h"

#include <malloc.h>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "pkg/client/db/async_internal.h"
#include "platform/net/tcp_keepalive.h"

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

void AsyncConnectionBase::Want(const Waiters& waiters) {
  for (Job& job : queue_) {
    job.followed = true;
    job.wanted = waiters.anyone;
    job.until = waiters.anyone ? waiters.until : std::nullopt;
  }
  // The running statement's next check moves with its callers (not while a
  // check is under way: its outcome arms the next).
  if (statementBound_ && !checking_ && busy_) armCheck();
}

void AsyncConnectionBase::startNext() {
  if (busy_ || queue_.empty()) return;
  busy_ = true;
  Job& job = queue_.front();
  if (!job.started) {
    job.started = Clock::now();
    if (!job.followed && job.timeoutMs > 0) {
      job.until = *job.started + std::chrono::milliseconds(std::min<long long>(job.timeoutMs, 24LL * 3600 * 1000));
    }
  }
  if (!isOpen()) {
    boundConnect();
    return open();
  }
  boundStatement();
  run(job);
}

void AsyncConnectionBase::opened() {
  boundStatement();
  run(queue_.front());
}

void AsyncConnectionBase::boundConnect() {
  const long id = ++bounds_;
  statementBound_ = false;
  const std::chrono::milliseconds limit = target_.bounds.connect;
  bound_.expires_after(limit);
  bound_.async_wait([this, alive = std::weak_ptr<bool>(alive_), id, limit](const boost::system::error_code& ec) {
    auto a = alive.lock();
    if (ec || !a || !*a || id != bounds_ || !busy_) return;
    failFront(Error(fmt::format("failed to connect {}: no answer in {}ms", kindName(), limit.count()),
                    ErrorKind::kConnect),
              true);
  });
}

void AsyncConnectionBase::boundStatement() {
  lastSign_ = Clock::now();
  armCheck();
}

// A statement the server bounds itself gets that long and the grace; past
// the silence bound without an answer, any statement is checked.
void AsyncConnectionBase::armCheck() {
  const Job& job = queue_.front();
  const auto grace = target_.bounds.readGrace;
  std::chrono::milliseconds limit = target_.bounds.read;
  if (job.wanted && job.until) {
    // Compared before adding: a deadline may lie near the end of the clock.
    const auto left = *job.until - lastSign_;
    if (left < limit - grace) {
      const auto byDeadline = std::chrono::ceil<std::chrono::milliseconds>(left + grace);
      if (byDeadline.count() > 0) limit = byDeadline;
    }
  }
  const long id = ++bounds_;
  statementBound_ = true;
  bound_.expires_at(lastSign_ + limit);
  bound_.async_wait([this, alive = std::weak_ptr<bool>(alive_), id, limit](const boost::system::error_code& ec) {
    auto a = alive.lock();
    if (ec || !a || !*a || id != bounds_ || !busy_) return;
    check(limit);
  });
}

void AsyncConnectionBase::check(std::chrono::milliseconds limit) {
  std::string sql = target_.bounds.checkSilence ? probeSql() : std::string();
  if (sql.empty()) return silent(limit);
  ask(std::move(sql), limit, false);
}

// What the checking session says decides: running, the statement is waited
// for further; not running (idle, not found), its connection is silent. A
// kept checking session that gives no answer itself is replaced, and asked
// once more: when that one cannot connect either, the server is silent on
// both. Without an answer otherwise (no session to be had: refused, full,
// a silent listener; a failed check statement) the statement is alive as far
// as anyone knows, and waited for: whether a second connection can be made
// says nothing about the one it runs on, and a dead peer ends that one
// through keepalive and the user timeout.
void AsyncConnectionBase::ask(std::string sql, std::chrono::milliseconds limit, bool again) {
  if (!checker_) {
    // A connection of its own, bounded by the connect bound, itself neither
    // checked nor tried twice, and out of the statement log.
    AsyncTarget t = target_;
    t.bounds.checkSilence = false;
    t.bounds.read = t.bounds.connect;
    t.log.Level = StatementLogLevel::kSilent;
    checker_ = AsyncConnection::Make(loop_, std::move(t));
  }
  checking_ = true;
  const long id = bounds_;
  checker_->Query(sql, 0, [this, alive = std::weak_ptr<bool>(alive_), id, limit, sql, again](Result<Rows> answer) {
    enum class Says { kRunning, kNotRunning, kSilent, kNoSession, kUnknown };
    Says says = Says::kUnknown;
    if (!answer.error) {
      says = probeSaysRunning(answer.value) ? Says::kRunning : Says::kNotRunning;
    } else if (answer.error.Is(ErrorKind::kSilent)) {
      says = Says::kSilent;
    } else if (answer.error.Is(ErrorKind::kConnect)) {
      says = Says::kNoSession;
    }
    // Out of the check's own call, which may then be ended.
    boost::asio::post(loop_, [this, alive, id, limit, sql, again, says] {
      auto a = alive.lock();
      if (!a || !*a || id != bounds_ || !busy_) return;  // answered meanwhile
      checking_ = false;
      switch (says) {
        case Says::kNotRunning: return silent(limit);
        case Says::kSilent:
          checker_.reset();
          if (!again) return ask(sql, limit, true);
          return silent(limit);
        case Says::kNoSession:
          if (again) return silent(limit);
          break;
        case Says::kRunning:
        case Says::kUnknown: break;
      }
      // A slow server, or one not known to be silent: waited for further.
      lastSign_ = Clock::now();
      armCheck();
    });
  });
}

void AsyncConnectionBase::silent(std::chrono::milliseconds limit) {
  // A new connection may answer; not for a statement nobody waits for, so
  // that the next one begins at once.
  Job& job = queue_.front();
  if (!job.wanted || !target_.bounds.checkSilence) job.retried = true;
  failFront(Error(fmt::format("{}: no answer from the database in {}ms", kindName(), limit.count()), ErrorKind::kSilent),
            true);
}

void AsyncConnectionBase::unbound() {
  ++bounds_;
  statementBound_ = false;
  bound_.cancel();
  // A check under way is dropped with its session: the next one opens another.
  if (checking_) checker_.reset();
  checking_ = false;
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
  const AsyncBounds& b = target_.bounds;
  // Best effort: a socket that refuses an option still works, only less guarded.
  (void)net::SetTcpKeepalive(fd, {b.keepIdle, b.keepInterval, b.keepCount, b.userTimeout});
}

std::string AsyncConnectionBase::mask(std::string text) const {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (const auto& s : target_.secrets) text = MaskSecret(std::move(text), s);
  return text;
}

}  // namespace oskel::client::db
