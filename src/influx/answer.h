// Answers of the InfluxDB 1.x HTTP API: what a status and a body mean, success or the
// InfluxDbError they give. Pure: the transport's outcome goes in as plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "influx/body.h"
#include "influx/decode.h"
#include "influx/error.h"

namespace ormix::influx {

// Bytes of a failed answer's body that its error shows.
inline constexpr std::size_t kShownBodyBytes = 200;

// The error of an answer outside 2xx that carries no "error" member (ServerError): its
// status, with the standard reason phrase, and the start of its body made printable (quoted
// and escaped, bytes of a start that is not UTF-8 replaced by U+FFFD, a character that the
// limit of kShownBodyBytes splits left out whole), e.g.
//   the server answered with status 502 (Bad Gateway): "<html>\r\n<head>..." (first 200 of 552
//   bytes)
InfluxDbError status_error(unsigned status, std::string_view body);

// The answer of a statement run for its text, or of a write: the body of a 2xx answer, UTF-8
// and read whole, without an "error" member. `failure` says why the body was not read whole,
// when it was not; `limit` is the bound that the request set on it. In order: a body past its
// limit (TooLarge) gives AnswerTooLarge naming `limit`, whatever the status; 401 gives
// NotAuthorized and 403 NotAuthenticated, whatever the body; a body otherwise not read whole
// gives ResponseDecoding ("response could not be converted to UTF-8", the failure's message
// after it); 413 (a body larger than the server takes) gives ServerError with the server's
// "error" text unquoted, else status_error's text, followed by a note naming InfluxDB's
// `max-body-size`; a UTF-8 body holding "error" gives ServerError with the whole body; any other
// status outside 2xx gives status_error; a body that is not UTF-8 gives ResponseDecoding.
InfluxResult<std::string> text_answer(unsigned status, std::string_view body,
                                      const std::optional<BodyFailure>& failure,
                                      std::uint64_t limit);

// The answer of a read statement: the parsed results of a 2xx answer. A body past `limit`
// gives AnswerTooLarge as in text_answer; 401 and 403 as in text_answer; a body cut short gives
// HttpProtocol with the transport's message, and one that could not be inflated (Corrupt)
// ResponseDecoding with the inflater's; outside 2xx, the server's own error (ServerError) when
// the body is an object with an "error" member, else status_error.
InfluxResult<StatementResults> read_answer(unsigned status, Body body,
                                           std::optional<BodyFailure> failure, std::uint64_t limit);

// The outcome of a streamed read statement once its answer is over: success when the body of a
// 2xx answer went to its reader whole (`streamed`) as `lines` lines, one at least. Otherwise it
// fails as read_answer does for `body` (read whole, when the answer was not streamed), except
// that a body or a line past its limit (TooLarge) fails as one cut short does: HttpProtocol
// with the transport's message.
InfluxResult<void> stream_answer(unsigned status, bool streamed, std::size_t lines, Body body,
                                 std::optional<BodyFailure> failure);

}  // namespace ormix::influx
