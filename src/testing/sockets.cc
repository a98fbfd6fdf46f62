// Counting this process's TCP sockets to a port from /proc.
#include "testing/sockets.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace ormix::testing {
namespace {

// The inodes of the sockets among this process's open descriptors.
std::set<std::string> own_socket_inodes() {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    // "socket:[12345]"
    if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

}  // namespace

SocketCount sockets_to(std::uint16_t port) {
  const std::set<std::string> inodes = own_socket_inodes();
  // The tables are read a piece at a time while sockets come and go, which may show one twice
  std::set<std::string> seen;
  SocketCount count;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) != port) continue;
      if (!inodes.contains(inode) || !seen.insert(inode).second) continue;
      if (state == "01") {
        ++count.established;
      } else if (state == "08") {
        ++count.close_wait;
      } else {
        ++count.other;
      }
    }
  }
  return count;
}

SocketPeak::SocketPeak(std::uint16_t port)
    : thread_([this, port] {
        while (!stopped_.load(std::memory_order_acquire)) {
          const std::size_t now = sockets_to(port).total();
          if (now > most_.load(std::memory_order_relaxed)) most_.store(now);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }) {}

SocketPeak::~SocketPeak() { stop(); }

std::size_t SocketPeak::stop() {
  stopped_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  return most_.load();
}

}  // namespace ormix::testing
