/*
 * Ends TLS on a loopback port, demands a client certificate, and relays the decrypted bytes to a
 * plain TCP port. The constructor prepares the context and the acceptor, then starts one thread
 * that runs every coroutine. accept_all spawns a serve for each connection, and serve relays with
 * two pumps, one for each direction. The sockets need no lock, as one thread handles them; the
 * counters are atomic because callers read them from other threads.
 */
#include "testing/tls_proxy.h"

#include <array>
#include <atomic>
#include <exception>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ormix::testing {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

struct ClientCertProxy::Impl {
  // Declared before the acceptor, which is built on it and must be destroyed first.
  net::io_context io;
  ssl::context context{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t upstream_port = 0;
  std::atomic<std::size_t> refused{0};
  std::atomic<std::size_t> passed{0};
  std::thread thread;
};

namespace {

// Makes each operation return its error code as a value instead of throwing it.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The two ends of one connection passed on.
struct Link {
  Link(tcp::socket client, ssl::context& context, net::io_context& io)
      : tls(std::move(client), context), upstream(io) {}
  // Called by both pumps, so it may run twice; the error_code overloads keep a second close from
  // throwing. Closing also cancels the other pump's pending operation.
  void close() {
    boost::system::error_code ec;
    tls.lowest_layer().close(ec);
    upstream.close(ec);
  }
  ssl::stream<tcp::socket> tls;
  tcp::socket upstream;
};

// Copies what `from` reads to `to` until either fails, then closes both ends.
template <class From, class To>
net::awaitable<void> pump(std::shared_ptr<Link> link, From& from, To& to) {
  // `from` and `to` are members of `*link`, so the shared pointer held by this coroutine keeps
  // them alive.
  std::array<char, 16384> buffer;
  while (true) {
    auto [ec, n] = co_await from.async_read_some(net::buffer(buffer), kTuple);
    // Bytes that arrive together with an error are passed on before the loop ends.
    if (n > 0) {
      auto [write_ec, written] =
          co_await net::async_write(to, net::buffer(buffer.data(), n), kTuple);
      if (write_ec) break;
    }
    if (ec) break;
  }
  link->close();
}

net::awaitable<void> serve(ClientCertProxy::Impl* impl, tcp::socket client) {
  auto link = std::make_shared<Link>(std::move(client), impl->context, impl->io);
  auto [ec] = co_await link->tls.async_handshake(ssl::stream_base::server, kTuple);
  // Any handshake error counts as refused, not just a missing certificate.
  if (ec) {
    ++impl->refused;
    link->close();
    co_return;
  }
  auto [connect_ec] = co_await link->upstream.async_connect(
      tcp::endpoint(net::ip::address_v4::loopback(), impl->upstream_port), kTuple);
  // A failed upstream connection counts neither as refused nor as passed.
  if (connect_ec) {
    link->close();
    co_return;
  }
  ++impl->passed;
  net::co_spawn(impl->io, pump(link, link->upstream, link->tls), net::detached);
  co_await pump(link, link->tls, link->upstream);
}

net::awaitable<void> accept_all(ClientCertProxy::Impl* impl) {
  while (true) {
    auto [ec, client] = co_await impl->acceptor.async_accept(kTuple);
    if (ec) co_return;
    net::co_spawn(impl->io, serve(impl, std::move(client)), net::detached);
  }
}

}  // namespace

ClientCertProxy::ClientCertProxy(const std::string& certificate, const std::string& key,
                                 const std::string& client_ca, std::uint16_t upstream_port)
    : impl_(std::make_shared<Impl>()) {
  impl_->upstream_port = upstream_port;
  try {
    impl_->context.use_certificate_chain_file(certificate);
    impl_->context.use_private_key_file(key, ssl::context::pem);
    impl_->context.load_verify_file(client_ca);
    // With verify_peer alone, a client that sends no certificate would be let in.
    impl_->context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // Port 0 lets the system pick a free port, which is read back once bound.
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    // No thread is started in this case, and `port_` stays 0.
    error_ = e.what();
    return;
  }
  // Must come before run(), which returns at once when there is no work.
  net::co_spawn(impl_->io, accept_all(impl_.get()), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ClientCertProxy::~ClientCertProxy() {
  // Makes run() return even with connections open. The join must finish before `impl_` is
  // released, as the thread uses a raw pointer to it.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::size_t ClientCertProxy::refused() const { return impl_->refused; }
std::size_t ClientCertProxy::passed() const { return impl_->passed; }

}  // namespace ormix::testing
