/*
 * Exercises the route cache, the catalogue store with its seed, and the POSIX file store. The
 * cache tests run over an in-memory store, so they can plant damaged files, refuse single writes
 * and stall a save, then look at the resulting file contents directly. Many cases load a second
 * cache from the same files to prove what reached storage rather than what stayed in memory. The
 * last test uses real files in a temporary directory.
 */
#include "engine/rules/caches.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <mutex>
#include <set>

#include "engine/rules/log.hpp"
#include "engine/rules/tests/fakes.hpp"
#include "engine/rules/tests/test_util.hpp"

namespace corvel::rules {
namespace {

using test::LogCapture;

// In-memory store whose writes can be made to fail per file name.
class MemStore : public FileStore {
 public:
  std::optional<std::string> load(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  bool save(const std::string& path, std::string_view bytes) override {
    // The hook runs before the map changes and before a refusal, so it can hold a writer in the
    // middle of a save.
    if (on_save) on_save(path);
    // A refused save leaves the earlier content in place, as the interface demands.
    if (failing.count(path)) return false;
    files[path] = std::string(bytes);
    return true;
  }
  bool remove(const std::string& path) override {
    files.erase(path);
    return true;
  }
  std::map<std::string, std::string> files;
  std::set<std::string> failing;
  std::function<void(const std::string& path)> on_save;
};

// The store has to be declared first, because the DataFile initialisers below copy its pointer.
// The paths are bare names, so tests can index the files map with them.
struct Fixture {
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  DataFile route{store, "route.bin"}, sum{store, "check.sum"};
  DataFile cat{store, "catalog.bin"}, cat_etag{store, "catalog.etag"}, seed{store, "catalog.seed"};
};

// The first argument marks the node lists and the second the DNS field, so after a partial merge a
// test can see which side each field came from.
RawRouteConfig config_with(std::string local, std::string pdns) {
  RawRouteConfig c;
  c.local = {Text(local)};
  c.across = {Text("across-" + local)};
  c.pdns = Text(pdns);
  c.geoip = Text("1,2");
  return c;
}

// 32 characters, which the merge compares as two halves of 16.
const std::string kEtagA = "0123456789abcdef0123456789abcdef";

TEST(RouteCache, RoundTripAndCheckSumValidity) {
  Fixture f;
  save_route_cache(CachedRoute{config_with("n1", "8.8.8.8"), Text(kEtagA)}, f.route, f.sum);
  auto back = load_route_config(f.route, f.sum);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->config, config_with("n1", "8.8.8.8"));
  EXPECT_EQ(back->etag.view(), kEtagA);

  // The bad sums are 31 bytes, 33 bytes, and 32 bytes with one that is no valid text. Each makes
  // the pair unusable, so the cache starts with an empty configuration and a placeholder etag,
  // itself 32 bytes long.
  for (std::string bad : {kEtagA.substr(1), kEtagA + "0", std::string(31, 'a') + "\xff"}) {
    f.store->files["check.sum"] = bad;
    auto cache = RouteCache::load_route_cache_at_create(f.route, f.sum);
    auto cur = test::run(cache->current());
    EXPECT_EQ(cur.config, RawRouteConfig{});
    EXPECT_TRUE(route_etag_is_placeholder(cur));
    EXPECT_EQ(cur.etag.size(), 32u);
  }
  // a map-layout route.bin is read as well
  f.store->files["check.sum"] = kEtagA;
  auto m = encode_route_config(config_with("m", ""), Layout::Map);
  f.store->files["route.bin"] = std::string(m.begin(), m.end());
  EXPECT_EQ(test::run(RouteCache::load_route_cache_at_create(f.route, f.sum)->current()).config, config_with("m", ""));
}

TEST(RouteCache, CorruptedFileKeepsDefaultAndCacheUsable) {
  Fixture f;
  f.store->files["route.bin"] = "\xdc\x00\x10\x90";  // truncated
  f.store->files["check.sum"] = kEtagA;
  auto cache = RouteCache::load_route_cache_at_create(f.route, f.sum);
  EXPECT_TRUE(test::run(cache->route_cache_etag()).second);
  // The reply carries the very etag that check.sum holds, yet it counts as a change: the cache
  // dropped that etag together with the unreadable configuration.
  auto r = test::run(cache->merge_route_cache(config_with("x", "p"), kEtagA));
  EXPECT_FALSE(r.unchanged);
  EXPECT_EQ(test::run(cache->current()).config, config_with("x", "p"));
}

TEST(RouteCache, FailedRouteWriteNeverAdvancesCheckSum) {
  Fixture f;
  save_route_cache(CachedRoute{config_with("old", ""), Text(kEtagA)}, f.route, f.sum);
  const std::string etag_b(32, 'b');
  // If check.sum moved on without route.bin, the old configuration would load under the new etag
  // and pass for current.
  f.store->failing.insert("route.bin");
  save_route_cache(CachedRoute{config_with("new", ""), Text(etag_b)}, f.route, f.sum);
  auto back = load_route_config(f.route, f.sum);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->etag.view(), kEtagA);
  EXPECT_EQ(back->config, config_with("old", ""));
  // route.bin written but check.sum failing: the pair reads as invalid
  f.store->failing = {"check.sum"};
  // MemStore keeps the old check.sum when its save is refused, so unless save_route_cache acts on
  // it, the new configuration would load under the old etag.
  save_route_cache(CachedRoute{config_with("new", ""), Text(etag_b)}, f.route, f.sum);
  EXPECT_FALSE(load_route_config(f.route, f.sum));
}

TEST(RouteCache, MergeByEtagHalves) {
  LogCapture logs;
  Fixture f;
  save_route_cache(CachedRoute{config_with("old", "old-dns"), Text(kEtagA)}, f.route, f.sum);
  auto cache = RouteCache::load_route_cache_at_create(f.route, f.sum);

  // With equal etags the body of the reply is ignored, and the result carries the cached
  // configuration.
  auto same = test::run(cache->merge_route_cache(config_with("ignored", "ignored"), kEtagA));
  EXPECT_TRUE(same.unchanged);
  EXPECT_EQ(same.config, config_with("old", "old-dns"));
  // No configuration in the reply means no change, whatever the etag says.
  EXPECT_TRUE(test::run(cache->merge_route_cache(std::nullopt, "x")).unchanged);

  // last half differs: only the rule fields come from the reply
  const std::string rules_changed = kEtagA.substr(0, 16) + std::string(16, '9');
  // The first 16 characters match and the last 16 differ, so local stays "old" while pdns becomes
  // "new-dns". The cache still takes over the whole new etag.
  auto r = test::run(cache->merge_route_cache(config_with("new", "new-dns"), rules_changed));
  EXPECT_FALSE(r.unchanged);
  // The result reports the etag held before the merge; the cache itself already answers with the
  // new one.
  EXPECT_EQ(r.previous_etag.view(), kEtagA);
  EXPECT_EQ(r.config.local, (TextList{"old"}));
  EXPECT_EQ(r.config.pdns.view(), "new-dns");
  EXPECT_EQ(test::run(cache->route_cache_etag()).first, rules_changed);
  // the merge writes no file
  EXPECT_EQ(load_route_config(f.route, f.sum)->etag.view(), kEtagA);

  // a 31-byte etag falls back to a full update with a warning
  auto full = test::run(cache->merge_route_cache(config_with("all", "all"), std::string(31, '1')));
  // Halves of a 31-byte etag cannot be lined up with those of a 32-byte one, so even the node
  // lists are replaced.
  EXPECT_EQ(full.config, config_with("all", "all"));
  EXPECT_TRUE(
      logs.has("corvel_rules::cache invalid etag length for route merge, fallback to full update: "
               "cache_len=32, request_len=31"));

  // against the placeholder every field comes from the reply
  Fixture g;
  auto fresh = RouteCache::load_route_cache_at_create(g.route, g.sum);
  auto p = test::run(fresh->merge_route_cache(config_with("n", "d"), kEtagA));
  EXPECT_EQ(p.config, config_with("n", "d"));
}

TEST(RouteCache, EvictionSavesReadsBackAndDrops) {
  Fixture f;
  auto cache = RouteCache::load_route_cache_at_create(f.route, f.sum);
  test::run_void(cache->evict());  // placeholder: neither saved nor dropped
  EXPECT_TRUE(test::run(cache->slot_filled()));
  EXPECT_FALSE(f.store->files.count("route.bin"));
  // A real etag replaces the placeholder, which makes the slot eligible for eviction.
  test::run(cache->merge_route_cache(config_with("n", "d"), kEtagA));
  test::run_void(cache->evict());
  EXPECT_FALSE(test::run(cache->slot_filled()));
  EXPECT_EQ(test::run(cache->current()).config, config_with("n", "d"));  // reloaded from disk

  // a save that fails keeps the in-memory copy
  LogCapture logs;
  // The files still hold the "n" configuration at this point. Dropping the slot after a failed
  // save would bring that older one back on the next read.
  test::run(cache->merge_route_cache(config_with("newer", "d"), std::string(32, 'c')));
  f.store->failing.insert("route.bin");
  test::run_void(cache->evict());
  EXPECT_TRUE(test::run(cache->slot_filled()));
  EXPECT_EQ(test::run(cache->current()).config, config_with("newer", "d"));
  EXPECT_TRUE(logs.has("route cache: disk copy unreadable after save, keeping the in-memory one"));
}

// A reply with a single section, so the effects on one etag part and one flag can be told from the
// rest.
CatalogSections dns_only(std::string pdns) {
  CatalogSections s;
  s.dns = CatalogDns{Text(pdns), DirectMode::Trust};
  return s;
}

TEST(CatalogStore, LoadMergeSaveAndEtags) {
  Fixture f;
  auto store = CatalogStore::load_catalog_at_create(f.cat, f.cat_etag, f.seed);
  EXPECT_EQ(store->catalog_result_option(), "");
  auto flags = test::run(store->merge_catalog_reply(dns_only("1.1.1.1"), "", "a.b.c.d.e.f.g"));
  ASSERT_TRUE(flags);
  // Index 2 is the dns section, the same position as its part in the etag text.
  EXPECT_TRUE((*flags)[2]);
  // The third of the seven reply parts, "c", is kept for dns; the sections that are absent read as
  // sixteen zeros.
  const std::string expected =
      "0000000000000000.0000000000000000.c.0000000000000000.0000000000000000.0000000000000000."
      "0000000000000000";
  EXPECT_EQ(store->catalog_result_option(), expected);
  test::run_void(store->save());
  EXPECT_EQ(f.store->files["catalog.etag"], expected);
  auto reloaded = CatalogStore::load_catalog_at_create(f.cat, f.cat_etag, f.seed);
  EXPECT_EQ(reloaded->catalog_result_option(), expected);
  EXPECT_EQ(test::run(reloaded->with_catalog([](Catalog& c) { return c.sections.dns->pdns.str(); })), "1.1.1.1");

  // a stored catalogue whose version is not 1 reads as the empty catalogue
  auto bytes = f.store->files["catalog.bin"];
  // Offset 3 follows one byte of map header, one byte of key header and the key letter, so this
  // relies on "v" being encoded first.
  bytes[3] = 2;  // "v" value
  f.store->files["catalog.bin"] = bytes;
  // catalog.etag still holds the old text, but it is not reported for a catalogue that was
  // refused. Otherwise the server would be told of sections the engine lacks.
  EXPECT_EQ(CatalogStore::load_catalog_at_create(f.cat, f.cat_etag, f.seed)->catalog_result_option(), "");
}

TEST(CatalogStore, EvictionOfEmptyAndLoadedCatalogue) {
  Fixture f;
  auto store = CatalogStore::load_catalog_at_create(f.cat, f.cat_etag, f.seed);
  // An empty catalogue is neither written nor dropped.
  test::run_void(store->evict());
  EXPECT_TRUE(test::run(store->loaded()));
  EXPECT_FALSE(f.store->files.count("catalog.bin"));
  test::run(store->merge_catalog_reply(dns_only("x"), "", "a.b.c.d.e.f.g"));
  test::run_void(store->evict());
  EXPECT_FALSE(test::run(store->loaded()));
  // Access after the eviction reads the catalogue back from its file.
  EXPECT_EQ(test::run(store->with_catalog([](Catalog& c) { return c.sections.dns->pdns.str(); })), "x");
}

// A task that waits for a store does not hold its thread: while another
// thread's save holds the store across a slow write, the waiting task's
// thread runs other work, and the waiter goes on once the save is done.
TEST(CatalogStore, AWaiterSuspendsWhileTheStoreIsHeld) {
  Fixture f;
  auto store = CatalogStore::load_catalog_at_create(f.cat, f.cat_etag, f.seed);
  test::run(store->merge_catalog_reply(dns_only("x"), "", "a.b.c.d.e.f.g"));
  // The first promise reports that the save has reached its write; the second lets that write
  // finish.
  std::promise<void> entered, gate;
  std::shared_future<void> opened = gate.get_future().share();
  f.store->on_save = [&entered, opened](const std::string& path) {
    // save() writes catalog.etag as well, and a second set_value on the same promise would throw.
    if (path != "catalog.bin") return;
    entered.set_value();
    // The limit lets a broken run end by itself instead of hanging.
    opened.wait_for(std::chrono::seconds(20));
  };
  auto in_save = entered.get_future();
  std::thread holder([&] { test::run_void(store->save()); });
  // The waiter may start only once the holder is inside its save, or it could get the store first
  // and prove nothing.
  ASSERT_EQ(in_save.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  asio::io_context io;
  bool waiter_done = false, other_ran = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await store->loaded();
        waiter_done = true;
      },
      asio::detached);
  // This runs on the same thread as the waiter, so it gets its turn only if waiting gives the
  // thread back.
  asio::post(io, [&] { other_ran = true; });
  // Ten seconds is shorter than the hook's twenty, so the gate does not time out during this check
  // and let the waiter through.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!other_ran && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(other_ran);
  EXPECT_FALSE(waiter_done);  // still waiting for the store

  // The gate opens before the join; the other way round, the join would sit out the hook's time
  // limit.
  gate.set_value();
  holder.join();
  // The hook is cleared only after the join, when the holder thread can no longer be calling it.
  f.store->on_save = nullptr;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!waiter_done && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(waiter_done);
}

// The sections are encoded on their own first and then embedded in the seed as a byte string, so
// the seed is decoded in two steps.
std::string seed_bytes(std::uint32_t v, std::string base, std::string etag, const CatalogSections& s) {
  auto body = encode_catalog_sections(s, Layout::Map);
  auto b = encode_seed(Seed{v, Text(base), Text(etag), std::string(body.begin(), body.end())}, Layout::Map);
  return std::string(b.begin(), b.end());
}

TEST(CatalogSeed, TakenOverOnce) {
  LogCapture logs;
  Fixture f;
  // An empty seed file means there is nothing to take over, and it is passed by without a log
  // line.
  f.store->files["catalog.seed"] = "";
  auto store = CatalogStore::load_catalog_at_create(f.cat, f.cat_etag, f.seed);
  store->take_over_seed();
  EXPECT_TRUE(logs.lines.empty());

  f.store->files["catalog.seed"] = seed_bytes(2, "", "a.b.c.d.e.f.g", dns_only("x"));
  store->take_over_seed();
  EXPECT_TRUE(logs.has("corvel_rules::catalog catalog seed: unknown version 2, ignored"));
  // A refused seed is used up too, so it is not tried again at the next start. Indexing the map
  // also yields an empty text for a removed file, so either way of clearing it passes.
  EXPECT_EQ(f.store->files["catalog.seed"], "");

  // MessagePack never uses this byte, so decoding fails at once.
  f.store->files["catalog.seed"] = "\xc1";
  store->take_over_seed();
  EXPECT_TRUE(logs.has("catalog seed: decode failed: "));

  // Three etag parts instead of seven: the seed is refused and no catalogue is written.
  f.store->files["catalog.seed"] = seed_bytes(1, "", "a.b.c", dns_only("x"));
  store->take_over_seed();
  EXPECT_FALSE(f.store->files.count("catalog.bin"));

  f.store->files["catalog.seed"] = seed_bytes(1, "", "a.b.c.d.e.f.g", dns_only("seeded"));
  store->take_over_seed();
  // Taking over a good seed writes both catalogue files without a separate save().
  EXPECT_TRUE(f.store->files.count("catalog.bin"));
  EXPECT_TRUE(f.store->files.count("catalog.etag"));
  EXPECT_EQ(test::run(store->with_catalog([](Catalog& c) { return c.sections.dns->pdns.str(); })), "seeded");
}

TEST(PosixFileStore, AtomicPrivateFiles) {
  // The process id keeps parallel test runs out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("corvel_rules_store_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  PosixFileStore store;
  const std::string path = (dir / "sub" / "route.bin").string();
  // The "sub" directory does not exist yet, so the save has to create the parents as well.
  ASSERT_TRUE(store.save(path, "abc"));
  EXPECT_EQ(store.load(path), "abc");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file-type bits that stat also reports in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(store.save(path, "defg"));
  EXPECT_EQ(store.load(path), "defg");
  // A temporary file under this name must be gone once the save has replaced the target.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp" + std::to_string(::getpid())));
  EXPECT_FALSE(store.load((dir / "missing").string()));
  // a path whose parent is a file cannot be written and leaves nothing behind
  EXPECT_FALSE(store.save((dir / "sub" / "route.bin" / "x").string(), "x"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvel::rules
