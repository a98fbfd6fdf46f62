// The TLS settings of the HTTP client: the system's trust store, and the files a volume may add
// (an authority to trust beside the system's, a client certificate and its key).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace ormix::influx {

// PEM files of a client's TLS settings, each empty when not given. The names in the error
// texts are the plug-in's volume properties that give them.
struct TlsFiles {
  std::string ca;    // `tls_ca`: an authority (or several) trusted beside the system's
  std::string cert;  // `tls_cert`: the client certificate chain, shown to servers asking one
  std::string key;   // `tls_key`: the private key of `cert`; given with it or not at all
  // `tls_key_password`: the pass phrase of an encrypted `key`; none when not given
  std::optional<std::string> key_password;

  bool operator==(const TlsFiles&) const = default;
};

// Makes the TLS settings of a client connection: the system's trust store (OpenSSL's default
// paths, so SSL_CERT_FILE applies), verification of the server's certificate, TLS 1.2 at
// least, and `files`. Fails with a text naming the property and the file that cannot be used:
// one that cannot be read ("`tls_ca` file \"/x\" cannot be read: No such file or directory"),
// that is not a regular file ("... cannot be read: it is a FIFO, not a regular file", refused
// without waiting on it), that holds no usable certificate or key, an encrypted key without
// `key_password` or that it does not decrypt, or a key that does not match the certificate.
// Never asks for a pass phrase on the terminal, whatever the files hold. Reads the files each
// time it is called.
std::expected<std::unique_ptr<boost::asio::ssl::context>, std::string> make_tls_client_context(
    const TlsFiles& files);

// Why the server's certificate failed verification, from OpenSSL's verification result
// `result` (an X509_V_ERR_* code), and what the volume's user can do about it, for the server
// reached as `host`: OpenSSL's reason text, then, for an authority that is not trusted (an
// unknown issuer, a self-signed certificate), the property that trusts it (`tls_ca`); for a
// certificate that is not for `host`, the host name to write in `url`; for one that has expired
// or is not yet valid, what to check. E.g. "unable to get local issuer certificate (the
// authority that signed the server's certificate is not trusted: give its PEM file as
// `tls_ca`)". Empty for X509_V_OK.
std::string describe_verify_failure(long result, std::string_view host);

}  // namespace ormix::influx
