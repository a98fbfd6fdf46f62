// The baseline client on Boost.Beast.
#include "bench/raw_client.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

namespace ormix::bench {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Makes an awaited operation return its error code in a tuple instead of throwing, so that send()
// can turn it into answer.error.
constexpr auto use_result = net::as_tuple(net::use_awaitable);

}  // namespace

RawConnection::RawConnection(net::any_io_executor executor, std::string host, std::uint16_t port)
    : host_(std::move(host)),
      port_(port),
      host_header_(fmt::format("{}:{}", host_, port)),
      stream_(std::move(executor)) {}

net::awaitable<RawAnswer> RawConnection::send(bool post, std::string target,
                                              std::string_view content_type, std::string body) {
  RawAnswer answer;

  // Connect, unless the last request left the connection open
  if (!connected_) {
    boost::system::error_code ec;
    auto address = net::ip::make_address(host_, ec);
    if (ec) {
      answer.error = fmt::format("bad address {}: {}", host_, ec.message());
      co_return answer;
    }
    // A failed request only clears connected_, so the old socket is closed here. Bytes left in
    // buffer_ from it would otherwise be parsed as the start of the next answer.
    stream_.close();
    buffer_.clear();
    auto [connect_ec] = co_await stream_.async_connect(tcp::endpoint(address, port_), use_result);
    if (connect_ec) {
      answer.error = fmt::format("connect: {}", connect_ec.message());
      co_return answer;
    }
    // Small requests leave at once instead of waiting for earlier data to be acknowledged. A
    // failure here is ignored.
    stream_.socket().set_option(tcp::no_delay(true), ec);
    connected_ = true;
    ++connects_;
  }

  // Send the request
  http::request<http::string_body> request{post ? http::verb::post : http::verb::get,
                                           std::move(target), 11};
  request.set(http::field::host, host_header_);
  request.set(http::field::connection, "keep-alive");
  if (!content_type.empty()) request.set(http::field::content_type, content_type);
  request.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  request.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(stream_, request, use_result);
  if (write_ec) {
    connected_ = false;
    answer.error = fmt::format("send: {}", write_ec.message());
    co_return answer;
  }

  // Read the whole answer
  http::response_parser<http::string_body> parser;
  // Raises the parser's default limit to 1 GiB; a longer body ends the read with an error.
  parser.body_limit(std::uint64_t{1} << 30);
  auto [read_ec, read] = co_await http::async_read(stream_, buffer_, parser, use_result);
  if (read_ec) {
    connected_ = false;
    answer.error = fmt::format("receive: {}", read_ec.message());
    co_return answer;
  }
  // The server will close this connection, so the next send() has to open another. The answer
  // itself is whole and still counts.
  if (!parser.keep_alive()) connected_ = false;
  answer.status = parser.get().result_int();
  answer.body = std::move(parser.get().body());
  co_return answer;
}

}  // namespace ormix::bench
