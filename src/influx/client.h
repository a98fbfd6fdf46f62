// InfluxDbClient: the handle through which the plug-in talks to one database of an InfluxDB
// 1.x server over its HTTP API (statements to "/query", points to "/write"). The plug-in
// includes this header, not the transport's: it brings what the client's interface names
// from there (TlsFiles, LineSink, HttpPool's window and idle limit, and connection_failed_from
// for an exception that escapes a request).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "influx/decode.h"
#include "influx/error.h"
#include "influx/http.h"
#include "influx/line_protocol.h"
#include "influx/tls.h"

namespace ormix::influx {

// The connection settings of one database (server URL, database name, optional account)
// and a pool of kept-alive HTTP connections to its server. A cheap handle: copies, and the
// clients made from it by with_credentials, share the settings they did not change and the
// pool, which closes when the last of them is dropped.
//
// Requests go to the server URL followed by "/query" or "/write", carrying the parameter
// `db` (the database name, possibly empty) in the query string, and, when credentials were
// given, an HTTP Basic Authorization header. No error or diagnostic text ever shows the
// password.
//
// Thread-safe: immutable after construction; any number of coroutines may use one client,
// or its copies, at once. The execution context of the executor given at construction must
// outlive every copy.
class InfluxDbClient {
 public:
  // Makes a client for `database` on the server at `server_url` (used exactly as given,
  // e.g. "http://127.0.0.1:8086"), with a new connection pool whose I/O runs on `executor`.
  // Never fails: a URL that cannot be used makes every request fail. TLS connections use
  // `tls_files` as HttpPool describes, every request the window `timeout` (HttpPool's
  // window), and idle connections close after `idle_limit` (HttpPool's).
  InfluxDbClient(boost::asio::any_io_executor executor, std::string server_url,
                 std::string database, TlsFiles tls_files = {},
                 std::chrono::milliseconds timeout = HttpPool::kAnswerTimeout,
                 std::chrono::milliseconds idle_limit = HttpPool::kIdleLimit);

  // Returns a client that sends `username` and `password` with every request, replacing any
  // account this one had; it shares this client's URL, database and pool. Basic
  // authentication cannot carry a user name holding ":" (the server would read it split
  // there); callers refuse such names (plugin::check_username).
  InfluxDbClient with_credentials(std::string username, std::string password) const;

  // Returns a client whose writes go to the retention policy `retention_policy` (the `rp`
  // parameter of "/write"; empty: none, the database's default policy); it shares this
  // client's other settings and pool. Statements are not changed: they name the policy
  // themselves.
  InfluxDbClient with_retention_policy(std::string retention_policy) const;

  // Returns a client whose statements (run_query, read_query) ask for gzip-compressed answers
  // (Accept-Encoding: gzip) when `compression` is true, and inflate them as they arrive; an
  // answer that comes uncompressed all the same is read as it is. Writes are never
  // compressed. Shares this client's other settings and pool. Off unless set.
  InfluxDbClient with_compression(bool compression) const;
  // Whether statements ask for compressed answers.
  bool compression() const;

  // Returns a client with this client's settings and a new pool of its own, whose I/O runs on
  // `executor`, in the group of this client's pool (HttpPool::on_executor): the connections of
  // both stay within one HttpPool::kMaxConnections.
  InfluxDbClient on_executor(boost::asio::any_io_executor executor) const;

  // The database name sent as `db`.
  const std::string& database() const;
  // Whether requests carry an account (with_credentials).
  bool has_account() const;
  // The server URL as configured.
  const std::string& server_url() const;
  // The retention policy that writes go to; empty for the database's default one.
  const std::string& retention_policy() const;
  // The TLS files its pool uses.
  const TlsFiles& tls_files() const;
  // The window its pool gives every request.
  std::chrono::milliseconds timeout() const;

  // The largest answer taken to a statement or a write whose answer is small: run_query's and
  // write_lines' answers (a status, an error text), and read_query's when its caller knows the
  // answer to be small (a listing of databases, a check of one row). Larger answers fail with
  // AnswerTooLarge, before more of them is read or inflated: a server sending gzip bombs costs
  // a few MiB per request, not kMaxBodyBytes.
  static constexpr std::uint64_t kSmallAnswerLimit = std::uint64_t{4} << 20;

  // Sends one statement not expected to return rows (CREATE, GRANT, DROP, DELETE), with GET
  // when its text contains "SELECT" or "SHOW" (case-sensitive) and POST otherwise, and returns
  // the answer's body. Fails with UrlBuild or ConnectionFailed when the request cannot be made;
  // the answer, taken up to kSmallAnswerLimit bytes (inflated), succeeds or fails as
  // text_answer (answer.h) classifies it. A statement that the server refuses with "engine is
  // closed" (a shard of the server is closing) is sent again after growing pauses, up to eight
  // runs in all.
  boost::asio::awaitable<InfluxResult<std::string>> run_query(std::string statement) const;

  // Sends one SELECT or SHOW statement with GET and returns the decoded envelope of its
  // answer. A statement whose text, ignoring case, contains neither "select" nor "show" fails
  // with QueryInvalid and sends nothing; a request that cannot be made fails as in run_query;
  // the answer, taken up to `answer_limit` bytes (inflated), succeeds or fails as read_answer
  // (answer.h) classifies it.
  boost::asio::awaitable<InfluxResult<StatementResults>> read_query(
      std::string statement, std::uint64_t answer_limit = kMaxBodyBytes) const;

  // Sends one SELECT or SHOW statement as read_query does, asking for a chunked answer
  // (`chunked=true`, `chunk_size` = chunk_size() rows at most a chunk), and hands each chunk of a
  // 2xx answer, one line holding an envelope for StatementResults::parse, to `sink` as it
  // arrives; the next chunk is received while the sink holds one, and read only once it has
  // taken it. A sink giving false ends the answer there with success, its connection closed with
  // the rest unread (HttpPool::send_lines). A statement that is no read and a request that
  // cannot be made fail as in read_query; each chunk is taken up to kMaxBodyBytes, and the
  // answer, once over, succeeds or fails as stream_answer (answer.h) classifies it, after the
  // chunks that came before a failure.
  boost::asio::awaitable<InfluxResult<void>> stream_query(std::string statement,
                                                          LineSink sink) const;

  // The rows a chunk of stream_query holds at most: kChunkSize, unless a test changed it
  // (testing/chunk_size.h). InfluxDB sends a chunk only once it holds all of its rows, so small
  // chunks let the client take the rows while the server reads the next ones, and leave little
  // to take once the answer has ended (docs/benchmarks.md, reads at one in flight).
  static constexpr std::size_t kChunkSize = 1000;
  static std::size_t chunk_size();

  // Writes one point with POST to "/write" (parameters `db`, `precision` and, when the client
  // has one, `rp`; body the point's line as "text/plain; charset=utf-8") and returns the
  // answer's body (empty on success). A point without fields fails with QueryInvalid and sends
  // nothing; the answer is checked as in run_query, so only a 2xx answer counts as written. A
  // server that refuses too large a body before taking it whole and closes (413) is reported
  // by its answer. An answer whose body passes kSmallAnswerLimit fails with AnswerTooLarge.
  boost::asio::awaitable<InfluxResult<std::string>> write_point(const WritePoint& point) const;

  // Writes the points of `lines`, line-protocol lines separated by "\n" (WritePoint::line),
  // their times counted in `precision`, in one request as write_point does, and returns the
  // answer's body (empty on success). A server that refuses some of the points and keeps the
  // others answers with a failure (a ServerError "partial write: ..."): which points it kept
  // is not told.
  boost::asio::awaitable<InfluxResult<std::string>> write_lines(std::string lines,
                                                                TimePrecision precision) const;

  // Connections opened so far by this client's pool (for tests and benchmarks).
  std::size_t connections_opened() const;
  // Bytes of answers received so far through this client's pool, as they came over the
  // connections (compressed when they were), and answers whose body came gzip-encoded (for
  // tests and benchmarks).
  std::uint64_t bytes_received() const;
  std::uint64_t gzip_answers() const;

 private:
  struct Settings {
    std::string server_url;
    std::string database;
    std::string authorization;     // the Authorization header's value; empty without account
    std::string retention_policy;  // the `rp` of writes; empty for the default policy
    bool compression = false;      // statements ask for gzip-compressed answers
    TlsFiles tls_files;            // the pool's
  };

  InfluxDbClient(std::shared_ptr<const Settings> settings, HttpPool pool);

  std::shared_ptr<const Settings> settings_;
  HttpPool pool_;
};

// The diagnostic form of a statement that log messages show, e.g.
//   Query { queries: ["SHOW DATABASES"] }
// with double quotes, backslashes and control characters inside the text escaped.
std::string statement_diagnostic(std::string_view statement);

}  // namespace ormix::influx
