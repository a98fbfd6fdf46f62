// The reply path of a query and its check against the query's key expression.
#include "model/query.h"

#include <array>
#include <atomic>
#include <string_view>

namespace ormix {

struct ReplyRequest::Shared {
  Selector selector;
  std::shared_ptr<ReplySink> sink;
  std::optional<Interceptor> interceptor;
  bool any_key = false;  // `_anyke` is set: replies may be on any key
  // Set once the channel refused a reply; never cleared.
  mutable std::atomic<bool> closed{false};
};

namespace {

// Whether the selector's parameters allow replies on any key. A malformed _anyke (given twice)
// counts as absent. Read once per query rather than once per reply.
bool allows_any_key(const Selector& selector) {
  static constexpr std::array<std::string_view, 1> kAnyKe = {"_anyke"};
  auto flags = get_bools(selector, kAnyKe);
  return flags && !flags->empty() && (*flags)[0];
}

}  // namespace

Query::Query(Selector selector, std::shared_ptr<ReplySink> sink,
             std::optional<Interceptor> interceptor)
    : shared_(std::make_shared<const ReplyRequest::Shared>(
          selector, std::move(sink), std::move(interceptor), allows_any_key(selector))) {}

const Selector& Query::selector() const { return shared_->selector; }

bool Query::closed() const { return shared_->closed.load(std::memory_order_acquire); }

ReplyRequest Query::reply(Sample sample) const {
  if (shared_->interceptor && *shared_->interceptor) {
    sample = (**shared_->interceptor)(std::move(sample));
  }
  return ReplyRequest(shared_, std::move(sample));
}

ReplyRequest Query::reply_err(OError error) const {
  return ReplyRequest(shared_, std::unexpected(std::move(error)));
}

boost::asio::awaitable<Result<void>> ReplyRequest::res() && {
  if (!reply_) co_return fail("Replying errors is not yet supported!");
  const KeyExpr& query_key = query_->selector.key_expr();
  if (!query_->any_key && !intersects(reply_->key_expr.borrow(), query_key.borrow())) {
    co_return fail(
        "Attempted to reply on `{}`, which does not intersect with query `{}`, despite query "
        "only allowing replies on matching key expressions",
        reply_->key_expr.as_str(), query_key.as_str());
  }
  if (!query_->sink) {
    query_->closed.store(true, std::memory_order_release);
    co_return fail("The query's reply channel is closed");
  }
  auto sent = co_await query_->sink->send(std::move(*reply_));
  if (!sent) query_->closed.store(true, std::memory_order_release);
  co_return sent;
}

}  // namespace ormix
