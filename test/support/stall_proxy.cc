/*
 * Relays each accepted client to the target and back, with all socket work on one thread that runs
 * the io_context. The links and the stall flags have no lock: StallOpen, StallAll and Resume post
 * their change to that thread and wait until it has run. A stall shows when a read completes: the
 * pump then keeps that buffer and reads no more, so later bytes queue in the kernel's sockets
 * until Resume.
 */
#include "test/support/stall_proxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <future>
#include <list>
#include <thread>

namespace oskel::testing {

using boost::asio::ip::tcp;

namespace {

struct Link;

// One direction of a link: reads from `from`, writes to `to`; while its link
// is stalled it keeps what it read and stops reading.
struct Pump {
  tcp::socket* from = nullptr;
  tcp::socket* to = nullptr;
  std::array<char, 64 * 1024> buffer{};
  size_t held = 0;  // bytes read and not yet forwarded
  bool parked = false;
};

struct Link : std::enable_shared_from_this<Link> {
  explicit Link(boost::asio::io_context& io) : client(io), upstream(io) {}
  tcp::socket client;
  tcp::socket upstream;
  Pump up, down;
  bool stalled = false;
  bool closed = false;

  void start() {
    up.from = &client, up.to = &upstream;
    down.from = &upstream, down.to = &client;
    read(up);
    read(down);
  }
  void read(Pump& p) {
    p.from->async_read_some(boost::asio::buffer(p.buffer), [self = shared_from_this(), &p](auto ec, size_t n) {
      if (ec) return self->close();
      p.held = n;
      self->forward(p);
    });
  }
  // Looks at the stall before each write, so at most one buffer, 65536 bytes, is held per
  // direction. The next read starts only once the write is done, as both use the same buffer.
  void forward(Pump& p) {
    if (closed) return;
    if (stalled) {
      p.parked = true;
      return;
    }
    boost::asio::async_write(*p.to, boost::asio::buffer(p.buffer.data(), p.held),
                             [self = shared_from_this(), &p](auto ec, size_t) {
                               if (ec) return self->close();
                               p.held = 0;
                               self->read(p);
                             });
  }
  // Clears the flag first, or forward would park the pump again. A pump that is not parked may
  // have a read or write pending, and a second one would share its buffer.
  void resume() {
    stalled = false;
    for (Pump* p : {&up, &down}) {
      if (p->parked) {
        p->parked = false;
        forward(*p);
      }
    }
  }
  // An end or error on one side closes both sockets; there is no half-close. Both pumps may get
  // here, hence the flag.
  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    client.close(ec);
    upstream.close(ec);
  }
};

}  // namespace

struct StallProxy::Impl {
  boost::asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::endpoint target;
  std::list<std::weak_ptr<Link>> links;
  bool stallNew = false;
  std::atomic<int> accepted{0};
  std::thread thread;

  void accept() {
    auto link = std::make_shared<Link>(io);
    acceptor.async_accept(link->client, [this, link](auto ec) {
      if (ec) return;
      ++accepted;
      // Set before the pumps start, so that a new link under StallAll holds back even its first
      // bytes. The target is dialled all the same.
      link->stalled = stallNew;
      link->upstream.async_connect(target, [link](auto e) {
        if (e) return link->close();
        link->start();
      });
      links.remove_if([](const std::weak_ptr<Link>& w) { return w.expired(); });
      links.push_back(link);
      accept();
    });
  }

  // Runs `f` on the proxy's thread and waits for it.
  template <class F>
  void onThread(F f) {
    // Capturing by reference works because the caller waits here. Calling this from the proxy's
    // own thread would wait forever.
    std::promise<void> done;
    boost::asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void each(void (*f)(Link&)) {
    for (auto& w : links) {
      if (auto l = w.lock()) f(*l);
    }
  }
};

StallProxy::StallProxy(const std::string& host, int port) : impl_(std::make_unique<Impl>()) {
  // The host must be a numeric address: make_address resolves no names and throws on one.
  impl_->target = tcp::endpoint(boost::asio::ip::make_address(host), static_cast<unsigned short>(port));
  impl_->acceptor.open(tcp::v4());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  impl_->acceptor.listen();
  // The first accept is queued before the thread starts; without pending work run() would return
  // at once.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

StallProxy::~StallProxy() {
  // Closing the acceptor makes the pending accept fail, which ends the accept loop. The sockets
  // are closed on the thread that uses them, before it is stopped and joined.
  impl_->onThread([this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->each([](Link& l) { l.close(); });
  });
  impl_->io.stop();
  impl_->thread.join();
}

int StallProxy::Port() const { return impl_->acceptor.local_endpoint().port(); }

void StallProxy::StallOpen() {
  impl_->onThread([this] { impl_->each([](Link& l) { l.stalled = true; }); });
}

void StallProxy::StallAll() {
  // Both changes happen in one handler, so no connection can be accepted between them and escape
  // the stall.
  impl_->onThread([this] {
    impl_->stallNew = true;
    impl_->each([](Link& l) { l.stalled = true; });
  });
}

void StallProxy::Resume() {
  impl_->onThread([this] {
    impl_->stallNew = false;
    impl_->each([](Link& l) { l.resume(); });
  });
}

int StallProxy::Accepted() const { return impl_->accepted.load(); }

}  // namespace oskel::testing
