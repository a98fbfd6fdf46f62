// Certificates for TLS tests, made with the openssl tool in a folder of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ormix::testing {

// A folder of certificates (PEM) made with the openssl tool, removed on destruction:
//   ca.pem                       the test authority (ca.key its key)
//   from_ca.pem / .key           from the authority, for 127.0.0.1 and localhost
//   self_signed.pem / .key       self-signed, for 127.0.0.1 and localhost
//   other_host.pem / .key        from the authority, for elsewhere.invalid only
//   expired.pem / .key           from the authority, for 127.0.0.1 and localhost, past its end
//   client.pem / .key            from the authority, a client certificate
//   other_ca.pem / .key          another authority, unknown to every server of the tests
//   foreign_client.pem / .key    from other_ca, a client certificate
//   client_encrypted.key         client.key encrypted with kKeyPassPhrase (PKCS#8)
//   client_legacy.key            the same in OpenSSL's older layout ("Proc-Type: 4,ENCRYPTED")
class Certificates {
 public:
  // The pass phrase of the encrypted keys.
  static constexpr std::string_view kKeyPassPhrase = "ormix-test-phrase";

  Certificates();
  ~Certificates();
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;

  // Empty when every certificate was made.
  const std::string& error() const { return error_; }
  // The path of `file` in the folder.
  std::string path(std::string_view file) const { return (dir_ / file).string(); }

 private:
  bool run(const std::string& command);
  // Makes NAME.key and NAME.pem, signed by the authority `ca` (its .pem and .key), for common
  // name `cn` with the extensions `extensions` (one a line), valid from now for `days` days (a
  // negative number: ended that many days ago).
  bool issue(const std::string& name, const std::string& ca, const std::string& cn,
             const std::string& extensions, int days = 2);

  std::filesystem::path dir_;
  std::string error_;
  int serial_ = 0;
};

// Sets or clears SSL_CERT_FILE for the scope, putting back what was there.
class CertFileVariable {
 public:
  explicit CertFileVariable(const std::optional<std::string>& value);
  ~CertFileVariable();
  CertFileVariable(const CertFileVariable&) = delete;
  CertFileVariable& operator=(const CertFileVariable&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace ormix::testing
