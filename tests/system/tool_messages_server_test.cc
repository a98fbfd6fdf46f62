// What the ormix-storage tool tells about the mistakes that users made, end to end: the built
// program, the plug-in and live servers (the shared ones, and servers of the test's own with
// HTTPS or a small max-body-size). Each message starts with the system's own text and goes on
// with what to do; none names a place in the sources without --verbose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/config.h"
#include "testing/certificates.h"
#include "testing/server.h"
#include "testing/server_test_support.h"
#include "tool_run.h"

namespace ormix::host {
namespace {

using namespace testing_support;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What a run without --verbose never shows.
constexpr const char* kSourcePlace = " at src/";

// The mistakes met on the shared servers: each case's configuration and command, its exit
// status and its whole message.
TEST(ToolMessagesServerTest, EachMistakeSaysWhatToDo) {
  ORMIX_REQUIRE_SERVER(plain, ::ormix::testing::plain_server);
  ORMIX_REQUIRE_SERVER(auth, ::ormix::testing::auth_server);
  TempDir dir;
  const std::string db = unique_name("hints");
  const std::string missing = unique_name("missing");
  const std::string host_and_port = plain.url.substr(std::string_view("http://").size());
  const Json creating = {{"db", db}, {"create_db", true}};
  const std::string volume_failed =
      "ormix-storage: Cannot create the volume `influxdb` - Caused by Failed to create InfluxDb "
      "Volume : ";
  const std::string not_found =
      "Failed to list existing InfluxDb databases : InfluxDB encountered the following error: "
      "the server answered with status 404 (Not Found): \"404 page not found\\n\"";
  const struct {
    const char* name;
    std::string config;
    std::vector<std::string> command;
    int status;
    std::string err;
  } cases[] = {
      {"database missing, create_db false",
       config_at(plain.url, {}, {{"db", missing}}),
       {"status"},
       2,
       "ormix-storage: Cannot create the storage `s` - Caused by Database '" + missing +
           "' doesn't exist in InfluxDb: set `create_db` to true in the storage's properties to "
           "have it created, or create it on the server (an account without privileges on a "
           "database does not see it)\n"},
      {"URL without scheme",
       config_at(host_and_port, {}, creating),
       {"status"},
       2,
       volume_failed +
           "Failed to build URL: the server URL is not an absolute URL (mismatch): write the "
           "server URL as http://HOST:PORT\n"},
      {"URL with the query path",
       config_at(plain.url + "/query", {}, creating),
       {"status"},
       2,
       volume_failed + not_found +
           " (the server URL ends with /query: give the server's base URL, without /query or "
           "/write)\n"},
      {"URL with the write path",
       config_at(plain.url + "/write/", {}, creating),
       {"status"},
       2,
       volume_failed + not_found +
           " (the server URL ends with /write: give the server's base URL, without /query or "
           "/write)\n"},
      {"no account for a server that requires one",
       config_at(auth.url, {}, creating),
       {"status"},
       2,
       volume_failed +
           "Failed to list existing InfluxDb databases : authorization error. User not "
           "authorized: unable to parse authentication credentials (the server requires an "
           "account: give `username` and `password` in `private`)\n"},
      {"a key equal to strip_prefix",
       config_at(plain.url, {}, creating),
       {"put", "demo/example", "21.5"},
       1,
       "ormix-storage: Storage `s` failed to store the sample on `demo/example` - Caused by "
       "Received a Sample not starting with path_prefix 'demo/example': the key is the prefix "
       "itself, which leaves nothing for a measurement name\n"},
      {"a time range that cannot be read",
       config_at(plain.url, {}, creating),
       {"get", "demo/example/**?_time=[2024-13-01T00:00:00Z..]"},
       2,
       "ormix-storage: get: Invalid time \"2024-13-01T00:00:00Z\" (numeric component is out of "
       "range)\nTry 'ormix-storage --help' for more information.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = dir.write("config.json", c.config);
    std::vector<std::string> args = {"--config", config};
    args.insert(args.end(), c.command.begin(), c.command.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }

  // Inside a shell, the places in the sources show with --verbose only
  const std::string config = dir.write("config.json", config_at(plain.url, {}, creating));
  const std::string line = "get 'demo/example/**?_time=[now(-x)..]'\n";
  ToolRun quiet = run_tool({"--config", config, "shell"}, line);
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err,
            "ormix-storage: line 1: get: Invalid time \"now(-x)\" (Invalid duration \"x\" (invalid "
            "float literal))\n");
  ToolRun verbose = run_tool({"--config", config, "--verbose", "shell"}, line);
  EXPECT_EQ(verbose.status, 1);
  EXPECT_THAT(verbose.err, HasSubstr(" at src/model/time_range.cc:"));
}

// A write larger than the server's max-body-size, on a server of the test's own that takes
// bodies of 1000 bytes at most.
TEST(ToolMessagesServerTest, TooLargeAWriteNamesTheServersMaxBodySize) {
  ::ormix::testing::PrivateServer own(::ormix::testing::PrivateServer::MaxBodySize{1000});
  if (!own.server()) {
    if (::ormix::testing::servers_required()) FAIL() << "could not start a private server";
    GTEST_SKIP() << "no sandbox script: run the tests through scripts/test";
  }
  TempDir dir;
  const std::string config = dir.write(
      "config.json",
      config_at(own.server()->url, {}, {{"db", unique_name("large")}, {"create_db", true}}));
  ToolRun small = run_tool({"--config", config, "put", "demo/example/small", "fits"});
  EXPECT_EQ(small.status, 0) << small.err;
  ToolRun large =
      run_tool({"--config", config, "put", "demo/example/large", std::string(2000, 'v')});
  EXPECT_EQ(large.status, 1);
  EXPECT_THAT(large.err, StartsWith("ormix-storage: Storage `s` failed to store the sample on "
                                    "`demo/example/large` - Caused by "));
  EXPECT_THAT(large.err,
              EndsWith("InfluxDB encountered the following error: influxdb error: Request Entity "
                       "Too Large (the request's body is larger than the server's "
                       "`max-body-size`, in the [http] section of influxdb.conf: 25000000 bytes "
                       "by default, 0 for no limit)\n"));
  EXPECT_THAT(large.err, Not(HasSubstr(kSourcePlace)));
}

// An HTTPS server whose certificate comes from an authority that the system does not trust:
// the tool says why the handshake failed and which property fixes it, and with that property
// the same configuration serves.
TEST(ToolMessagesServerTest, UntrustedCertificateNamesTheReasonAndTlsCa) {
  ::ormix::testing::Certificates certs;
  ASSERT_EQ(certs.error(), "");
  ::ormix::testing::CertFileVariable no_system_file(std::nullopt);
  ::ormix::testing::PrivateServer own(certs.path("from_ca.pem"), certs.path("from_ca.key"));
  if (!own.server()) {
    if (::ormix::testing::servers_required()) FAIL() << "could not start an HTTPS server";
    GTEST_SKIP() << "no sandbox script: run the tests through scripts/test";
  }
  const std::string& url = own.server()->url;
  const Json creating = {{"db", unique_name("tls")}, {"create_db", true}};
  TempDir dir;
  ToolRun refused =
      run_tool({"--config", dir.write("refused.json", config_at(url, {}, creating)), "status"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "ormix-storage: Cannot create the volume `influxdb` - Caused by Failed to create "
            "InfluxDb Volume : Failed to list existing InfluxDb databases : connection error: TLS "
            "handshake with 127.0.0.1:" +
                url.substr(url.rfind(':') + 1) +
                " failed: certificate verify failed (SSL routines): unable to get local issuer "
                "certificate (the authority that signed the server's certificate is not trusted: "
                "give its PEM file as `tls_ca`)\n");

  const std::string trusting =
      dir.write("trusting.json", config_at(url, {{"tls_ca", certs.path("ca.pem")}}, creating));
  ToolRun served = run_tool({"--config", trusting, "put", "demo/example/a", "over TLS"});
  EXPECT_EQ(served.status, 0) << served.err;
}

}  // namespace
}  // namespace ormix::host
