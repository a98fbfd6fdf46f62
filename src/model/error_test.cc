/*
 * Checks how errors carry their message, source place and cause, and how they read once turned
 * into text. Errors are built in place, chained with caused_by, returned through Result values,
 * and then compared with exact strings. Expected places come from __LINE__ taken right beside the
 * construction, so the checks depend on how the statements are laid out.
 */
#include "model/error.h"

#include <gtest/gtest.h>

namespace ormix {
namespace {

TEST(OErrorTest, DisplaysMessageLocationAndCause) {
  OError inner("inner failure");
  // Must stay directly below the construction it measures: __LINE__ is this line, and one less is
  // where the error was made. A line inserted between them breaks the expected text.
  const std::uint32_t inner_line = __LINE__ - 1;
  OError outer = err("outer {} {}", "with", 2).caused_by(inner);
  const std::uint32_t outer_line = __LINE__ - 1;

  EXPECT_EQ(inner.file(), "src/model/error_test.cc");
  EXPECT_EQ(inner.line(), inner_line);
  // An error built from a message alone reports -128 as its errno value.
  EXPECT_EQ(inner.errno_value(), -128);
  EXPECT_EQ(inner.cause(), nullptr);
  EXPECT_EQ(inner.to_string(),
            fmt::format("inner failure at src/model/error_test.cc:{}.", inner_line));
  EXPECT_EQ(outer.to_string(),
            fmt::format("outer with 2 at src/model/error_test.cc:{}. - Caused by inner failure at "
                        "src/model/error_test.cc:{}.",
                        outer_line, inner_line));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "inner failure");
}

TEST(OErrorTest, FailReturnsUnexpectedWithCallerLocation) {
  auto f = []() -> Result<int> { return fail("bad {}", 7); };
  Result<int> r = f();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bad 7");
  EXPECT_EQ(r.error().file(), "src/model/error_test.cc");
}

// A forwarded error is the one raised, whatever the caller's value type: its message, place and
// cause, not the place that forwards it.
TEST(OErrorTest, ForwardErrorPassesTheFailureOnWhole) {
  const OError raised = OError("inner").caused_by(err("root"));
  // The error and its root cause are built on one source line, so this single number serves for
  // both places in the expected text.
  const std::uint32_t raised_line = __LINE__ - 1;
  auto raise = [&]() -> Result<int> { return std::unexpected(raised); };
  auto forward = [&]() -> Result<std::string> {
    auto number = raise();
    if (!number) return forward_error(number);
    return std::to_string(*number);
  };
  auto forward_temporary = [&]() -> Result<void> { return forward_error(raise()); };
  // A braced list needs one element type, so the error of the Result<void> is wrapped again as a
  // Result<std::string>; both forwarding paths then share the same checks.
  for (const Result<std::string>& forwarded :
       {forward(), Result<std::string>(std::unexpected(forward_temporary().error()))}) {
    ASSERT_FALSE(forwarded.has_value());
    EXPECT_EQ(forwarded.error().to_string(),
              fmt::format("inner at src/model/error_test.cc:{0}. - Caused by root at "
                          "src/model/error_test.cc:{0}.",
                          raised_line));
  }
  // Any error type, moved rather than copied
  auto moved = []() -> std::expected<void, std::unique_ptr<int>> {
    // A unique_ptr can't be copied, so this compiles only if forward_error moves the error out,
    // even from a named variable.
    std::expected<int, std::unique_ptr<int>> failed = std::unexpected(std::make_unique<int>(7));
    return forward_error(failed);
  }();
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(*moved.error(), 7);
}

TEST(OErrorTest, MessageChainLeavesOutEveryLocation) {
  OError inner("inner failure");
  const struct {
    const char* name;
    OError error;
    std::string chain;
  } cases[] = {
      {"one", inner, "inner failure"},
      {"with a cause", err("outer").caused_by(inner), "outer - Caused by inner failure"},
      {"formatted into a message", err("put failed : {}", inner), "put failed : inner failure"},
      {"formatted, with a cause",
       err("put failed : {}", err("write").caused_by(inner)).caused_by(OError("last")),
       "put failed : write - Caused by inner failure - Caused by last"},
      {"formatted in parentheses", err("Invalid time \"x\" ({})", inner),
       "Invalid time \"x\" (inner failure)"},
      {"an empty message", OError(""), ""},
      {"look-alikes stay",
       OError("look at src/a.cc:1.2 and at a.cc:3. and at src/b.txt:4. at src/c.cc:x. (at "
              "src/d.cc:5.x)"),
       "look at src/a.cc:1.2 and at a.cc:3. and at src/b.txt:4. at src/c.cc:x. (at "
       "src/d.cc:5.x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On a mismatch the full text, places included, is printed beside the chain.
    EXPECT_EQ(message_chain(c.error), c.chain) << c.error.to_string();
  }
}

}  // namespace
}  // namespace ormix
