// ormix-long-line-memory: the memory that a chunked read answer takes when one very long line
// comes before many short ones. A child process serves the answer over loopback (so its
// buffers are not counted); this process reads it with InfluxDbClient::stream_query, decoding
// every line whole as the storage's reads do, and prints its VmPeak and VmHWM after the long
// line and at the end.
//
//   ormix-long-line-memory [LONG_MIB [SHORT_LINES]]   (default 300 MiB and 2000 short lines)
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "influx/client.h"
#include "influx/decode.h"

namespace {

namespace net = boost::asio;
using namespace ormix;

struct Row {
  std::string time;
  std::uint64_t v = 0;
  static constexpr auto columns =
      std::tuple{influx::column("time", &Row::time), influx::column("v", &Row::v)};
};

// "VmPeak: ... kB" and "VmHWM: ... kB" of this process, in MiB.
std::string memory() {
  std::ifstream status("/proc/self/status");
  std::string line, out;
  while (std::getline(status, line)) {
    if (line.starts_with("VmPeak:") || line.starts_with("VmHWM:")) {
      const long kb = std::atol(line.c_str() + line.find(':') + 1);
      out += fmt::format("{} {} MiB  ", line.substr(0, line.find(':')), kb / 1024);
    }
  }
  return out;
}

// VmSize and VmRSS of this process now, in MiB.
std::pair<long, long> size_now() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) pages = resident = 0;
    std::fclose(f);
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  return {pages * page >> 20, resident * page >> 20};
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool send_chunk(int fd, const std::string& data) {
  return send_all(fd, fmt::format("{:x}\r\n", data.size())) && send_all(fd, data) &&
         send_all(fd, "\r\n");
}

// Serves one chunked answer on `listener`: a line of about `long_bytes`, then `short_lines`.
void serve(int listener, std::size_t long_bytes, std::size_t short_lines) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) std::_Exit(1);
  char request[65536];
  if (::recv(fd, request, sizeof request, 0) <= 0) std::_Exit(1);
  send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\n\r\n");
  const std::string head =
      R"({"results":[{"statement_id":0,"series":[{"name":"m","columns":["time","v"],"values":[)";
  const std::string row = R"(["1970-01-01T00:00:00.000000001Z",1],)";
  std::string piece;
  for (int i = 0; i < 16384; ++i) piece += row;
  send_chunk(fd, head);
  for (std::size_t sent = 0; sent < long_bytes; sent += piece.size()) send_chunk(fd, piece);
  send_chunk(fd, R"(["1970-01-01T00:00:00.000000001Z",1]]}],"partial":true}]})"
                 "\n");
  std::string shorts;
  for (std::size_t i = 0; i < short_lines; ++i) {
    shorts += fmt::format(
        R"({{"results":[{{"statement_id":0,"series":[{{"name":"m","columns":["time","v"],"values":[["1970-01-01T00:00:00.000000002Z",{}]]}}]{}}}]}})"
        "\n",
        i, i + 1 < short_lines ? R"(,"partial":true)" : "");
    if (shorts.size() > 4000 || i + 1 == short_lines) {
      send_chunk(fd, shorts);
      shorts.clear();
    }
  }
  send_all(fd, "0\r\n\r\n");
  // Lingers a moment so that the answer's end is read before the connection closes
  ::sleep(1);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t long_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  const std::size_t short_lines = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  const pid_t child = ::fork();
  if (child == 0) serve(listener, long_mib << 20, short_lines);
  ::close(listener);
  std::printf("start:          %s\n", memory().c_str());

  net::io_context io;
  influx::InfluxDbClient client(io.get_executor(),
                                fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port)), "db");
  std::size_t lines = 0, rows = 0;
  long most_size = 0, most_resident = 0;  // over the short lines after the long one
  bool after_long = false;
  std::string failure;
  auto sink = [&](influx::Body line) -> net::awaitable<bool> {
    const bool long_line = line.size() > (std::size_t{1} << 20);
    if (long_line) {
      std::printf("the long line:  %zu MiB in %zu MiB of room; VmSize %ld MiB before decoding\n",
                  line.size() >> 20, line.capacity() >> 20, size_now().first);
    }
    auto results = influx::StatementResults::parse(std::move(line));
    if (!results) {
      failure = results.error().to_string();
      co_return false;
    }
    // Row by row, as the storage's reads take them
    auto reader = results->read_next<Row>();
    if (!reader) {
      failure = reader.error().to_string();
      co_return false;
    }
    Row row;
    while (reader->next_series()) {
      for (;;) {
        auto more = reader->next_row(row);
        if (!more) {
          failure = more.error().to_string();
          co_return false;
        }
        if (!*more) break;
        ++rows;
      }
    }
    ++lines;
    if (long_line) {
      std::printf("after the long: %s\n", memory().c_str());
      after_long = true;
    } else if (after_long) {
      auto [size, resident] = size_now();
      most_size = std::max(most_size, size);
      most_resident = std::max(most_resident, resident);
    }
    co_return true;
  };
  auto done = net::co_spawn(io, client.stream_query("SELECT * FROM m", sink), net::use_future);
  // Until the answer is in (the client's idle connection would keep the loop a while longer)
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready && io.run_one() != 0) {
  }
  auto streamed = done.get();
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf("end:            %s\n", memory().c_str());
  std::printf("short lines after the long one: VmSize up to %ld MiB, VmRSS up to %ld MiB\n",
              most_size, most_resident);
  std::printf("%zu lines, %zu rows%s%s\n", lines, rows,
              streamed ? "" : ", failed: ", streamed ? "" : streamed.error().to_string().c_str());
  if (!failure.empty()) std::printf("decoding failed: %s\n", failure.c_str());
  return streamed && failure.empty() ? 0 : 1;
}
