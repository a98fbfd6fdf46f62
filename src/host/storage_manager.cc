// The storage manager: creation, routing, fan-out of operations, replies and destruction.
#include "host/storage_manager.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "host/plugin.h"
#include "model/log.h"

namespace ormix::host {
namespace {

namespace net = boost::asio;

// How many replies may wait in a query's channel before the storages wait for the querier.
constexpr std::size_t kReplyBuffer = 64;

spdlog::logger& host_log() { return log::logger("ormix_host"); }

// The message text of an escaped exception.
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Applies `interceptor` to `sample`; an interceptor that throws leaves the sample unchanged
// and is logged.
Sample intercept(const std::optional<Interceptor>& interceptor, Sample sample) {
  if (!interceptor || !*interceptor || !**interceptor) return sample;
  try {
    return (**interceptor)(sample);
  } catch (const std::exception& e) {
    host_log().error("Interceptor failed on `{}`: {}", sample.key_expr.as_str(), e.what());
    return sample;
  }
}

// One storage's pending operation.
template <class T>
struct PendingOp {
  std::string storage;
  Async<T> op;
};

// Runs every operation of `ops` at once on the current executor and yields their results in
// the order of `ops`. An exception escaping an operation becomes its error. (Each operation
// reports its end through a channel with room for all of them, so no report ever waits.)
template <class T>
net::awaitable<std::vector<StorageResult<T>>> all_at_once(std::vector<PendingOp<T>> ops) {
  using Ends = net::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Shared {
    Shared(net::any_io_executor executor, std::size_t n) : results(n), ends(executor, n) {}
    std::vector<Result<T>> results;
    Ends ends;
  };
  auto executor = co_await net::this_coro::executor;
  auto shared = std::make_shared<Shared>(executor, ops.size());

  // Start them all
  for (std::size_t i = 0; i < ops.size(); ++i) {
    net::co_spawn(executor, std::move(ops[i].op),
                  [shared, i](std::exception_ptr e, Result<T> result) {
                    if (e) result = std::unexpected(err("The operation raised: {}", describe(e)));
                    shared->results[i] = std::move(result);
                    shared->ends.try_send(boost::system::error_code{});
                  });
  }

  // Wait for every one of them to end
  for (std::size_t n = 0; n < ops.size(); ++n) {
    co_await shared->ends.async_receive(net::as_tuple(net::use_awaitable));
  }
  std::vector<StorageResult<T>> out;
  out.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    out.push_back({std::move(ops[i].storage), std::move(shared->results[i])});
  }
  co_return out;
}

// A query's reply channel. Each message is one reply, and an empty message ends the replies.
// (Closing the channel would drop the replies it still buffers.)
using ReplyChannel =
    net::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Sample>)>;

// The replies of one query on their way to the querier, and whether the querier walked away.
// (A querier that walks away does not close the channel: closing it would leave a storage that
// waits for room in it waiting for good. It lets the channel run empty, refusing every reply.)
struct ReplyQueue {
  ReplyQueue(net::any_io_executor executor, std::size_t size) : channel(executor, size) {}
  ReplyChannel channel;
  std::atomic<bool> walked_away{false};
};

// The querier's end of a query, as the storages' replies reach it.
class ChannelSink final : public ReplySink {
 public:
  explicit ChannelSink(std::shared_ptr<ReplyQueue> queue) : queue_(std::move(queue)) {}

  // Fails once the querier walked away, also after waiting for room in the channel.
  net::awaitable<Result<void>> send(Sample sample) override {
    if (queue_->walked_away.load(std::memory_order_acquire)) co_return walked_away();
    // Wait until the channel has taken the reply
    auto [ec] = co_await queue_->channel.async_send(boost::system::error_code{}, std::move(sample),
                                                    net::as_tuple(net::use_awaitable));
    if (ec) co_return fail("The querier no longer takes replies: {}", ec.message());
    if (queue_->walked_away.load(std::memory_order_acquire)) co_return walked_away();
    co_return Result<void>{};
  }

 private:
  static std::unexpected<OError> walked_away() {
    return fail("The querier no longer takes replies: it walked away");
  }

  std::shared_ptr<ReplyQueue> queue_;
};

// Hands every reply of `queue` to `on_reply` until the end of the replies, then closes the
// channel, so that a storage replying later fails instead of waiting. Once `on_reply` takes no
// more, the querier has walked away: the replies still coming are dropped. A handler that
// throws is logged and takes more.
net::awaitable<void> receive_replies(std::shared_ptr<ReplyQueue> queue, ReplyHandler on_reply) {
  for (;;) {
    auto [ec, sample] = co_await queue->channel.async_receive(net::as_tuple(net::use_awaitable));
    if (ec || !sample) break;
    if (queue->walked_away.load(std::memory_order_relaxed)) continue;
    try {
      if (!on_reply(std::move(*sample))) {
        queue->walked_away.store(true, std::memory_order_release);
      }
    } catch (const std::exception& e) {
      host_log().error("Reply handler failed: {}", e.what());
    }
  }
  queue->channel.close();
}

// Runs the storages' answers, keeps their results in `results`, then ends the replies. Every
// reply was taken by the channel before its storage's answer completed, so the end comes
// after all of them, and `results` is complete once the end is received.
net::awaitable<void> answer_then_end(std::vector<PendingOp<void>> ops,
                                     std::shared_ptr<ReplyQueue> queue,
                                     std::shared_ptr<std::vector<StorageResult<void>>> results) {
  *results = co_await all_at_once(std::move(ops));
  co_await queue->channel.async_send(boost::system::error_code{}, std::nullopt,
                                     net::as_tuple(net::use_awaitable));
}

// Lists the entries of the storages of `ops`, all at once.
net::awaitable<std::vector<StorageResult<Entries>>> list_entries(
    std::vector<PendingOp<Entries>> ops) {
  auto results = co_await all_at_once(std::move(ops));
  for (auto& r : results) {
    if (!r.result) {
      r.result = std::unexpected(err("Storage `{}` failed to list its entries", r.storage)
                                     .caused_by(std::move(r.result.error())));
    }
  }
  co_return results;
}

}  // namespace

StorageManager::StorageManager(ManagerOptions options, std::shared_ptr<const void> library)
    : library_(std::move(library)), work_(net::make_work_guard(io_)) {
  std::size_t threads = options.threads == 0 ? 1 : options.threads;
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Result<std::unique_ptr<StorageManager>> StorageManager::start(const HostConfig& config,
                                                              const std::string& plugin_path,
                                                              ManagerOptions options) {
  auto plugin = Plugin::load(plugin_path);
  if (!plugin) return std::unexpected(plugin.error());
  std::shared_ptr<Plugin> library = *plugin;
  VolumeFactory factory = [library](VolumeConfig volume) {
    return library->create_volume(std::move(volume));
  };
  return start(config, std::move(factory), options, library);
}

Result<std::unique_ptr<StorageManager>> StorageManager::start(const HostConfig& config,
                                                              VolumeFactory factory,
                                                              ManagerOptions options,
                                                              std::shared_ptr<const void> library) {
  std::unique_ptr<StorageManager> manager(new StorageManager(options, std::move(library)));
  manager->hidden_ = config.from_environment;

  // Create the volumes, on this thread
  for (const VolumeConfig& volume_config : config.volumes) {
    auto volume = factory(volume_config);
    if (!volume || !*volume) {
      OError cause = volume ? err("the plug-in returned no volume") : volume.error();
      manager->close_logging_failures();
      return std::unexpected(
          err("Cannot create the volume `{}`", volume_config.name).caused_by(std::move(cause)));
    }
    VolumeEntry entry{volume_config.name, std::move(*volume), std::nullopt, std::nullopt};
    entry.incoming = entry.volume->incoming_data_interceptor();
    entry.outbound = entry.volume->outbound_data_interceptor();
    manager->volumes_.push_back(std::move(entry));
    host_log().debug("Created the volume `{}`", volume_config.name);
  }

  // Create the storages, one at a time, on the executor
  for (const StorageConfig& storage_config : config.storages) {
    std::size_t index = 0;
    while (index < manager->volumes_.size() &&
           manager->volumes_[index].name != storage_config.volume_id) {
      ++index;
    }
    if (index == manager->volumes_.size()) {
      manager->close_logging_failures();
      return fail("Cannot create the storage `{}`: its volume `{}` is not configured",
                  storage_config.name, storage_config.volume_id);
    }
    Volume& volume = *manager->volumes_[index].volume;
    auto storage = manager->run(volume.create_storage(storage_config));
    if (!storage || !*storage) {
      OError cause = storage ? err("the plug-in returned no storage") : storage.error();
      manager->close_logging_failures();
      return std::unexpected(
          err("Cannot create the storage `{}`", storage_config.name).caused_by(std::move(cause)));
    }
    manager->storages_.push_back(
        StorageEntry{storage_config.name, storage_config.key_expr, index, std::move(*storage)});
    host_log().debug("Created the storage `{}` on `{}`", storage_config.name,
                     storage_config.key_expr.as_str());
  }
  return manager;
}

StorageManager::~StorageManager() { close_logging_failures(); }

void StorageManager::close_logging_failures() {
  for (const OError& failure : close()) host_log().error("{}", failure.to_string());
}

std::vector<OError> StorageManager::close() {
  if (closed_) return {};
  closed_ = true;

  // Apply the closure policies, in reverse order of creation
  std::vector<OError> failures;
  for (auto entry = storages_.rbegin(); entry != storages_.rend(); ++entry) {
    host_log().debug("Closing the storage `{}`", entry->name);
    auto closed = run(entry->storage->close());
    if (!closed) {
      failures.push_back(err("Storage `{}` failed to apply its closure policy", entry->name)
                             .caused_by(std::move(closed.error())));
    }
  }

  // Destroy the storages, then the volumes, on one of the executor's threads
  std::promise<void> destroyed;
  net::post(io_, [this, &destroyed] {
    while (!storages_.empty()) {
      host_log().debug("Destroying the storage `{}`", storages_.back().name);
      storages_.pop_back();
    }
    while (!volumes_.empty()) volumes_.pop_back();
    destroyed.set_value();
  });
  destroyed.get_future().wait();

  // Stop the executor
  work_.reset();
  io_.stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  return failures;
}

std::vector<std::string> StorageManager::storage_names() const {
  std::vector<std::string> names;
  for (const StorageEntry& entry : storages_) names.push_back(entry.name);
  return names;
}

Async<std::vector<StorageResult<InsertionOutcome>>> StorageManager::on_sample(Sample sample,
                                                                              bool stamp) {
  if (stamp && !sample.timestamp) sample.timestamp = clock_.new_timestamp();

  // Route the sample to the storages that include its key
  std::vector<PendingOp<InsertionOutcome>> ops;
  for (StorageEntry& entry : storages_) {
    if (!includes(entry.key_expr.borrow(), sample.key_expr.borrow())) continue;
    ops.push_back(
        {entry.name, entry.storage->on_sample(intercept(volumes_[entry.volume].incoming, sample))});
  }
  if (ops.empty()) {
    co_return fail("No storage serves the key `{}`", sample.key_expr.as_str());
  }

  // Store it in all of them at once
  auto results = co_await all_at_once(std::move(ops));
  for (auto& r : results) {
    if (!r.result) {
      r.result = std::unexpected(err("Storage `{}` failed to store the sample on `{}`", r.storage,
                                     sample.key_expr.as_str())
                                     .caused_by(std::move(r.result.error())));
    }
  }
  co_return results;
}

Async<std::vector<StorageResult<void>>> StorageManager::query(
    Selector selector, ReplyHandler on_reply, std::optional<Interceptor> interceptor) {
  auto executor = co_await net::this_coro::executor;
  auto queue = std::make_shared<ReplyQueue>(executor, kReplyBuffer);
  auto sink = std::make_shared<ChannelSink>(queue);

  // Route the query to the storages that intersect its key expression
  std::vector<PendingOp<void>> ops;
  for (StorageEntry& entry : storages_) {
    if (!intersects(entry.key_expr.borrow(), selector.key_expr().borrow())) continue;
    Query query(selector, sink, interceptor ? interceptor : volumes_[entry.volume].outbound);
    ops.push_back({entry.name, entry.storage->on_query(std::move(query))});
  }
  if (ops.empty()) {
    co_return fail("No storage serves keys that intersect `{}`", selector.key_expr().as_str());
  }

  // Let the storages answer while their replies go to the querier
  auto answered = std::make_shared<std::vector<StorageResult<void>>>();
  net::co_spawn(executor, answer_then_end(std::move(ops), queue, answered), net::detached);
  co_await receive_replies(queue, std::move(on_reply));
  std::vector<StorageResult<void>> results = std::move(*answered);
  for (auto& r : results) {
    if (!r.result) {
      r.result =
          std::unexpected(err("Storage `{}` failed to answer `{}`", r.storage, selector.to_string())
                              .caused_by(std::move(r.result.error())));
    }
  }
  co_return results;
}

Async<std::vector<StorageResult<Entries>>> StorageManager::entries(
    std::optional<std::string> storage) {
  std::vector<PendingOp<Entries>> ops;
  for (StorageEntry& entry : storages_) {
    if (storage && entry.name != *storage) continue;
    ops.push_back({entry.name, entry.storage->get_all_entries()});
  }
  if (ops.empty()) {
    if (storage) co_return fail("No storage is named `{}`", *storage);
    co_return fail("No storage is configured");
  }
  co_return co_await list_entries(std::move(ops));
}

Async<std::vector<StorageResult<Entries>>> StorageManager::entries_intersecting(KeyExpr key_expr) {
  std::vector<PendingOp<Entries>> ops;
  for (StorageEntry& entry : storages_) {
    if (!intersects(entry.key_expr.borrow(), key_expr.borrow())) continue;
    ops.push_back({entry.name, entry.storage->get_all_entries()});
  }
  if (ops.empty()) {
    co_return fail("No storage serves keys that intersect `{}`", key_expr.as_str());
  }
  co_return co_await list_entries(std::move(ops));
}

Async<std::optional<Timestamp>> StorageManager::deletion_time(std::string storage, KeyExpr key) {
  for (StorageEntry& entry : storages_) {
    if (entry.name == storage) co_return co_await entry.storage->deletion_time(std::move(key));
  }
  co_return fail("No storage is named `{}`", storage);
}

Async<std::vector<StorageResult<std::vector<OwnedKeyExpr>>>> StorageManager::purge_markers(
    KeyExpr key_expr) {
  std::vector<StorageResult<std::vector<OwnedKeyExpr>>> results;
  for (StorageEntry& entry : storages_) {
    if (!intersects(entry.key_expr.borrow(), key_expr.borrow())) continue;
    auto purged = co_await entry.storage->purge_markers(key_expr);
    if (!purged) {
      purged = std::unexpected(err("Storage `{}` failed to purge its deletion markers", entry.name)
                                   .caused_by(std::move(purged.error())));
    }
    results.push_back({entry.name, std::move(purged)});
  }
  if (results.empty()) {
    co_return fail("No storage serves keys that intersect `{}`", key_expr.as_str());
  }
  co_return results;
}

namespace {

// Replaces the hidden texts in every string value of `value`.
void hide_in_strings(Json& value, std::span<const HiddenText> hidden) {
  if (value.is_string()) {
    value = hide_texts(value.get_ref<const std::string&>(), hidden);
  } else if (value.is_structured()) {
    for (Json& member : value) hide_in_strings(member, hidden);
  }
}

}  // namespace

Json StorageManager::status() const {
  Json volumes = Json::object();
  for (const VolumeEntry& entry : volumes_) volumes[entry.name] = entry.volume->get_admin_status();
  Json storages = Json::object();
  for (const StorageEntry& entry : storages_) {
    storages[entry.name] = entry.storage->get_admin_status();
  }
  Json forms = {{"volumes", std::move(volumes)}, {"storages", std::move(storages)}};
  if (!hidden_.empty()) hide_in_strings(forms, hidden_);
  return forms;
}

}  // namespace ormix::host
