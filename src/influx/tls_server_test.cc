// InfluxDbClient over HTTPS, against InfluxDB servers of the test's own that serve
// certificates made for the test: one from a test authority, trusted only through
// SSL_CERT_FILE, one self-signed and one for another host name. Each pool makes its TLS
// settings at its first TLS connection, reading SSL_CERT_FILE then, so every case sets the
// variable before it makes its client.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <openssl/x509_vfy.h>

#include "influx/client.h"
#include "testing/certificates.h"
#include "testing/chunk_size.h"
#include "testing/io_run.h"
#include "testing/server.h"

namespace ormix::influx {
namespace {

namespace net = boost::asio;

struct ValueRow {
  std::string value;
  static constexpr auto columns = std::tuple{column("value", &ValueRow::value)};
};

using testing::CertFileVariable;
using testing::Certificates;

using testing::run;

#define REQUIRE_OR_SKIP(condition, why)                            \
  if (!(condition)) {                                              \
    if (::ormix::testing::servers_required()) FAIL() << why;       \
    GTEST_SKIP() << why << ": run the tests through scripts/test"; \
  }

// One way of meeting a server's certificate. Each case makes its own certificates and server.
struct TlsCase {
  const char* name;         // the test's name
  const char* certificate;  // the server's: file name without extension (see Certificates)
  const char* host;         // how the URL names the server
  bool trust_test_ca;       // SSL_CERT_FILE names the test authority
  bool accepted;
  // When refused, why and what to do: what the error's text ends with
  const char* reason = nullptr;
};

constexpr TlsCase kTlsCases[] = {
    {"TrustedThroughSslCertFile", "from_ca", "127.0.0.1", true, true},
    {"TrustedReachedByHostName", "from_ca", "localhost", true, true},
    {"AuthorityUnknownToTheSystem", "from_ca", "127.0.0.1", false, false,
     ": unable to get local issuer certificate (the authority that signed the server's "
     "certificate is not trusted: give its PEM file as `tls_ca`)"},
    {"SelfSigned", "self_signed", "127.0.0.1", true, false,
     ": self-signed certificate (the server's certificate is self-signed: give that "
     "certificate's PEM file as `tls_ca` to trust it)"},
    {"ForAnotherHostName", "other_host", "127.0.0.1", true, false,
     ": IP address mismatch (the server's certificate is not for 127.0.0.1: write in `url` a "
     "host name that the certificate holds)"},
    {"ForAnotherHostNameReachedByName", "other_host", "localhost", true, false,
     ": hostname mismatch (the server's certificate is not for localhost: write in `url` a host "
     "name that the certificate holds)"},
    {"Expired", "expired", "127.0.0.1", true, false,
     ": certificate has expired (the server's certificate is past its end date: the server needs "
     "a new one, unless this machine's clock is wrong)"},
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class InfluxDbClientTlsServerTest : public ::testing::TestWithParam<TlsCase> {};

TEST_P(InfluxDbClientTlsServerTest, CertificateIsVerified) {
  const TlsCase& c = GetParam();
  Certificates certs;
  ASSERT_EQ(certs.error(), "");
  testing::PrivateServer server(certs.path(std::string(c.certificate) + ".pem"),
                                certs.path(std::string(c.certificate) + ".key"));
  REQUIRE_OR_SKIP(server.server().has_value(),
                  "could not start an HTTPS InfluxDB server (ORMIX_TEST_INFLUX_SANDBOX)");
  const std::string& https_url = server.server()->url;
  const std::string url =
      fmt::format("https://{}:{}", c.host, https_url.substr(https_url.rfind(':') + 1));

  CertFileVariable variable(c.trust_test_ca ? std::optional(certs.path("ca.pem")) : std::nullopt);
  net::io_context io;
  const std::string database = fmt::format("ormix_tls_{}", ::getpid());
  InfluxDbClient admin(io.get_executor(), url, "");
  auto created = run(io, admin.run_query(fmt::format("CREATE DATABASE \"{}\"", database)));
  if (!c.accepted) {
    ASSERT_FALSE(created) << "the certificate was accepted";
    EXPECT_EQ(created.error().kind(), InfluxDbError::Kind::ConnectionFailed);
    EXPECT_TRUE(created.error().to_string().starts_with("connection error: TLS handshake with "))
        << created.error().to_string();
    EXPECT_NE(created.error().to_string().find("certificate verify failed"), std::string::npos)
        << created.error().to_string();
    EXPECT_TRUE(created.error().to_string().ends_with(c.reason)) << created.error().to_string();
    // A read fails the same way.
    auto read = run(io, admin.read_query("SHOW DATABASES"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), InfluxDbError::Kind::ConnectionFailed);
    return;
  }
  ASSERT_TRUE(created) << created.error().to_string();

  // A point goes in and reads back, the write and the read on one kept-alive connection.
  InfluxDbClient client(io.get_executor(), url, database);
  auto point = WritePoint(TimePrecision::Nanoseconds, 1700000000123456789, "tls/key")
                   .push_field("value", "over TLS \u00e9");
  auto written = run(io, client.write_point(point));
  ASSERT_TRUE(written) << written.error().to_string();
  auto read = run(io, client.read_query(R"(SELECT "value" FROM "tls/key")"));
  ASSERT_TRUE(read) << read.error().to_string();
  auto series = read->decode_next<ValueRow>();
  ASSERT_TRUE(series) << series.error().to_string();
  ASSERT_EQ(series->size(), 1u);
  ASSERT_EQ(series->front().rows.size(), 1u);
  EXPECT_EQ(series->front().rows[0].value, "over TLS \u00e9");
  EXPECT_EQ(client.connections_opened(), 1u);

  // A streamed read, compressed, comes in chunks of two rows over the same connection.
  for (std::uint64_t i = 1; i <= 4; ++i) {
    auto more = run(io, client.write_point(WritePoint(TimePrecision::Nanoseconds,
                                                      1700000000123456789 + i, "tls/key")
                                               .push_field("value", fmt::format("more {}", i))));
    ASSERT_TRUE(more) << more.error().to_string();
  }
  const testing::ScopedChunkSize chunk_size(2);
  std::vector<std::string> values;
  std::size_t chunks = 0;
  auto streamed =
      run(io, client.with_compression(true).stream_query(
                  R"(SELECT "value" FROM "tls/key")", [&](Body chunk) -> net::awaitable<bool> {
                    ++chunks;
                    auto results = StatementResults::parse(std::move(chunk));
                    EXPECT_TRUE(results) << results.error().to_string();
                    if (!results) co_return false;
                    auto part = results->decode_next<ValueRow>();
                    EXPECT_TRUE(part) << part.error().to_string();
                    if (!part) co_return false;
                    for (const auto& s : *part) {
                      for (const auto& row : s.rows) values.push_back(row.value);
                    }
                    co_return true;
                  }));
  ASSERT_TRUE(streamed) << streamed.error().to_string();
  EXPECT_EQ(chunks, 3u);
  EXPECT_EQ(values,
            (std::vector<std::string>{"over TLS \u00e9", "more 1", "more 2", "more 3", "more 4"}));
  EXPECT_EQ(client.gzip_answers(), 1u);
  EXPECT_EQ(client.connections_opened(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Certificates, InfluxDbClientTlsServerTest, ::testing::ValuesIn(kTlsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The results that no test certificate gives: a certificate not valid yet, a verification that
// passed, and one of the many other results, which only OpenSSL's text describes.
TEST(DescribeVerifyFailureTest, NamesWhatToCheckOrNothing) {
  EXPECT_EQ(describe_verify_failure(X509_V_OK, "h"), "");
  EXPECT_EQ(describe_verify_failure(X509_V_ERR_CERT_NOT_YET_VALID, "h"),
            "certificate is not yet valid (the server's certificate is not valid before its start "
            "date: check this machine's clock)");
  EXPECT_EQ(describe_verify_failure(X509_V_ERR_CERT_REVOKED, "h"), "certificate revoked");
}

TEST(InfluxDbClientTlsHandshakeServerTest, PlainHttpServerFailsTheHandshake) {
  ORMIX_REQUIRE_SERVER(server, ormix::testing::plain_server);
  net::io_context io;
  std::string url = server.url;
  ASSERT_TRUE(url.starts_with("http://"));
  url.replace(0, 4, "https");
  InfluxDbClient client(io.get_executor(), url, "");
  auto read = run(io, client.read_query("SHOW DATABASES"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), InfluxDbError::Kind::ConnectionFailed);
  EXPECT_TRUE(read.error().to_string().starts_with("connection error: TLS handshake with "))
      << read.error().to_string();
}

}  // namespace
}  // namespace ormix::influx
