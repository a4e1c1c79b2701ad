// Route cache (route.bin + check.sum) and catalogue store (catalog.bin,
// catalog.etag, catalog.seed): the decoded records in memory, mirrored on
// disk, droppable under memory pressure and reloaded on next use.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/rules/catalog.hpp"
#include "engine/rules/records.hpp"
#include "engine/rules/storage.hpp"
#include "lib/async/sync.hpp"

namespace corvel::rules {

inline constexpr std::string_view kRouteFile = "route.bin";
inline constexpr std::string_view kCheckSumFile = "check.sum";
inline constexpr std::string_view kCatalogFile = "catalog.bin";
inline constexpr std::string_view kCatalogEtagFile = "catalog.etag";
inline constexpr std::string_view kCatalogSeedFile = "catalog.seed";
inline constexpr std::size_t kRouteEtagLength = 32;

struct CachedRoute {
  RawRouteConfig config;
  Text etag;
};

// 32 letters "f": the etag of the default route configuration.
std::string placeholder_route_etag();
bool route_etag_is_placeholder(std::string_view etag);
inline bool route_etag_is_placeholder(const CachedRoute& r) {
  return route_etag_is_placeholder(r.etag.view());
}

std::optional<CachedRoute> load_route_config(const DataFile& route_bin, const DataFile& check_sum);
// Writes route.bin, then check.sum. If route.bin cannot be written,
// check.sum is left alone (it still names the route.bin on disk); if
// check.sum cannot be written after a new route.bin, it is removed so that
// the pair reads as invalid instead of claiming an older version.
void save_route_cache(const CachedRoute& route, const DataFile& route_bin, const DataFile& check_sum);

struct RouteMergeResult {
  RawRouteConfig config;
  Text previous_etag;
  bool unchanged = false;
};

// Each store holds its record under an asynchronous lock: a task that waits
// for it suspends (no worker thread blocks), and the holder keeps it across the
// file reads and writes of a load, save or eviction.
using StoreGuard = tavo::async::AsyncMutex::Guard;

class RouteCache {
 public:
  RouteCache(DataFile route_bin, DataFile check_sum)
      : route_bin_(std::move(route_bin)), check_sum_(std::move(check_sum)) {}

  static std::shared_ptr<RouteCache> load_route_cache_at_create(DataFile route_bin, DataFile check_sum);

  // Copy of the held route, reloading it from disk when it was dropped.
  asio::awaitable<CachedRoute> current();
  // Cached etag text and whether it is the placeholder.
  asio::awaitable<std::pair<std::string, bool>> route_cache_etag();
  asio::awaitable<RouteMergeResult> merge_route_cache(std::optional<RawRouteConfig> reply,
                                                      std::string reply_etag);
  // Saves the held route when one is held.
  asio::awaitable<void> save_route_state();
  // Memory-pressure reaction: save, read back, drop the in-memory copy.
  asio::awaitable<void> evict();
  asio::awaitable<bool> slot_filled();

 private:
  asio::awaitable<StoreGuard> lock();
  CachedRoute& fill_locked();
  DataFile route_bin_, check_sum_;
  tavo::async::AsyncMutex mu_;
  std::optional<CachedRoute> slot_;
};

std::optional<Catalog> decode_stored_catalog(const DataFile& catalog_bin);
void save_catalog(const Catalog& c, const DataFile& catalog_bin, const DataFile& catalog_etag);
Catalog empty_catalog();

class CatalogStore {
 public:
  CatalogStore(DataFile bin, DataFile etag, DataFile seed)
      : bin_(std::move(bin)), etag_file_(std::move(etag)), seed_(std::move(seed)) {}

  static std::shared_ptr<CatalogStore> load_catalog_at_create(DataFile bin, DataFile etag, DataFile seed);

  // Runs `f` with the catalogue under the store's lock (loaded first when
  // it was dropped) and returns its result.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&, Catalog&>> with_catalog(F f) {
    auto guard = co_await lock();
    co_return f(project_catalog_locked());
  }
  // Merges a catalogue reply; nothing for an invalid etag text, otherwise the
  // replaced sections. The etag text cell is recomputed after a valid merge.
  asio::awaitable<std::optional<SectionFlags>> merge_catalog_reply(CatalogSections reply, std::string base_etag,
                                                                   std::string new_etag);
  // Saves the catalogue when it is loaded.
  asio::awaitable<void> save();
  asio::awaitable<void> evict();
  asio::awaitable<bool> loaded();
  // Copy of the etag text cell.
  std::string catalog_result_option();
  // Takes over catalog.seed once, while the engine is created and nothing
  // else holds the store: empties the file, merges a valid seed and saves
  // the catalogue when a section was replaced.
  void take_over_seed();

 private:
  asio::awaitable<StoreGuard> lock();
  Catalog& project_catalog_locked();
  std::optional<SectionFlags> merge_locked(CatalogSections reply, std::string_view base_etag,
                                           std::string_view new_etag);
  void set_etag_text(std::string t);
  DataFile bin_, etag_file_, seed_;
  tavo::async::AsyncMutex mu_;
  std::optional<Catalog> slot_;
  std::mutex etag_mu_;
  std::string etag_text_;
};

}  // namespace corvel::rules
