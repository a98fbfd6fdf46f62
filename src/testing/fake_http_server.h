// FakeHttpServer: a scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients. It
// records every request and answers each from a queue of scripted answers, and can also
// hang, drop a request unanswered, or close a kept-alive connection after answering.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ormix::testing {

// One request as the server received it.
struct RecordedRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent, e.g. "//query?db=&q=SHOW%20DATABASES"
  std::string path;    // the target's path, percent-decoded
  // The query-string parameters in order, decoded as a form ("+" is a space).
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::size_t connection = 0;   // which accepted connection it came on, from 0
  std::string tls_server_name;  // the name the client asked for in TLS (SNI); empty without
  // The requests being answered once it had arrived whole, itself included: received whole,
  // their answer not yet sent (nor dropped, nor given up by a hanging connection).
  std::size_t in_flight = 0;

  // The value of the first parameter `name`, if any.
  std::optional<std::string> param(std::string_view name) const;
  // The value of the first header `name` (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// How the server treats one request.
struct ScriptedAnswer {
  enum class Action {
    Answer,          // send the answer and keep the connection open
    AnswerAndClose,  // send the answer (still saying keep-alive), then close the connection
    Drop,            // close the connection without answering
    Hang,            // never answer; keep the connection open until the client closes it
  };

  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
  std::string body;
  bool chunked = false;  // send the body chunked rather than with a Content-Length
  Action action = Action::Answer;
  // When above zero, the head goes at once and the body follows `pace_bytes` bytes at a time,
  // one piece every `pace` (not with `chunked`).
  std::chrono::milliseconds pace{0};
  std::size_t pace_bytes = 1;
  // The Content-Length announced in place of the body's size (not with `chunked`): a larger
  // one with AnswerAndClose leaves the answer cut short.
  std::optional<std::uint64_t> content_length;
  // Sends the body with neither a Content-Length nor chunked framing (not with `chunked`), and
  // closes the connection after it: the body ends where the connection does.
  bool unframed = false;
  // Answers as soon as the request's head has arrived, leaving its body unread, then closes
  // the connection as a server refusing too large a body does: it stops sending, waits
  // `linger` for the client to read the answer, and closes with the body still unread (which
  // resets the connection).
  bool before_body = false;
  std::chrono::milliseconds linger{500};

  // A JSON answer ("application/json").
  static ScriptedAnswer json(std::string body, unsigned status = 200);
  // An answer with the given content type.
  static ScriptedAnswer text(std::string body, std::string content_type, unsigned status = 200);
  // An answer with no body, such as the 204 of a successful write.
  static ScriptedAnswer empty(unsigned status);
  // A request treated with `action` (Drop or Hang).
  static ScriptedAnswer with(Action action);
};

// The certificate (PEM, possibly a chain) and private key (PEM) of a server speaking TLS.
struct TlsIdentity {
  std::string certificate_file;
  std::string key_file;
};

// Listens on 127.0.0.1 on a free port as soon as it is constructed and serves on its own
// thread until destroyed, over TLS when given an identity (construction then throws when the
// identity cannot be loaded). Requests take the scripted answers in order, whatever their
// connection; once the script is used up, each request gets the default answer (a 200 JSON
// answer {"results":[{"statement_id":0}]}). Thread-safe.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::optional<TlsIdentity> tls = std::nullopt);
  // Stops serving, closes every connection (hanging ones included) and joins the thread.
  ~FakeHttpServer();

  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://<host>:<port>", or "https://..." with TLS.
  std::string url(std::string_view host = "127.0.0.1") const;
  std::uint16_t port() const;

  // Appends answers to the script.
  void script(ScriptedAnswer answer);
  void script(std::vector<ScriptedAnswer> answers);
  // Replaces the answer given once the script is used up.
  void set_default(ScriptedAnswer answer);
  // Answers each request for which `responder` gives an answer with that one, ahead of the
  // script (which the others take as before): for requests whose order of arrival is not
  // known. Called on the server's thread, one request at a time.
  using Responder = std::function<std::optional<ScriptedAnswer>(const RecordedRequest&)>;
  void set_responder(Responder responder);

  // The requests received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // The connections accepted so far, and those that have ended (closed by either side).
  std::size_t connections_accepted() const;
  std::size_t connections_closed() const;

  // Waits up to `timeout` until `n` requests have arrived, or `n` connections have ended.
  // Returns whether they did.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace ormix::testing
