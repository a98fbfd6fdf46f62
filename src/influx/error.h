// InfluxDbError, the error value of every InfluxDB access operation.
#pragma once

#include <expected>
#include <string>

#include <fmt/format.h>

namespace ormix::influx {

// What went wrong talking to the server. Callers only log the display text; the kind is for
// tests and for deciding nothing else.
class InfluxDbError {
 public:
  enum class Kind {
    QueryInvalid,      // not a read statement given to read_query; a point without fields
    UrlBuild,          // the request URL cannot be built
    HttpProtocol,      // the body of a read answer cannot be read
    ResponseDecoding,  // an answer cannot be decoded
    ServerError,       // the server reported an error in its answer
    // The two names are the other way round from HTTP's own (401 Unauthorized means "not
    // authenticated", 403 Forbidden "not authorized"): they are the names, and texts, that hosts
    // and logs of this storage have always shown, so they stay.
    NotAuthenticated,  // status 403
    NotAuthorized,     // status 401
    ConnectionFailed,  // the request cannot be sent or no answer comes in time
    AnswerTooLarge,    // the answer's body passes the bound set for it
  };

  InfluxDbError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  static InfluxDbError query_invalid(std::string d) { return {Kind::QueryInvalid, std::move(d)}; }
  static InfluxDbError url_build(std::string d) { return {Kind::UrlBuild, std::move(d)}; }
  static InfluxDbError http_protocol(std::string d) { return {Kind::HttpProtocol, std::move(d)}; }
  static InfluxDbError response_decoding(std::string d) {
    return {Kind::ResponseDecoding, std::move(d)};
  }
  static InfluxDbError server_error(std::string d) { return {Kind::ServerError, std::move(d)}; }
  // `d`: the server's own error text, when its answer had one.
  static InfluxDbError not_authenticated(std::string d = {}) {
    return {Kind::NotAuthenticated, std::move(d)};
  }
  static InfluxDbError not_authorized(std::string d = {}) {
    return {Kind::NotAuthorized, std::move(d)};
  }
  static InfluxDbError connection_failed(std::string d) {
    return {Kind::ConnectionFailed, std::move(d)};
  }
  static InfluxDbError answer_too_large(std::string d) {
    return {Kind::AnswerTooLarge, std::move(d)};
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // The display text, e.g. "connection error: Connection refused". An authentication or
  // authorization error shows the server's own text after its fixed one, when there is one
  // ("authentication error. No or incorrect credentials: \"reader\" user is not authorized to
  // write to database \"plantdb\"").
  std::string to_string() const {
    switch (kind_) {
      case Kind::QueryInvalid: return "query is invalid: " + detail_;
      case Kind::UrlBuild: return "Failed to build URL: " + detail_;
      case Kind::HttpProtocol:
      case Kind::ResponseDecoding:
      case Kind::AnswerTooLarge: return "http protocol error: " + detail_;
      case Kind::ServerError: return "InfluxDB encountered the following error: " + detail_;
      case Kind::NotAuthenticated:
        return with_detail("authentication error. No or incorrect credentials");
      case Kind::NotAuthorized: return with_detail("authorization error. User not authorized");
      case Kind::ConnectionFailed: return "connection error: " + detail_;
    }
    return detail_;
  }

 private:
  std::string with_detail(std::string text) const {
    if (!detail_.empty()) text.append(": ").append(detail_);
    return text;
  }

  Kind kind_;
  std::string detail_;
};

template <class T>
using InfluxResult = std::expected<T, InfluxDbError>;

}  // namespace ormix::influx

template <>
struct fmt::formatter<ormix::influx::InfluxDbError> : fmt::formatter<std::string_view> {
  auto format(const ormix::influx::InfluxDbError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
