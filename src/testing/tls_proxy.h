// An HTTPS front that asks every client for a certificate, as a proxy before an InfluxDB
// server may: for tests of client certificates, which InfluxDB's own HTTPS never asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ormix::testing {

// Serves TLS on a free loopback port with `certificate` and `key` (PEM files), requires of every
// client a certificate issued by the authority of `client_ca` (a handshake without one, or with
// another, fails), and passes the bytes of each connection on, both ways, to a plain server on
// 127.0.0.1:`upstream_port`. Runs on a thread of its own; stops on destruction.
class ClientCertProxy {
 public:
  ClientCertProxy(const std::string& certificate, const std::string& key,
                  const std::string& client_ca, std::uint16_t upstream_port);
  ~ClientCertProxy();
  ClientCertProxy(const ClientCertProxy&) = delete;
  ClientCertProxy& operator=(const ClientCertProxy&) = delete;

  // Empty when the proxy runs; else why it could not start.
  const std::string& error() const { return error_; }
  // The port it listens on.
  std::uint16_t port() const { return port_; }
  // Handshakes refused so far, and connections passed on.
  std::size_t refused() const;
  std::size_t passed() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::string error_;
  std::uint16_t port_ = 0;
};

}  // namespace ormix::testing
