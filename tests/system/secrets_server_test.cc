// The accounts' passwords stay secret: a whole run of operations at trace level, failures
// included, shows them in no log line, no error text and no administration form, and the
// requests carry them only in their Authorization header. Prints "secrets:" lines of figures.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/statements.h"
#include "testing/eventually.h"
#include "testing/fake_http_server.h"
#include "testing/live_test_support.h"
#include "testing/log_capture.h"

namespace ormix::plugin {
namespace {

using namespace live;
using namespace std::chrono_literals;

// One account, and the forms in which its password could leak.
struct Account {
  std::string user;
  std::string password;

  // The password as it is, percent-encoded as in a query string, and the base64 of the
  // Authorization header's credentials.
  std::vector<std::string> secret_forms() const {
    std::string encoded;
    for (unsigned char c : password) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        encoded.push_back(static_cast<char>(c));
      } else {
        encoded += fmt::format("%{:02X}", c);
      }
    }
    return {password, encoded, base64_encode(user + ":" + password)};
  }
};

// A distinctive account: a unique user name and a password made of letters, digits and
// characters that a query string would encode.
Account distinctive_account(std::string_view stem) {
  const std::string user = unique_name(stem);
  return {user, "Zx9#" + user.substr(user.size() - 12) + "%s3cr3t&Q"};
}

// Everything a caller or an operator can read of a run: log lines, error texts, forms.
class Witness {
 public:
  void error(const OError& e) { texts_.push_back(e.to_string()); }
  template <class T>
  void result(const Result<T>& r) {
    if (!r) error(r.error());
  }
  void form(const Json& form) { texts_.push_back(form.dump()); }
  void logs(const std::vector<testing::LogCapture::Line>& lines) {
    for (const auto& line : lines) texts_.push_back(line.message);
  }

  // The texts that hold a secret form of one of `accounts`' passwords.
  std::vector<std::string> leaks(const std::vector<Account>& accounts) const {
    std::vector<std::string> found;
    for (const std::string& text : texts_) {
      for (const Account& account : accounts) {
        for (const std::string& secret : account.secret_forms()) {
          if (text.find(secret) != std::string::npos) found.push_back(text);
        }
      }
    }
    return found;
  }
  std::size_t size() const { return texts_.size(); }
  bool contains(std::string_view part) const {
    return std::ranges::any_of(
        texts_, [&](const std::string& t) { return t.find(part) != std::string::npos; });
  }

 private:
  std::vector<std::string> texts_;
};

// The captures of the plug-in's and the timer's logs, made once for the whole process and never
// removed: the storages' timer tasks may still log on the runtime's threads after a test has
// destroyed their storages, and a capture must not leave its logger while they do. Made after
// the back end is installed, which sets every logger's level.
testing::LogCapture& capture(spdlog::logger& logger) {
  static const bool installed = (log::install(), true);
  (void)installed;
  static auto* plugin_capture = new testing::LogCapture(log::plugin());
  static auto* timer_capture = new testing::LogCapture(log::timer());
  return &logger == &log::plugin() ? *plugin_capture : *timer_capture;
}

// The lines that `logger` wrote since it had written `mark` lines.
std::vector<testing::LogCapture::Line> lines_since(spdlog::logger& logger, std::size_t mark) {
  auto lines = capture(logger).lines();
  lines.erase(lines.begin(), lines.begin() + std::min(mark, lines.size()));
  return lines;
}

void print_figures(const char* what, std::size_t texts, std::size_t leaks) {
  std::printf("secrets: %s: %zu texts checked, %zu secrets found\n", what, texts, leaks);
}

// Volume and storage accounts on a server with authentication: creation, puts, an outdated
// put, deletes and their deferred drop, queries, entries, refusals of a wrong password and of
// a revoked account, and closure, all logged at trace level.
TEST(SecretsServerTest, PasswordsAppearInNoLogErrorOrForm) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, s, /*auth=*/true);
  const Account volume_account = distinctive_account("volume");
  const Account storage_account = distinctive_account("storage");
  run_statement(s, "CREATE USER " + quote_identifier(volume_account.user) + " WITH PASSWORD '" +
                       volume_account.password + "' WITH ALL PRIVILEGES");
  run_statement(s, "CREATE USER " + quote_identifier(storage_account.user) + " WITH PASSWORD '" +
                       storage_account.password + "'");
  Witness witness;
  {
    const std::size_t plugin_mark = capture(log::plugin()).lines().size();
    const std::size_t timer_mark = capture(log::timer()).lines().size();
    const std::string db = unique_name("secrets");
    const Json storage_private = {{"username", storage_account.user},
                                  {"password", storage_account.password}};
    {
      auto volume = make_volume(s.url, volume_account.user, volume_account.password);
      ASSERT_TRUE(volume) << volume.error().to_string();
      witness.form((*volume)->get_admin_status());
      auto storage = make_storage(**volume, {{"db", db},
                                             {"create_db", true},
                                             {"on_closure", "drop_db"},
                                             {"private", storage_private}});
      ASSERT_TRUE(storage) << storage.error().to_string();
      witness.form((*storage)->get_admin_status());
      auto second = make_storage(
          **volume, {{"db", db}, {"on_closure", "drop_series"}, {"private", storage_private}});
      ASSERT_TRUE(second) << second.error().to_string();

      // Puts, an outdated put and deletes, whose drops run five seconds later
      witness.result(block((*storage)->on_sample(put_sample("secret/a", "1", stamp_ms(1000)))));
      witness.result(block((*storage)->on_sample(delete_sample("secret/a", stamp_ms(2000)))));
      witness.result(block((*storage)->on_sample(put_sample("secret/a", "old", stamp_ms(1500)))));
      witness.result(block((*storage)->on_sample(put_sample("secret/b", "2"))));
      witness.result(block((*storage)->on_sample(delete_sample("secret/c"))));
      for (const char* selector : {"secret/**", "secret/*?_time=[..]", "other/**"}) {
        witness.result(answer(**storage, selector).result);
      }
      witness.result(block((*storage)->get_all_entries()));
      // The drops fall due 5 s after their deletes, later on a loaded machine: done once no
      // marker series is left
      std::this_thread::sleep_for(5s);
      EXPECT_TRUE(testing::eventually(
          [&] {
            auto series = block(admin_client(s, db).run_query("SHOW SERIES"));
            return series && series->find("kind=DEL") == std::string::npos;
          },
          30s, 100ms))
          << "the deferred drops have not run";

      // Refusals: wrong passwords, then the storage's account revoked
      witness.result(make_volume(s.url, volume_account.user, "wrong-" + volume_account.password));
      witness.result(make_storage(**volume, {{"db", db},
                                             {"username", storage_account.user},
                                             {"password", "wrong-" + storage_account.password}}));
      run_statement(s, "REVOKE ALL ON " + quote_identifier(db) + " FROM " +
                           quote_identifier(storage_account.user));
      witness.result(block((*storage)->on_sample(put_sample("secret/a", "3"))));
      witness.result(block((*storage)->on_sample(delete_sample("secret/a"))));
      witness.result(answer(**storage, "secret/**").result);
      witness.result(block((*storage)->get_all_entries()));

      // Public credentials draw a warning that masks them
      Json public_props = {
          {"url", s.url}, {"username", volume_account.user}, {"password", volume_account.password}};
      witness.result(
          create_volume(VolumeConfig{"public", std::nullopt, std::nullopt, false, public_props}));
      // Closure: drop_series (revoked account: refused), then drop_db
      second->reset();
      storage->reset();
    }
    const auto plugin_lines = lines_since(log::plugin(), plugin_mark);
    witness.logs(plugin_lines);
    witness.logs(lines_since(log::timer(), timer_mark));
    EXPECT_GT(plugin_lines.size(), 20u);
  }
  EXPECT_TRUE(witness.contains("authorization error. User not authorized"));
  EXPECT_TRUE(witness.contains("authentication error. No or incorrect credentials"));
  const auto leaks = witness.leaks({volume_account, storage_account});
  for (const std::string& leak : leaks) ADD_FAILURE() << "a secret in: " << leak;
  print_figures("live server, trace logs, errors and forms", witness.size(), leaks.size());
}

// The requests of a whole run, failures included, seen by a scripted server: the password
// travels only in the Authorization header, as the base64 of "user:password".
TEST(SecretsServerTest, RequestsCarryThePasswordOnlyInTheAuthorizationHeader) {
  using testing::ScriptedAnswer;
  const Account volume_account = distinctive_account("volume");
  const Account storage_account = distinctive_account("storage");
  testing::FakeHttpServer server;
  Witness witness;
  {
    const std::size_t plugin_mark = capture(log::plugin()).lines().size();
    auto volume = make_volume(server.url(), volume_account.user, volume_account.password);
    ASSERT_TRUE(volume) << volume.error().to_string();
    witness.form((*volume)->get_admin_status());
    auto storage = make_storage(
        **volume, {{"db", "d"},
                   {"create_db", true},
                   {"on_closure", "drop_db"},
                   {"private",
                    {{"username", storage_account.user}, {"password", storage_account.password}}}});
    ASSERT_TRUE(storage) << storage.error().to_string();
    witness.form((*storage)->get_admin_status());
    witness.result(block((*storage)->on_sample(put_sample("k", "v"))));
    witness.result(block((*storage)->on_sample(delete_sample("k"))));
    witness.result(answer(**storage, "**").result);
    witness.result(block((*storage)->get_all_entries()));
    server.script({ScriptedAnswer::json(R"({"error":"authorization failed"})", 401),
                   ScriptedAnswer::json(R"({"error":"not authorized"})", 403),
                   ScriptedAnswer::json(R"({"error":"not authorized"})", 403),
                   ScriptedAnswer::text("<html>oops</html>", "text/html", 500)});
    for (int i = 0; i < 4; ++i) {
      witness.result(block((*storage)->on_sample(put_sample("k", "v"))));
    }
    storage->reset();
    witness.logs(lines_since(log::plugin(), plugin_mark));
  }

  // Who sent what: the volume's account creates and drops, the storage's reads and writes
  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 10u);
  std::size_t leaks = 0;
  for (const auto& request : requests) {
    SCOPED_TRACE(request.method + " " + request.target);
    std::string visible =
        request.method + " " + request.target + " " + request.path + " " + request.body;
    for (const auto& [name, value] : request.params) visible += " " + name + "=" + value;
    std::optional<std::string> authorization;
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower == "authorization") {
        authorization = value;
      } else {
        visible += " " + name + ": " + value;
      }
    }
    for (const Account& account : {volume_account, storage_account}) {
      for (const std::string& secret : account.secret_forms()) {
        if (visible.find(secret) != std::string::npos) {
          ++leaks;
          ADD_FAILURE() << "a secret outside the Authorization header";
        }
      }
    }
    EXPECT_FALSE(request.param("u") || request.param("p"));
    ASSERT_TRUE(authorization);
    EXPECT_TRUE(*authorization ==
                    "Basic " + base64_encode(volume_account.user + ":" + volume_account.password) ||
                *authorization ==
                    "Basic " + base64_encode(storage_account.user + ":" + storage_account.password))
        << *authorization;
  }
  const auto texts = witness.leaks({volume_account, storage_account});
  for (const std::string& leak : texts) ADD_FAILURE() << "a secret in: " << leak;
  print_figures("scripted server, requests", requests.size(), leaks);
  print_figures("scripted server, logs, errors and forms", witness.size(), texts.size());
}

}  // namespace
}  // namespace ormix::plugin
