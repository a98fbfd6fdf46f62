// Reading CPU time, memory and TCP connections from /proc.
#include "bench/probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace ormix::bench {
namespace {

double to_us(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
}

double usage_us(int who) {
  rusage usage{};
  if (getrusage(who, &usage) != 0) return 0;
  return to_us(usage.ru_utime) + to_us(usage.ru_stime);
}

// The value in kB of the line `name` of /proc/self/status, in bytes.
std::uint64_t status_bytes(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(name);
  while (std::getline(in, line)) {
    // The colon check rejects a field whose name merely begins with `name`. For "VmRSS:  1234 kB",
    // std::stoull skips the blanks and stops before " kB", giving 1234 * 1024 = 1263616.
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') {
      return std::stoull(line.substr(n + 1)) * 1024;
    }
  }
  return 0;
}

}  // namespace

double process_cpu_us() { return usage_us(RUSAGE_SELF); }

double thread_cpu_us() { return usage_us(RUSAGE_THREAD); }

std::optional<double> other_process_cpu_us(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skipping the ')' and the blank after it makes the first extracted word field 3, which is why
  // the loop counts from 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // A line that ends before field 15 leaves the stream failed, so a partial sum is not returned.
  if (!fields) return std::nullopt;
  // The fields count clock ticks: at 100 ticks per second, 250 ticks become 2500000 microseconds.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(utime + stime) * 1e6 / tick;
}

std::string cpu_list(int pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(pid, sizeof set, &set) != 0) return {};
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    // Extends a run of set processors as far as it goes: 0, 1, 2, 3 and 6 come out as "0-3,6".
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ',';
    out += last == cpu ? std::to_string(cpu) : std::to_string(cpu) + "-" + std::to_string(last);
    cpu = last;
  }
  return out;
}

std::uint64_t rss_bytes() { return status_bytes("VmRSS"); }

std::uint64_t peak_rss_bytes() { return status_bytes("VmHWM"); }

bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // Without the flush the write would still sit in the stream's buffer, and the kernel's refusal
  // would not show in the result.
  out.flush();
  return static_cast<bool>(out);
}

std::set<std::uint16_t> connection_ports(std::uint16_t port) {
  std::set<std::uint16_t> ports;
  std::FILE* file = std::fopen("/proc/net/tcp", "r");
  if (!file) return ports;
  char line[512];
  if (!std::fgets(line, sizeof line, file)) {  // the header
    std::fclose(file);
    return ports;
  }
  while (std::fgets(line, sizeof line, file)) {
    unsigned local_addr = 0, local_port = 0, remote_addr = 0, remote_port = 0, state = 0;
    // Addresses and ports are hexadecimal, so a port of 1F90 reads as 8080.
    if (std::sscanf(line, " %*d: %x:%x %x:%x %x", &local_addr, &local_port, &remote_addr,
                    &remote_port, &state) != 5) {
      continue;
    }
    // A listening socket has remote port 0, which would otherwise be inserted as a client port.
    if (state == 0x0A) continue;  // LISTEN
    // A loopback connection has two rows, one from each end. Both 40000 to 8086 and 8086 to 40000
    // yield 40000 for port 8086, and the set keeps it once.
    if (remote_port == port) ports.insert(static_cast<std::uint16_t>(local_port));
    else if (local_port == port) ports.insert(static_cast<std::uint16_t>(remote_port));
  }
  std::fclose(file);
  return ports;
}

std::uint64_t received_bytes(std::uint16_t port) {
  std::uint64_t total = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return 0;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this listing itself holds
    // open.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Fails for plain files, pipes and unconnected sockets, which are passed over.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
      continue;
    }
    std::uint16_t peer_port = 0;
    if (peer.ss_family == AF_INET) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    }
    if (peer_port != port) continue;
    tcp_info info{};
    socklen_t info_length = sizeof info;
    if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &info_length) == 0) {
      total += info.tcpi_bytes_received;
    }
  }
  ::closedir(fds);
  return total;
}

ConnectionCounter::ConnectionCounter(std::uint16_t port)
    : port_(port), before_(connection_ports(port)) {
  // Started in the body, once `before_` and the other members are initialised, since the thread
  // uses them at once.
  sampler_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // Reading /proc without the lock lets stop() set the flag without waiting for a sample to
      // end.
      lock.unlock();
      sample();
      lock.lock();
      wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
    }
    lock.unlock();
    // Catches connections opened since the last periodic reading.
    sample();
    // Must run on the sampler itself, because the usage read is that of the calling thread.
    sampler_cpu_us_ = thread_cpu_us();
  });
}

ConnectionCounter::~ConnectionCounter() { stop(); }

void ConnectionCounter::sample() {
  // `seen_` needs no lock: only the sampler thread writes it, and stop() reads it after the join.
  for (std::uint16_t p : connection_ports(port_)) {
    if (!before_.contains(p)) seen_.insert(p);
  }
}

std::pair<std::size_t, double> ConnectionCounter::stop() {
  if (!stopped_) {
    stopped_ = true;
    {
      // Setting the flag under the mutex keeps the wake-up from falling between the sampler's
      // check and its wait, which would delay the join by up to a second.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    sampler_.join();
  }
  return {seen_.size(), sampler_cpu_us_};
}

}  // namespace ormix::bench
