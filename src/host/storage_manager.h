// The storage manager: creates the configured volumes and storages, routes samples and queries
// to the storages that serve their keys, carries replies back to the querier, and destroys
// everything in reverse order at the end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <concepts>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/hlc.h"
#include "host/host_config.h"
#include "model/config.h"
#include "model/error.h"
#include "model/plugin_api.h"
#include "model/query.h"
#include "model/sample.h"
#include "model/selector.h"

namespace ormix::host {

// How a manager runs.
struct ManagerOptions {
  std::size_t threads = 4;  // threads of the manager's executor; 0 counts as 1
};

// Makes a volume from its configuration, blocking the calling thread (a plain thread, never
// one of the executor's).
using VolumeFactory = std::function<Result<std::unique_ptr<Volume>>(VolumeConfig)>;

// The result of one operation on one of the storages it was routed to.
template <class T>
struct StorageResult {
  std::string storage;  // the storage's name
  Result<T> result;
};

// Receives the replies of a query one at a time, in the order they arrive, on an executor
// thread, and tells whether it takes more: once it returns false, it is handed no further
// reply, and the storages' later replies are refused, so that they can stop answering (a
// handler that returns nothing takes them all). Must not block for long, nor throw.
class ReplyHandler {
 public:
  ReplyHandler() = default;
  template <class F>
  requires std::invocable<F&, Sample> ReplyHandler(
      F handler) {  // NOLINT(google-explicit-constructor): a handler stands for it
    if constexpr (std::is_convertible_v<std::invoke_result_t<F&, Sample>, bool>) {
      handler_ = std::move(handler);
    } else {
      handler_ = [handler = std::move(handler)](Sample sample) mutable {
        handler(std::move(sample));
        return true;
      };
    }
  }

  // Hands `sample` to the handler; whether it takes more. An empty handler takes them all.
  bool operator()(Sample sample) const { return !handler_ || handler_(std::move(sample)); }

 private:
  std::function<bool(Sample)> handler_;
};

// Owns one executor (an io_context with its threads), the volumes and the storages.
// Operations may be in flight together and may be started from any thread; start, run and close
// must not be called from the manager's own executor threads.
class StorageManager {
 public:
  // Loads the plug-in at `plugin_path`, then creates every volume of `config` with it (on the
  // calling thread) and every storage (on the executor, one at a time). The plug-in stays
  // loaded until the manager is destroyed. On the first failure, what was created is destroyed
  // in reverse order and the error is returned, naming the volume or storage.
  static Result<std::unique_ptr<StorageManager>> start(const HostConfig& config,
                                                       const std::string& plugin_path,
                                                       ManagerOptions options = {});

  // The same with volumes made by `factory`; `library` is kept until everything made by the
  // factory is destroyed (the plug-in that holds their code, or nothing).
  static Result<std::unique_ptr<StorageManager>> start(const HostConfig& config,
                                                       VolumeFactory factory,
                                                       ManagerOptions options = {},
                                                       std::shared_ptr<const void> library = {});

  // Closes the manager (see close()).
  ~StorageManager();
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  // Closes the storages in reverse order of creation (Storage::close, which applies their
  // closure policies), destroys them in the same order on one of the executor's threads, then
  // the volumes, then stops the executor. Returns the failures of the closures, each naming its
  // storage, in the order they ran. Call it once no operation is in flight; later calls do
  // nothing and return none.
  std::vector<OError> close();

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  HybridClock& clock() { return clock_; }

  // The storages' names, in order of creation.
  std::vector<std::string> storage_names() const;

  // Hands the put or delete `sample` to every storage whose key expression includes its key,
  // each through its volume's incoming interceptor, if any, and all at once. When `stamp` is
  // set and the sample has no timestamp, it gets one from the manager's clock. Fails when no
  // storage includes the key; otherwise yields one result per storage, in order of creation.
  Async<std::vector<StorageResult<InsertionOutcome>>> on_sample(Sample sample, bool stamp = true);

  // Asks every storage whose key expression intersects the selector's to answer it, all at
  // once, and hands each reply to `on_reply` as it arrives. Replies pass through `interceptor`
  // when given, else through the storage's volume's outbound interceptor, if any. Once
  // `on_reply` takes no more (the querier walked away), no further reply reaches it and the
  // storages' replies fail, so that they stop answering. Fails when no storage
  // intersects the selector; otherwise completes once every storage has answered, with one
  // result per storage, in order of creation.
  Async<std::vector<StorageResult<void>>> query(Selector selector, ReplyHandler on_reply,
                                                std::optional<Interceptor> interceptor = {});

  // The stored entries of the storage named `storage`, or of every storage when none is named.
  // Fails when no storage has that name.
  Async<std::vector<StorageResult<Entries>>> entries(std::optional<std::string> storage = {});

  // The stored entries of every storage whose key expression intersects `key_expr`, listed all
  // at once. Fails when no storage intersects it.
  Async<std::vector<StorageResult<Entries>>> entries_intersecting(KeyExpr key_expr);

  // The timestamp of the newest delete that stands on `key` in the storage named `storage`
  // (Storage::deletion_time), or none. Fails when no storage has that name.
  Async<std::optional<Timestamp>> deletion_time(std::string storage, KeyExpr key);

  // Has every storage whose key expression intersects `key_expr` purge the deletion markers
  // left behind in its keys that intersect it (Storage::purge_markers), one storage after the
  // other; yields the keys each purged. Fails when no storage intersects it.
  Async<std::vector<StorageResult<std::vector<OwnedKeyExpr>>>> purge_markers(KeyExpr key_expr);

  // {"storages": {name: form, ...}, "volumes": {name: form, ...}}, from every volume's and
  // storage's get_admin_status, with the values that the configuration took from the
  // environment (HostConfig::from_environment) shown as their "${NAME}" in every string.
  Json status() const;

  // Runs `op` on the executor and blocks the calling thread until it completes. An exception
  // escaping `op` comes back as an error.
  template <class T>
  Result<T> run(Async<T> op);

 private:
  struct VolumeEntry {
    std::string name;
    std::unique_ptr<Volume> volume;
    std::optional<Interceptor> incoming;
    std::optional<Interceptor> outbound;
  };
  struct StorageEntry {
    std::string name;
    OwnedKeyExpr key_expr;
    std::size_t volume;  // index into volumes_
    std::unique_ptr<Storage> storage;
  };

  StorageManager(ManagerOptions options, std::shared_ptr<const void> library);
  // close(), logging its failures at error level, for those who cannot report them.
  void close_logging_failures();

  // Released last of all: everything below may run code of the library.
  std::shared_ptr<const void> library_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  HybridClock clock_;
  std::vector<VolumeEntry> volumes_;
  std::vector<StorageEntry> storages_;
  std::vector<HiddenText> hidden_;  // never shown in status()
  bool closed_ = false;
};

template <class T>
Result<T> StorageManager::run(Async<T> op) {
  std::promise<Result<T>> done;
  std::future<Result<T>> result = done.get_future();
  boost::asio::co_spawn(io_, std::move(op), [&done](std::exception_ptr e, Result<T> value) {
    if (e) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
      done.set_value(std::unexpected(OError(fmt::format("The operation raised: {}", what))));
      return;
    }
    done.set_value(std::move(value));
  });
  return result.get();
}

}  // namespace ormix::host
