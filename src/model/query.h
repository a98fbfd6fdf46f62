// The host's query object as a storage sees it: a selector, and a reply path that checks every
// reply against the query before the querier's channel takes it.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "model/error.h"
#include "model/sample.h"
#include "model/selector.h"

namespace ormix {

// The querier's end of a query's reply channel; implemented by the host. send() completes once
// the channel has taken the sample, or with an error when the channel is closed: the querier
// takes no more replies (it walked away). Must be safe to call from any thread.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual boost::asio::awaitable<Result<void>> send(Sample sample) = 0;
};

class Query;

// One reply on its way to the querier. Completing it (res()) runs the reply check and, when
// that passes, hands the sample to the querier's channel.
class ReplyRequest {
 public:
  // Completes the reply: fails with "Replying errors is not yet supported!" for an error
  // reply; fails when the sample's key does not intersect the query's key expression (unless
  // the query's parameters allow any key with `_anyke`); otherwise yields the channel's
  // outcome, a failure of which closes the query (Query::closed).
  boost::asio::awaitable<Result<void>> res() &&;

 private:
  friend class Query;
  struct Shared;
  ReplyRequest(std::shared_ptr<const Shared> query, Result<Sample> reply)
      : query_(std::move(query)), reply_(std::move(reply)) {}

  std::shared_ptr<const Shared> query_;
  Result<Sample> reply_;
};

// A query: its selector and its reply path. Cheap to copy (copies share the reply channel).
class Query {
 public:
  Query(Selector selector, std::shared_ptr<ReplySink> sink,
        std::optional<Interceptor> interceptor = std::nullopt);

  const Selector& selector() const;

  // Applies the query's interceptor, if any, to `sample` and returns the reply request.
  ReplyRequest reply(Sample sample) const;
  // A reply carrying an error instead of a sample (refused when completed).
  ReplyRequest reply_err(OError error) const;

  // Whether the querier's channel refused a reply of this query (or of a copy): the querier
  // takes no more replies, so that answering it further is wasted. A reply refused by the
  // check against the key expression does not close the query. Safe from any thread.
  bool closed() const;

 private:
  std::shared_ptr<const ReplyRequest::Shared> shared_;
};

}  // namespace ormix
