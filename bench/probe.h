// What a benchmark run measures besides time: this process's CPU and memory, the server's
// CPU, and the TCP connections opened to the server.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace ormix::bench {

// CPU time used so far by this whole process (user + system), in microseconds.
double process_cpu_us();
// CPU time used so far by the calling thread, in microseconds.
double thread_cpu_us();
// CPU time used so far by process `pid` (utime + stime of /proc/<pid>/stat), in
// microseconds; none when the process cannot be read.
std::optional<double> other_process_cpu_us(int pid);

// The processors that process `pid` (0: this one) may run on, as a list such as "0-9,12"
// (the affinity of its main thread, which threads started later inherit); empty when it
// cannot be read.
std::string cpu_list(int pid);

// This process's resident set size now, and its high-water mark, in bytes (/proc/self/status).
std::uint64_t rss_bytes();
std::uint64_t peak_rss_bytes();
// Resets the high-water mark to the current size (/proc/self/clear_refs), so that
// peak_rss_bytes() reports the peak since this call. False when the kernel refuses.
bool reset_peak_rss();

// The client side of every IPv4 TCP connection to or from `port` on this machine, as the
// pair (client port, state) read from /proc/net/tcp. Connections closed recently stay
// listed in TIME_WAIT for a minute, so a snapshot taken after a run still shows them.
std::set<std::uint16_t> connection_ports(std::uint16_t port);

// Bytes received so far over this process's open TCP connections to `port` (the kernel's
// count of each socket, TCP_INFO's tcpi_bytes_received: payload as it came on the wire, so
// compressed answers count compressed). A connection closed between two readings takes its
// bytes with it: exact for runs whose connections stay open, as kept-alive ones do.
std::uint64_t received_bytes(std::uint16_t port);

// Counts the TCP connections opened to a server port while it lives: the client ports seen
// in /proc/net/tcp (read at the start, every second, and once more when stopped; a
// reading costs the kernel milliseconds on a busy machine) that were not there when
// it started. Its own sampling thread's CPU time is reported, so that callers can leave it out
// of the client's.
class ConnectionCounter {
 public:
  explicit ConnectionCounter(std::uint16_t port);
  ~ConnectionCounter();
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;

  // Stops sampling; returns the number of new connections seen and the sampler's CPU time
  // in microseconds. Later calls return the same.
  std::pair<std::size_t, double> stop();

 private:
  void sample();

  std::uint16_t port_;
  std::set<std::uint16_t> before_;
  std::set<std::uint16_t> seen_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  double sampler_cpu_us_ = 0;
  std::thread sampler_;
  bool stopped_ = false;
};

}  // namespace ormix::bench
