/*
 * Keeps the route configuration and the catalogue in memory slots backed by files. Each store's
 * coroutines take its asynchronous lock and go through a fill helper that reloads an empty slot
 * from disk, or installs a default when the files are unusable. Merges change the in-memory
 * record, and a separate save writes it out, except that a seed takeover saves by itself. Eviction
 * empties a slot after reading the saved copy back. At creation the lock is taken without waiting,
 * since no coroutine runs there.
 */
#include "engine/rules/caches.hpp"

#include <asio/error.hpp>
#include <stdexcept>
#include <system_error>

#include "engine/rules/log.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace corvel::rules {

namespace lt = log_target;

namespace {

// Turns a lock that was not granted into an operation_aborted exception, so callers can use the
// guard without checking it.
asio::awaitable<StoreGuard> hold(tavo::async::AsyncMutex& mu) {
  auto guard = co_await mu.lock();
  if (!guard) throw std::system_error(asio::error::operation_aborted);
  co_return std::move(*guard);
}

// While a store is being created nobody else can hold its lock.
StoreGuard hold_at_create(tavo::async::AsyncMutex& mu) {
  auto guard = mu.try_lock();
  if (!guard) throw std::logic_error("store lock held while the store is created");
  return std::move(*guard);
}

}  // namespace

std::string placeholder_route_etag() {
  return std::string(kRouteEtagLength, 'f');
}

// Only the letters are tested, not the length, so an empty etag counts as a placeholder too.
bool route_etag_is_placeholder(std::string_view etag) {
  return etag.find_first_not_of('f') == std::string_view::npos;
}

// The two files are valid only as a pair: a missing or undecodable route, or a bad checksum text,
// rejects both. The checksum is not trimmed, so 32 characters plus a newline make 33 bytes and
// fail the length test.
std::optional<CachedRoute> load_route_config(const DataFile& route_bin, const DataFile& check_sum) {
  auto bytes = route_bin.load();
  if (!bytes) return std::nullopt;
  auto decoded = decode_route_config(as_bytes(*bytes));
  if (!decoded) return std::nullopt;
  auto sum = check_sum.load();
  if (!sum || sum->size() != kRouteEtagLength || !tavo::msgpack::valid_utf8(as_bytes(*sum)))
    return std::nullopt;
  return CachedRoute{std::move(*decoded.value), Text(*sum)};
}

void save_route_cache(const CachedRoute& route, const DataFile& route_bin, const DataFile& check_sum) {
  Bytes buf;
  // Encoding finishes before either file is touched, so a failure here leaves the stored pair as
  // it was.
  try {
    buf = encode_route_config(route.config, Layout::Array);
  } catch (const std::exception& e) {
    log(LogLevel::Warn, lt::kCache, std::string("serialize route cache failed: ") + e.what());
    return;
  }
  if (!route_bin.save(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()))) return;
  if (!check_sum.save(route.etag.view())) check_sum.remove();
}

std::shared_ptr<RouteCache> RouteCache::load_route_cache_at_create(DataFile route_bin, DataFile check_sum) {
  auto cache = std::make_shared<RouteCache>(std::move(route_bin), std::move(check_sum));
  auto guard = hold_at_create(cache->mu_);
  cache->fill_locked();
  return cache;
}

asio::awaitable<StoreGuard> RouteCache::lock() {
  return hold(mu_);
}

// The caller must hold mu_, and the returned reference is good only while it does, because evict
// may reset the slot afterwards. When the disk pair is unusable, the slot gets an empty
// configuration with the placeholder etag.
CachedRoute& RouteCache::fill_locked() {
  if (!slot_) {
    slot_ = load_route_config(route_bin_, check_sum_);
    if (!slot_) slot_ = CachedRoute{RawRouteConfig{}, Text(placeholder_route_etag())};
  }
  return *slot_;
}

asio::awaitable<CachedRoute> RouteCache::current() {
  auto guard = co_await lock();
  co_return fill_locked();
}

asio::awaitable<std::pair<std::string, bool>> RouteCache::route_cache_etag() {
  auto guard = co_await lock();
  auto& r = fill_locked();
  co_return std::pair<std::string, bool>{r.etag.str(), route_etag_is_placeholder(r)};
}

asio::awaitable<RouteMergeResult> RouteCache::merge_route_cache(std::optional<RawRouteConfig> reply,
                                                                std::string reply_etag_text) {
  auto guard = co_await lock();
  const std::string_view reply_etag = reply_etag_text;
  CachedRoute& held = fill_locked();
  // Copied now because the held etag is overwritten below, while the result must still report the
  // old one.
  const Text previous = held.etag;
  if (!reply || held.etag.view() == reply_etag) co_return RouteMergeResult{held.config, previous, true};

  RawRouteConfig merged;
  // This is a view into the held etag, so it must not be read after held.etag is assigned.
  const std::string_view cached = held.etag.view();
  // A full-length etag is two halves of 16 characters, the first covering the node fields and the
  // second the rule fields. If the cache holds 16 "a" then 16 "b" and the reply has 16 "a" then 16
  // "c", only the rule fields are taken from the reply.
  if (cached.size() == kRouteEtagLength && reply_etag.size() == kRouteEtagLength) {
    // Starting from the held configuration keeps the cached fields of a half whose etag did not
    // change, whatever the reply carries there.
    merged = held.config;
    const bool nodes_changed = cached.substr(0, 16) != reply_etag.substr(0, 16);
    const bool rules_changed = cached.substr(16) != reply_etag.substr(16);
    RawRouteConfig& r = *reply;
    if (nodes_changed) {
      merged.local = std::move(r.local);
      merged.across = std::move(r.across);
      merged.service = std::move(r.service);
      merged.vless = std::move(r.vless);
      merged.yamux = std::move(r.yamux);
      merged.perhaps = std::move(r.perhaps);
      merged.auto_ = std::move(r.auto_);
      merged.serial = std::move(r.serial);
      merged.public_domains = std::move(r.public_domains);
    }
    if (rules_changed) {
      merged.pdns = std::move(r.pdns);
      merged.geoip = std::move(r.geoip);
      merged.bypass = std::move(r.bypass);
      merged.direct = std::move(r.direct);
      merged.proxy = std::move(r.proxy);
      merged.zone = std::move(r.zone);
      merged.direct_mode = r.direct_mode;
    }
  } else {
    // Without two full-length etags the halves cannot be compared, so the reply replaces the whole
    // configuration.
    log(LogLevel::Warn, lt::kCache,
        "invalid etag length for route merge, fallback to full update: cache_len=" +
            std::to_string(cached.size()) + ", request_len=" + std::to_string(reply_etag.size()));
    merged = std::move(*reply);
  }
  // The slot gets a copy because the merged configuration is also moved into the result. Disk is
  // not touched until save_route_state or evict runs.
  held.config = merged;
  held.etag = Text(reply_etag);
  co_return RouteMergeResult{std::move(merged), previous, false};
}

asio::awaitable<void> RouteCache::save_route_state() {
  auto guard = co_await lock();
  if (slot_) save_route_cache(*slot_, route_bin_, check_sum_);
}

asio::awaitable<void> RouteCache::evict() {
  auto guard = co_await lock();
  // A placeholder route is neither saved nor dropped, so the default configuration does not
  // overwrite the files.
  if (!slot_ || route_etag_is_placeholder(*slot_)) co_return;
  save_route_cache(*slot_, route_bin_, check_sum_);
  // save_route_cache does not report failure, so reading the pair back is what shows that the slot
  // can be reloaded. The route must decode and its etag must equal the held one before the memory
  // copy goes.
  auto back = load_route_config(route_bin_, check_sum_);
  if (!back || back->etag != slot_->etag) {
    log(LogLevel::Warn, lt::kCache,
        "route cache: disk copy unreadable after save, keeping the in-memory one");
    co_return;
  }
  slot_.reset();
}

asio::awaitable<bool> RouteCache::slot_filled() {
  auto guard = co_await lock();
  co_return slot_.has_value();
}

// ---------------------------------------------------------------- catalogue

Catalog empty_catalog() {
  return Catalog{};
}

std::optional<Catalog> decode_stored_catalog(const DataFile& catalog_bin) {
  auto bytes = catalog_bin.load();
  if (!bytes) return std::nullopt;
  // The qualified name selects the overload that decodes bytes. A record of another version is
  // treated like an unreadable one.
  auto decoded = rules::decode_stored_catalog(as_bytes(*bytes));
  if (!decoded || decoded.value->v != 1) return std::nullopt;
  return std::move(*decoded.value);
}

void save_catalog(const Catalog& c, const DataFile& catalog_bin, const DataFile& catalog_etag) {
  Bytes buf;
  try {
    buf = encode_catalog(c, Layout::Map);
  } catch (const std::exception& e) {
    log(LogLevel::Warn, lt::kCatalog, std::string("serialize catalog failed: ") + e.what());
    return;
  }
  if (!catalog_bin.save(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()))) return;
  // Written after the catalogue, so a failed catalogue write leaves the old etag file in place.
  // Loading does not read this file; it computes the text from the catalogue itself.
  catalog_etag.save(catalog_etag_text(c));
}

std::shared_ptr<CatalogStore> CatalogStore::load_catalog_at_create(DataFile bin, DataFile etag,
                                                                   DataFile seed) {
  auto store = std::make_shared<CatalogStore>(std::move(bin), std::move(etag), std::move(seed));
  std::string text;
  {
    auto guard = hold_at_create(store->mu_);
    text = catalog_etag_text(store->project_catalog_locked());
  }
  store->set_etag_text(std::move(text));
  return store;
}

asio::awaitable<StoreGuard> CatalogStore::lock() {
  return hold(mu_);
}

// Requires mu_, like the route cache's fill helper, and its reference likewise ends with the
// guard.
Catalog& CatalogStore::project_catalog_locked() {
  if (!slot_) {
    slot_ = rules::decode_stored_catalog(bin_);
    if (!slot_) slot_ = empty_catalog();
  }
  return *slot_;
}

// The etag text has its own plain mutex, so catalog_result_option can read it from ordinary code
// without waiting for file work done under mu_. Merging takes this mutex while holding mu_; keep
// that order.
void CatalogStore::set_etag_text(std::string t) {
  std::lock_guard lock(etag_mu_);
  etag_text_ = std::move(t);
}

std::string CatalogStore::catalog_result_option() {
  std::lock_guard lock(etag_mu_);
  return etag_text_;
}

std::optional<SectionFlags> CatalogStore::merge_locked(CatalogSections reply, std::string_view base_etag,
                                                       std::string_view new_etag) {
  Catalog& c = project_catalog_locked();
  auto flags = merge_catalog_sections(c, std::move(reply), base_etag, new_etag);
  // A valid merge that replaced nothing still recomputes the text; an invalid etag leaves both
  // text and catalogue alone.
  if (flags) set_etag_text(catalog_etag_text(c));
  return flags;
}

// The texts are passed by value because the coroutine may suspend on the lock, and views could
// outlive the caller's strings.
asio::awaitable<std::optional<SectionFlags>> CatalogStore::merge_catalog_reply(CatalogSections reply,
                                                                               std::string base_etag,
                                                                               std::string new_etag) {
  auto guard = co_await lock();
  co_return merge_locked(std::move(reply), base_etag, new_etag);
}

asio::awaitable<void> CatalogStore::save() {
  auto guard = co_await lock();
  if (slot_) save_catalog(*slot_, bin_, etag_file_);
}

asio::awaitable<void> CatalogStore::evict() {
  auto guard = co_await lock();
  if (!slot_ || catalog_is_empty(*slot_)) co_return;
  save_catalog(*slot_, bin_, etag_file_);
  auto back = rules::decode_stored_catalog(bin_);
  // Compares the whole catalogue, not just etags as the route cache does.
  if (!back || !(*back == *slot_)) {
    log(LogLevel::Warn, lt::kCatalog, "catalog: disk copy unreadable after save, keeping the in-memory one");
    co_return;
  }
  // The etag text cell survives the drop, so it can be read without reloading the catalogue.
  slot_.reset();
}

asio::awaitable<bool> CatalogStore::loaded() {
  auto guard = co_await lock();
  co_return slot_.has_value();
}

void CatalogStore::take_over_seed() {
  auto guard = hold_at_create(mu_);
  auto bytes = seed_.load();
  // An emptied file means the seed was already taken over, so later starts stop here.
  if (!bytes || bytes->empty()) return;
  seed_.save({});  // a seed is taken over at most once, even when it is bad
  auto seed = decode_seed(as_bytes(*bytes));
  if (!seed) {
    log(LogLevel::Warn, lt::kCatalog, "catalog seed: decode failed: " + seed.error);
    return;
  }
  if (seed.value->v != 1) {
    log(LogLevel::Warn, lt::kCatalog,
        "catalog seed: unknown version " + std::to_string(seed.value->v) + ", ignored");
    return;
  }
  // The seed is an envelope whose body is a second encoded record, hence the second decoding step.
  auto sections = decode_catalog_sections(as_bytes(seed.value->body));
  if (!sections) {
    log(LogLevel::Warn, lt::kCatalog, "catalog seed: body decode failed: " + sections.error);
    return;
  }
  // A seed obeys the same base etag rules as a reply, so it cannot replace a stored section that
  // its base does not match.
  auto flags = merge_locked(std::move(*sections.value), seed.value->base.view(), seed.value->etag.view());
  if (flags && any_section_present(*flags) && slot_) save_catalog(*slot_, bin_, etag_file_);
}

}  // namespace corvel::rules
