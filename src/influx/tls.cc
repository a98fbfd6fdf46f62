// Making the client's TLS settings.
#include "influx/tls.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "model/error.h"

namespace ormix::influx {
namespace {

namespace ssl = boost::asio::ssl;

// Largest PEM file read (a system's whole trust store is a few hundred KiB).
constexpr std::size_t kMaxPemBytes = std::size_t{16} << 20;

// What a file that is not a regular file is, for the message that refuses it.
std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a file of another kind";
}

// The contents of `path`, the file of `property`, read through one descriptor. The file is
// opened without waiting (a FIFO would block the open, and a device its reads, until some
// other process came) and taken only when it is a regular file, neither empty nor larger than
// kMaxPemBytes.
std::expected<std::string, std::string> read_pem_file(std::string_view property,
                                                      const std::string& path) {
  auto unreadable = [&](std::string_view why) {
    return std::unexpected(fmt::format("`{}` file \"{}\" cannot be read: {}", property, path, why));
  };
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) return unreadable(std::strerror(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return unreadable(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) {
    return unreadable(fmt::format("it is {}, not a regular file", kind_of(info.st_mode)));
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxPemBytes) {
    return unreadable(fmt::format("it is larger than {} MiB", kMaxPemBytes >> 20));
  }
  std::string text;
  char piece[16384];
  for (;;) {
    const ssize_t got = ::read(file.fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unreadable(std::strerror(errno));
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > kMaxPemBytes) {
      return unreadable(fmt::format("it is larger than {} MiB", kMaxPemBytes >> 20));
    }
    text.append(piece, static_cast<std::size_t>(got));
  }
  if (text.empty())
    return std::unexpected(fmt::format("`{}` file \"{}\" is empty", property, path));
  return text;
}

std::string unusable(std::string_view property, const std::string& path, std::string_view what,
                     const boost::system::error_code& ec) {
  return fmt::format("`{}` file \"{}\" holds no usable {}: {}", property, path, what, ec.message());
}

// The pass phrase of the PEM blocks read, given to OpenSSL by pass_phrase() in place of its
// own, which would ask for one on the terminal. Without a pass phrase, an encrypted block is
// refused at once. Notes whether one was asked for.
struct PassPhrase {
  const std::string* text = nullptr;  // none when not given
  bool asked = false;
};

int pass_phrase(char* buffer, int size, int /*writing*/, void* user) {
  auto* phrase = static_cast<PassPhrase*>(user);
  if (!phrase) return -1;
  phrase->asked = true;
  if (!phrase->text || size <= 0 || phrase->text->size() > static_cast<std::size_t>(size)) {
    return -1;
  }
  std::memcpy(buffer, phrase->text->data(), phrase->text->size());
  return static_cast<int>(phrase->text->size());
}

// Clears OpenSSL's pass phrase from the context for good, so that nothing loaded later can
// reach the record it pointed to.
struct PassPhraseScope {
  SSL_CTX* context;
  PassPhrase phrase;
  PassPhraseScope(SSL_CTX* context, const std::string* text) : context(context), phrase{text} {
    SSL_CTX_set_default_passwd_cb(context, &pass_phrase);
    SSL_CTX_set_default_passwd_cb_userdata(context, &phrase);
  }
  PassPhraseScope(const PassPhraseScope&) = delete;
  PassPhraseScope& operator=(const PassPhraseScope&) = delete;
  ~PassPhraseScope() {
    SSL_CTX_set_default_passwd_cb(context, &pass_phrase);
    SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
  }
};

// Adds the certificates and revocation lists of the PEM `text` to the context's trust store,
// as OpenSSL's own loading of a CA file does; fails when it holds none, or on a block that
// does not decode. Encrypted blocks are refused without asking for a pass phrase.
boost::system::error_code add_authorities(SSL_CTX* context, const std::string& text) {
  ERR_clear_error();
  auto failed = [] {
    const unsigned long code = ERR_get_error();
    return boost::system::error_code(code ? static_cast<int>(code) : ERR_R_PEM_LIB,
                                     boost::asio::error::get_ssl_category());
  };
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return failed();
  PassPhrase none;
  std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, &pass_phrase, &none),
      [](STACK_OF(X509_INFO) * s) { sk_X509_INFO_pop_free(s, X509_INFO_free); });
  if (!infos) return failed();
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509) {
      if (X509_STORE_add_cert(store, info->x509) != 1) return failed();
      ++added;
    }
    if (info->crl) {
      if (X509_STORE_add_crl(store, info->crl) != 1) return failed();
      ++added;
    }
  }
  if (added == 0) {
    return boost::system::error_code(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE),
                                     boost::asio::error::get_ssl_category());
  }
  return {};
}

// Whether the PEM `text` holds an encrypted private key, in either of OpenSSL's layouts.
bool holds_encrypted_key(std::string_view text) {
  return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
         text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

}  // namespace

std::string describe_verify_failure(long result, std::string_view host) {
  if (result == X509_V_OK) return {};
  std::string text = X509_verify_cert_error_string(result);
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return text + " (the authority that signed the server's certificate is not trusted: give "
                    "its PEM file as `tls_ca`)";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return text + " (the server's certificate is self-signed: give that certificate's PEM file "
                    "as `tls_ca` to trust it)";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return text + fmt::format(" (the server's certificate is not for {}: write in `url` a host "
                                "name that the certificate holds)",
                                host);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return text + " (the server's certificate is past its end date: the server needs a new "
                    "one, unless this machine's clock is wrong)";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return text + " (the server's certificate is not valid before its start date: check this "
                    "machine's clock)";
    default: return text;
  }
}

std::expected<std::unique_ptr<ssl::context>, std::string> make_tls_client_context(
    const TlsFiles& files) {
  try {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    if (!ec) context->set_verify_mode(ssl::verify_peer, ec);
    if (ec) {
      return std::unexpected(fmt::format("cannot load the system's trust store: {}", ec.message()));
    }
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    if (!files.ca.empty()) {
      auto text = read_pem_file("tls_ca", files.ca);
      if (!text) return forward_error(text);
      if (auto added = add_authorities(native, *text)) {
        return std::unexpected(unusable("tls_ca", files.ca, "certificate", added));
      }
    }
    if (!files.cert.empty() || !files.key.empty()) {
      auto cert = read_pem_file("tls_cert", files.cert);
      if (!cert) return forward_error(cert);
      auto key = read_pem_file("tls_key", files.key);
      if (!key) return forward_error(key);
      struct Wiped {
        std::string& text;
        ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
      } wiped{*key};
      PassPhraseScope phrase(native, files.key_password ? &*files.key_password : nullptr);
      // The key first: a certificate loaded after it that does not match drops it, which the
      // check below reports as a mismatch (the other order fails the key's load instead).
      context->use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec);
      if (ec && (phrase.phrase.asked || holds_encrypted_key(*key))) {
        if (!files.key_password) {
          return std::unexpected(fmt::format(
              "`tls_key` file \"{}\" holds an encrypted private key: give its pass phrase in "
              "`tls_key_password`",
              files.key));
        }
        return std::unexpected(fmt::format(
            "`tls_key` file \"{}\" holds an encrypted private key that the pass phrase of "
            "`tls_key_password` does not decrypt (a wrong pass phrase): {}",
            files.key, ec.message()));
      }
      if (ec) return std::unexpected(unusable("tls_key", files.key, "private key", ec));
      context->use_certificate_chain(boost::asio::buffer(*cert), ec);
      if (ec) return std::unexpected(unusable("tls_cert", files.cert, "certificate", ec));
      if (SSL_CTX_check_private_key(native) != 1) {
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
