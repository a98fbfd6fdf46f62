// The volume's TLS files against an HTTPS front of the test's own that requires a client
// certificate, before the plain live server: the volume's authority, its client certificate
// (sent by the volume's and the storages' connections alike), and the files refused at
// creation.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "plugin/volume.h"
#include "testing/certificates.h"
#include "testing/eventually.h"
#include "testing/live_test_support.h"
#include "testing/server.h"
#include "testing/tls_proxy.h"

namespace ormix::plugin {
namespace {

using testing::CertFileVariable;
using testing::Certificates;
using testing::ClientCertProxy;

// Only the properties differ from one test volume to the next; the other settings are the same for
// each. The JSON is taken by value and moved in, so a caller's own object stays as it was.
VolumeConfig volume(Json properties) {
  return VolumeConfig{"influxdb", std::nullopt, std::nullopt, false, std::move(properties)};
}

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// The certificates and the front before the plain live server.
class TlsFilesServerTest : public ::testing::Test {
 protected:
  // A failed assertion or a skip in here keeps the test body from running, so the bodies use
  // `proxy_` and `url_` without checking them again.
  void SetUp() override {
    ASSERT_EQ(certs_.error(), "");
    auto server = testing::plain_server();
    if (!server) {
      // Where servers are required, a missing one is a failure, so that such a run cannot pass
      // with these tests merely skipped. FAIL returns from SetUp, so the skip below is reached
      // only where servers are optional.
      if (testing::servers_required()) FAIL() << "no InfluxDB server: run through scripts/test";
      GTEST_SKIP() << "no InfluxDB server: run the tests through scripts/test";
    }
    // Built here and not with the fixture, because the port to forward to is known only once the
    // plain server has been found.
    proxy_.emplace(certs_.path("from_ca.pem"), certs_.path("from_ca.key"), certs_.path("ca.pem"),
                   port_of(server->url));
    ASSERT_EQ(proxy_->error(), "");
    url_ = "https://127.0.0.1:" + std::to_string(proxy_->port());
  }

  std::string path(std::string_view file) const { return certs_.path(file); }

  // Makes a storage on `v` (in a database of its own, dropped after), puts `payload` on
  // "tls/a" and reads it back.
  static void puts_and_gets(Volume& v, const std::string& payload) {
    auto storage = live::make_storage(
        v, {{"db", live::unique_name("tls")}, {"create_db", true}, {"on_closure", "drop_db"}});
    // A fatal assertion in this helper returns from the helper alone: the failure is recorded, but
    // the calling test goes on with its next statement.
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    auto put = live::block((*storage)->on_sample(live::put_sample("tls/a", payload)));
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
    auto got = live::answer(**storage, "tls/**");
    ASSERT_TRUE(got.result.has_value()) << got.result.error().to_string();
    // The storage's database is new and holds the one put, so the wildcard has to give exactly one
    // reply. The check is fatal because the lines below index the first reply.
    ASSERT_EQ(got.replies.size(), 1u);
    EXPECT_EQ(got.replies[0].key, "tls/a");
    EXPECT_EQ(got.replies[0].payload, payload);
    // Gives the storage up while the volume and the front still stand, since `on_closure` asks for
    // its database to be dropped at that point.
    storage->reset();
  }

  // Members are destroyed in reverse order, so the front goes before the certificates it was
  // started with. Keep this order. GoogleTest builds a new fixture for each test, so the front's
  // counts never carry over from another test.
  Certificates certs_;
  std::optional<ClientCertProxy> proxy_;
  std::string url_;
};

// Follows the client certificate through both kinds of connection, first the volume's own at
// creation and then a storage's in puts_and_gets, and checks in between what the administration
// form tells of the files.
TEST_F(TlsFilesServerTest, ClientCertificateServesTheVolumeAndItsStorages) {
  // With no file given here, trust in the front has to come from `tls_ca`. The last case of
  // RefusedHandshakesFailCreation shows that under the same setting a volume without `tls_ca`
  // fails to verify the front.
  CertFileVariable no_system_file(std::nullopt);
  Json props = {{"url", url_},
                {"tls_ca", path("ca.pem")},
                {"tls_cert", path("client.pem")},
                {"private", {{"tls_key", path("client.key")}}}};
  auto v = create_volume(volume(props));
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  // The form is searched as one dumped text, so a path is found wherever in the form it is nested.
  const std::string form = (*v)->get_admin_status().dump();
  EXPECT_NE(form.find(path("ca.pem")), std::string::npos) << form;
  EXPECT_NE(form.find(path("client.pem")), std::string::npos) << form;
  // Searches for the bare file name and not the full path, so that a shortened path to the key
  // would be caught too.
  EXPECT_EQ(form.find("client.key"), std::string::npos) << form;
  // These words stand in the header line of a PEM key, so this catches the key's content where the
  // line above catches its path.
  EXPECT_EQ(form.find("PRIVATE KEY"), std::string::npos) << form;

  puts_and_gets(**v, "through the front");
  // Read after the storage's traffic, so the count covers the storage's connections as well as the
  // volume's.
  EXPECT_EQ(proxy_->refused(), 0u);
}

// Leaves `tls_ca` out, so the authority can only come from the file set through CertFileVariable,
// although the volume brings a certificate and key of its own. Creation succeeding is the whole
// proof, since an untrusted front makes creation fail. The certificate's path is given under
// `private` here, which shows that both places are read.
TEST_F(TlsFilesServerTest, SslCertFileStillTrustsBesideTheVolumeFiles) {
  CertFileVariable system_file(path("ca.pem"));
  Json props = {{"url", url_},
                {"private", {{"tls_cert", path("client.pem")}, {"tls_key", path("client.key")}}}};
  auto v = create_volume(volume(props));
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
}

// An encrypted key, in either layout, serves with its pass phrase given in `private`, which the
// administration form never shows; nothing asks for it on the terminal.
TEST_F(TlsFilesServerTest, EncryptedKeyServesWithItsPassPhrase) {
  CertFileVariable no_system_file(std::nullopt);
  for (const char* key : {"client_encrypted.key", "client_legacy.key"}) {
    SCOPED_TRACE(key);
    // The key's path is an open property this time, and only the pass phrase is under `private`.
    Json props = {{"url", url_},
                  {"tls_ca", path("ca.pem")},
                  {"tls_cert", path("client.pem")},
                  {"tls_key", path(key)},
                  {"private", {{"tls_key_password", Certificates::kKeyPassPhrase}}}};
    auto v = create_volume(volume(props));
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    const std::string form = (*v)->get_admin_status().dump();
    EXPECT_EQ(form.find(Certificates::kKeyPassPhrase), std::string::npos) << form;
    // The storage's connections need the decrypted key too, so a volume that used the pass phrase
    // only for its own connection would fail here.
    puts_and_gets(**v, "encrypted key");
  }
  EXPECT_EQ(proxy_->refused(), 0u);
}

// Connections that the front, or the client, refuses; each fails volume creation.
TEST_F(TlsFilesServerTest, RefusedHandshakesFailCreation) {
  // An absent `ca` or `cert` leaves the property out altogether, which is not the same as giving
  // an empty path.
  struct {
    const char* name;
    std::optional<std::string> ca;
    std::optional<std::string> cert;  // with its key, the same name with .key
    const char* fragment;             // in the error's text
    bool refused_by_the_front;
  } cases[] = {
      // With TLS 1.3 the front's refusal arrives as an alert in place of the answer.
      {"no client certificate", "ca.pem", std::nullopt, "alert certificate required", true},
      {"a client certificate from another authority", "ca.pem", "foreign_client",
       "alert unknown ca", true},
      {"the front's authority not trusted", std::nullopt, "client", "certificate verify failed",
       false},
  };
  // Holds for the whole loop; the last case depends on it, because an authority taken from
  // elsewhere could make the front trusted.
  CertFileVariable no_system_file(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json props = {{"url", url_}};
    if (c.ca) props["tls_ca"] = path(*c.ca);
    if (c.cert) {
      // One name gives both files: "foreign_client" becomes foreign_client.pem and
      // foreign_client.key, a matching pair, so that the refusal is about the authority and not
      // about the pair.
      props["tls_cert"] = path(*c.cert + ".pem");
      props["tls_key"] = path(*c.cert + ".key");
    }
    // The cases share one front and its count only grows, so each case compares with the count
    // just before its own attempt.
    const std::size_t refused = proxy_->refused();
    auto v = create_volume(volume(props));
    // Fatal, because the error is read next and exists only when creation has failed.
    ASSERT_FALSE(v.has_value());
    const std::string text = v.error().to_string();
    EXPECT_TRUE(text.starts_with("Failed to create InfluxDb Volume : ")) << text;
    EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
    // The front counts its refusal once its side of the handshake has ended, which may be
    // after the client's side has.
    if (c.refused_by_the_front) {
      // Asks for more than before and not for exactly one more, so the check does not depend on
      // how many connections one creation attempts.
      EXPECT_TRUE(testing::eventually([&] { return proxy_->refused() > refused; }))
          << "refused " << proxy_->refused() << ", " << refused << " before";
    }
  }
  // Checked once for all the cases: the front let none of these connections through.
  EXPECT_EQ(proxy_->passed(), 0u);
}

// Files refused before any request is sent (the URL's port is never reached).
TEST(TlsFilesTest, BadFilesFailCreationNamingThePropertyAndTheFile) {
  // Uses its own certificates and not the fixture, so these cases run even where there is no
  // InfluxDB server and the tests above are skipped.
  Certificates certs;
  ASSERT_EQ(certs.error(), "");
  auto path = [&](std::string_view file) { return certs.path(file); };
  const std::string missing = path("missing.pem");
  // An empty file name gives the path of the certificates' folder itself, which serves as a path
  // that exists but is no regular file.
  const std::string folder = path("");
  const std::string garbage = path("garbage.pem");
  const std::string empty = path("empty.pem");
  const std::string fifo = path("fifo.pem");
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string encrypted = path("client_encrypted.key");
  const std::string legacy = path("client_legacy.key");
  // Begins with the quotation mark that closes the path, because each case puts the property's
  // name and the opening quotation mark and path in front of it.
  const std::string fifo_refused = "\" cannot be read: it is a FIFO, not a regular file";
  {
    std::FILE* f = std::fopen(garbage.c_str(), "w");
    ASSERT_TRUE(f);
    // Readable text without any PEM block, so the file passes the reading step and is refused only
    // when it is parsed, once as a certificate and once as a key.
    std::fputs("not a certificate\n", f);
    // Closing writes the buffered text out; without it the cases below could find this file empty
    // and get the message for an empty file instead.
    std::fclose(f);
    // Opening for writing creates the file, and closing it with nothing written leaves it at zero
    // bytes.
    f = std::fopen(empty.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
  }
  // `files` holds the properties as the volume receives them, `private` included, and may bring a
  // `url` of its own.
  struct {
    const char* name;
    Json files;
    std::string message;  // the whole message, or its start up to OpenSSL's reason
    bool exact;
  } cases[] = {
      {"missing authority",
       {{"tls_ca", missing}},
       "Failed to create InfluxDb Volume : `tls_ca` file \"" + missing +
           "\" cannot be read: No such file or directory",
       true},
      {"authority is a folder",
       {{"tls_ca", folder}},
       "Failed to create InfluxDb Volume : `tls_ca` file \"" + folder + "\" cannot be read: ",
       false},
      {"authority not PEM",
       {{"tls_ca", garbage}},
       "Failed to create InfluxDb Volume : `tls_ca` file \"" + garbage +
           "\" holds no usable certificate: ",
       false},
      {"empty authority",
       {{"tls_ca", empty}},
       "Failed to create InfluxDb Volume : `tls_ca` file \"" + empty + "\" is empty",
       true},
      {"missing certificate",
       {{"tls_cert", missing}, {"tls_key", path("client.key")}},
       "Failed to create InfluxDb Volume : `tls_cert` file \"" + missing +
           "\" cannot be read: No such file or directory",
       true},
      {"missing key",
       {{"tls_cert", path("client.pem")}, {"private", {{"tls_key", missing}}}},
       "Failed to create InfluxDb Volume : `tls_key` file \"" + missing +
           "\" cannot be read: No such file or directory",
       true},
      {"certificate not PEM",
       {{"tls_cert", garbage}, {"tls_key", path("client.key")}},
       "Failed to create InfluxDb Volume : `tls_cert` file \"" + garbage +
           "\" holds no usable certificate: ",
       false},
      {"key not PEM",
       {{"tls_cert", path("client.pem")}, {"tls_key", garbage}},
       "Failed to create InfluxDb Volume : `tls_key` file \"" + garbage +
           "\" holds no usable private key: ",
       false},
      {"key of another certificate",
       {{"tls_cert", path("client.pem")}, {"tls_key", path("foreign_client.key")}},
       "Failed to create InfluxDb Volume : `tls_key` file \"" + path("foreign_client.key") +
           "\" does not match the certificate of `tls_cert` file \"" + path("client.pem") + "\"",
       true},
      {"certificate alone",
       {{"tls_cert", path("client.pem")}},
       "Optional properties `tls_cert` and `tls_key` must coexist: only `tls_cert` is given (\"" +
           path("client.pem") + "\")",
       true},
      {"key alone",
       {{"private", {{"tls_key", path("client.key")}}}},
       "Optional properties `tls_cert` and `tls_key` must coexist: only `tls_key` is given (\"" +
           path("client.key") + "\")",
       true},
      {"path not a string", {{"tls_ca", 1}}, "Optional property `tls_ca` must be a string", true},
      // Refused at once, rather than waiting for a writer in `open` for ever
      {"authority is a FIFO",
       {{"tls_ca", fifo}},
       "Failed to create InfluxDb Volume : `tls_ca` file \"" + fifo + fifo_refused,
       true},
      {"authority is a FIFO, http URL",
       {{"tls_ca", fifo}, {"url", "http://127.0.0.1:1"}},
       "Failed to create InfluxDb Volume : `tls_ca` file \"" + fifo + fifo_refused,
       true},
      {"certificate is a FIFO",
       {{"tls_cert", fifo}, {"tls_key", path("client.key")}},
       "Failed to create InfluxDb Volume : `tls_cert` file \"" + fifo + fifo_refused,
       true},
      {"key is a FIFO",
       {{"tls_cert", path("client.pem")}, {"private", {{"tls_key", fifo}}}},
       "Failed to create InfluxDb Volume : `tls_key` file \"" + fifo + fifo_refused,
       true},
      {"authority is a device that never ends",
       {{"tls_ca", "/dev/zero"}},
       "Failed to create InfluxDb Volume : `tls_ca` file \"/dev/zero\" cannot be read: it is a "
       "character device, not a regular file",
       true},
      // Never asks for the pass phrase on the terminal
      {"encrypted key without its pass phrase",
       {{"tls_cert", path("client.pem")}, {"tls_key", encrypted}},
       "Failed to create InfluxDb Volume : `tls_key` file \"" + encrypted +
           "\" holds an encrypted private key: give its pass phrase in `tls_key_password`",
       true},
      {"encrypted key in the older layout without its pass phrase",
       {{"tls_cert", path("client.pem")}, {"tls_key", legacy}},
       "Failed to create InfluxDb Volume : `tls_key` file \"" + legacy +
           "\" holds an encrypted private key: give its pass phrase in `tls_key_password`",
       true},
      {"encrypted key with a wrong pass phrase",
       {{"tls_cert", path("client.pem")},
        {"tls_key", encrypted},
        {"private", {{"tls_key_password", "not the phrase"}}}},
       "Failed to create InfluxDb Volume : `tls_key` file \"" + encrypted +
           "\" holds an encrypted private key that the pass phrase of `tls_key_password` does not "
           "decrypt (a wrong pass phrase): ",
       false},
      {"encrypted key in the older layout with a wrong pass phrase",
       {{"tls_cert", path("client.pem")},
        {"tls_key", legacy},
        {"private", {{"tls_key_password", "not the phrase"}}}},
       "Failed to create InfluxDb Volume : `tls_key` file \"" + legacy +
           "\" holds an encrypted private key that the pass phrase of `tls_key_password` does not "
           "decrypt (a wrong pass phrase): ",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json props = c.files;
    // Only the case with an http URL sets its own, to show that the files are checked even when
    // the connection would not use TLS. The others get an https URL here.
    if (!props.contains("url")) props["url"] = "https://127.0.0.1:1";
    auto v = create_volume(volume(props));
    ASSERT_FALSE(v.has_value());
    if (c.exact) {
      // The whole message is compared, its beginning included, because the errors about a
      // property's type or a missing partner do not start with "Failed to create InfluxDb Volume".
      EXPECT_EQ(v.error().message(), c.message);
    } else {
      // Used where the message ends in a reason worded by the system or by OpenSSL; only the part
      // before that reason is fixed, and the full text is printed on a mismatch.
      EXPECT_TRUE(v.error().message().starts_with(c.message)) << v.error().message();
    }
  }
}

}  // namespace
}  // namespace ormix::plugin
