// Making the client's TLS settings.
#include "influx/tls.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace ormix::influx {
namespace {

namespace ssl = boost::asio::ssl;

// Fails unless `path` is a file that can be opened and read from, and is not empty.
std::expected<void, std::string> check_readable(std::string_view property,
                                                const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char byte;
  const ssize_t got = fd < 0 ? -1 : ::read(fd, &byte, 1);
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (got < 0) {
    return std::unexpected(
        fmt::format("`{}` file \"{}\" cannot be read: {}", property, path, std::strerror(error)));
  }
  if (got == 0) return std::unexpected(fmt::format("`{}` file \"{}\" is empty", property, path));
  return {};
}

std::string unusable(std::string_view property, const std::string& path, std::string_view what,
                     const boost::system::error_code& ec) {
  return fmt::format("`{}` file \"{}\" holds no usable {}: {}", property, path, what, ec.message());
}

}  // namespace

std::expected<std::unique_ptr<ssl::context>, std::string> make_tls_client_context(
    const TlsFiles& files) {
  try {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    if (!ec) context->set_verify_mode(ssl::verify_peer, ec);
    if (ec) {
      return std::unexpected(fmt::format("cannot load the system's trust store: {}", ec.message()));
    }
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    if (!files.ca.empty()) {
      if (auto readable = check_readable("tls_ca", files.ca); !readable) {
        return std::unexpected(readable.error());
      }
      context->load_verify_file(files.ca, ec);
      if (ec) return std::unexpected(unusable("tls_ca", files.ca, "certificate", ec));
    }
    if (!files.cert.empty() || !files.key.empty()) {
      if (auto readable = check_readable("tls_cert", files.cert); !readable) {
        return std::unexpected(readable.error());
      }
      if (auto readable = check_readable("tls_key", files.key); !readable) {
        return std::unexpected(readable.error());
      }
      // The key first: a certificate loaded after it that does not match drops it, which the
      // check below reports as a mismatch (the other order fails the key's load instead).
      context->use_private_key_file(files.key, ssl::context::pem, ec);
      if (ec) return std::unexpected(unusable("tls_key", files.key, "private key", ec));
      context->use_certificate_chain_file(files.cert, ec);
      if (ec) return std::unexpected(unusable("tls_cert", files.cert, "certificate", ec));
      if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
        return std::unexpected(fmt::format(
            "`tls_key` file \"{}\" does not match the certificate of `tls_cert` file \"{}\"",
            files.key, files.cert));
      }
    }
    return context;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot set up TLS: {}", e.what()));
  }
}

}  // namespace ormix::influx
