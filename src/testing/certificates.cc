/*
 * Makes a temporary set of keys and certificates by running the openssl tool in a fresh folder,
 * and swaps SSL_CERT_FILE for a scope. The constructor creates the authorities before the
 * certificates they sign. A failed step leaves a text in error_, so a caller has to look at
 * error() before using the files. The destructor removes the folder with whatever was made.
 */
#include "testing/certificates.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace ormix::testing {
namespace {

constexpr std::string_view kServer = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
constexpr std::string_view kClient = "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";

}  // namespace

Certificates::Certificates() {
  // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
  // literal.
  char templ[] = "/tmp/ormix-tls.XXXXXX";
  if (!::mkdtemp(templ)) {
    error_ = "no folder for the certificates";
    return;
  }
  dir_ = templ;
  const std::string quiet = " >/dev/null 2>&1";
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2";
  const std::string local = "subjectAltName=IP:127.0.0.1,DNS:localhost";
  // The && chain stops at the first failure. Its order matters: ca and other_ca sign later
  // entries, and client.key must exist before its two encrypted copies.
  bool ok = run("openssl req -x509 " + key +
                " -keyout ca.key -out ca.pem -subj '/CN=Ormix test CA'" + quiet) &&
            run("openssl req -x509 " + key +
                " -keyout other_ca.key -out other_ca.pem -subj '/CN=Ormix other CA'" + quiet) &&
            issue("from_ca", "ca", "127.0.0.1", local + "\n" + std::string(kServer)) &&
            issue("other_host", "ca", "elsewhere.invalid",
                  "subjectAltName=DNS:elsewhere.invalid\n" + std::string(kServer)) &&
            issue("expired", "ca", "127.0.0.1", local + "\n" + std::string(kServer), -1) &&
            issue("client", "ca", "ormix-client", std::string(kClient)) &&
            issue("foreign_client", "other_ca", "ormix-client", std::string(kClient)) &&
            run("openssl req -x509 " + key +
                " -keyout self_signed.key -out self_signed.pem -subj /CN=127.0.0.1 -addext " +
                local + quiet) &&
            // client.key under a pass phrase, as PKCS#8 and in OpenSSL's older layout
            run("openssl pkcs8 -topk8 -v2 aes-256-cbc -in client.key -out client_encrypted.key "
                "-passout pass:" +
                std::string(kKeyPassPhrase) + quiet) &&
            run("openssl ec -aes256 -in client.key -out client_legacy.key -passout pass:" +
                std::string(kKeyPassPhrase) + quiet);
  if (!ok) error_ = "the openssl tool could not make the certificates";
}

Certificates::~Certificates() {
  // The error_code overload reports a failed removal without throwing from the destructor. dir_ is
  // empty when mkdtemp failed.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool Certificates::run(const std::string& command) {
  // Each command gets a new shell, so each one changes to the folder first; that is why the
  // commands can use bare file names.
  return std::system(("cd '" + dir_.string() + "' && " + command).c_str()) == 0;
}

bool Certificates::issue(const std::string& name, const std::string& ca, const std::string& cn,
                         const std::string& extensions, int days) {
  std::FILE* ext = std::fopen(path(name + ".ext").c_str(), "w");
  if (!ext) return false;
  std::fputs(extensions.c_str(), ext);
  // Closing flushes the extensions to disk before openssl reads them through -extfile.
  std::fclose(ext);
  return run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
             ".key -out " + name + ".csr -subj /CN=" + cn + " >/dev/null 2>&1") &&
         run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
             ".key -set_serial " + std::to_string(++serial_) + " -days " + std::to_string(days) +
             " -extfile " + name + ".ext -out " + name + ".pem >/dev/null 2>&1");
}

CertFileVariable::CertFileVariable(const std::optional<std::string>& value) {
  // Copied into a string because setenv and unsetenv may invalidate the pointer getenv returned.
  if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
  if (value) {
    ::setenv("SSL_CERT_FILE", value->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

CertFileVariable::~CertFileVariable() {
  if (old_) {
    ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace ormix::testing
