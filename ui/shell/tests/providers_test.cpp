/*
 * Exercises the provider container, the preference and auth stores and the generic Store through
 * their public calls. A container runs a provider's factory on the first read, keeps the object
 * for later reads and lists the names in the order the objects were made. The two
 * preference-backed stores sit on a KeyValueStore, which sends plain values to the platform and
 * the token to the secure store. Counters and lists captured by the lambdas show how often a
 * factory, a watcher or a write ran.
 */
#include "ui/shell/providers.hpp"

#include <gtest/gtest.h>

#include "ui/shell/stores.hpp"

using namespace tavo::ui;

namespace {
// Accepts every write but drops the value, so a test can count the writes that reached the
// platform but must read values back through the KeyValueStore.
class NullPlatform : public PlatformPrefs {
 public:
  int writes = 0;
  std::optional<PrefMap> readAll() override { return PrefMap{}; }
  bool write(const std::string&, const PrefValue&) override {
    ++writes;
    return true;
  }
  bool remove(const std::string&) override { return true; }
};
}  // namespace

TEST(ProviderContainer, CreatesOnFirstReadInReadOrder) {
  int made = 0;
  Provider<int> a{"aProvider", [&](ProviderContainer&) { return std::make_shared<int>(++made); }};
  // Reading b runs this factory, which reads a in turn: made becomes 1, so b holds 1 + 10 = 11.
  Provider<int> b{"bProvider", [&](ProviderContainer& c) { return std::make_shared<int>(*c.read(a) + 10); }};
  ProviderContainer c;
  EXPECT_FALSE(c.exists("aProvider"));
  EXPECT_EQ(*c.read(b), 11);
  EXPECT_EQ(*c.read(a), 1);
  EXPECT_EQ(made, 1);
  // b was asked for first, yet a is listed first, because a was finished while b's factory was
  // still running.
  EXPECT_EQ(c.creationOrder(), (std::vector<std::string>{"aProvider", "bProvider"}));
  Provider<int> loop{"loopProvider", nullptr};
  // Set after construction so that the factory can read its own provider. The cycle has to end in
  // an exception instead of endless recursion, and must leave no entry behind.
  loop.create = [&](ProviderContainer& cc) { return cc.read(loop); };
  EXPECT_THROW(c.read(loop), std::logic_error);
  EXPECT_FALSE(c.exists("loopProvider"));
}

TEST(ProviderContainer, ADisposedValueIsLetGoAndMadeAnewOnTheNextRead) {
  int made = 0;
  Provider<int> a{"aProvider", [&](ProviderContainer&) { return std::make_shared<int>(++made); }};
  Provider<int> b{"bProvider", [&](ProviderContainer&) { return std::make_shared<int>(100); }};
  ProviderContainer c;
  // A weak pointer keeps nothing alive, so it shows whether the container held the last reference.
  std::weak_ptr<int> first = c.read(a);
  c.read(b);
  EXPECT_TRUE(c.dispose(a));
  EXPECT_TRUE(first.expired());  // nobody else held it
  EXPECT_FALSE(c.exists("aProvider"));
  EXPECT_FALSE(c.dispose(a));
  EXPECT_EQ(c.creationOrder(), (std::vector<std::string>{"bProvider"}));
  EXPECT_EQ(*c.read(a), 2);
  // A remade object joins the end of the order; it does not get its old place back.
  EXPECT_EQ(c.creationOrder(), (std::vector<std::string>{"bProvider", "aProvider"}));
}

TEST(ProviderContainer, DeclaredProvidersResolveByName) {
  int made = 0;
  Provider<int> a{"aProvider", [&](ProviderContainer&) { return std::make_shared<int>(++made); }};
  Provider<int> none{"noneProvider", [](ProviderContainer&) { return std::shared_ptr<int>(); }};
  ProviderContainer c;
  c.declare(a);
  c.declare(none);
  EXPECT_EQ(c.declaredNames(), (std::vector<std::string>{"aProvider", "noneProvider"}));
  EXPECT_FALSE(c.exists("aProvider"));  // declaring creates nothing
  EXPECT_TRUE(c.resolve("aProvider"));
  EXPECT_TRUE(c.resolve("aProvider"));
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(c.resolve("noneProvider"));  // a provider without an object does not resolve
  EXPECT_FALSE(c.resolve("missingProvider"));
  c.undeclare("aProvider");
  EXPECT_FALSE(c.resolve("aProvider"));
  EXPECT_TRUE(c.exists("aProvider"));  // its object stays until disposed
}

TEST(UiPrefsStore, GuardedSettersWriteOnlyChanges) {
  auto platform = std::make_shared<NullPlatform>();
  KeyValueStore kv(PrefMap{}, platform, std::make_shared<MemorySecureStore>());
  UiPrefsStore store(kv);
  int notified = 0;
  store.watch([&](const UiPrefsState&) { ++notified; });
  EXPECT_FALSE(store.setDesktopSidebarHidden(false));  // already the default
  EXPECT_EQ(platform->writes, 0);
  EXPECT_TRUE(store.setDesktopSidebarHidden(true));
  EXPECT_TRUE(store.state().desktopSidebarHidden);
  EXPECT_TRUE(*kv.read<bool>("com.tavo.cc/desktopSidebarHidden"));
  EXPECT_TRUE(store.setFirstRequestVpnPermission("success"));
  EXPECT_FALSE(store.setFirstRequestVpnPermission("success"));
  // Four setter calls, two real changes: a call that repeats the current value neither notifies
  // nor writes.
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(platform->writes, 2);
}

TEST(AuthStore, TokenGoesToTheSecureStore) {
  auto platform = std::make_shared<NullPlatform>();
  auto secure = std::make_shared<MemorySecureStore>();
  KeyValueStore kv(PrefMap{}, platform, secure);
  AuthStore auth(kv);
  EXPECT_FALSE(auth.state().signedIn());
  auth.setAuthToken("tk");
  EXPECT_TRUE(auth.state().signedIn());
  EXPECT_EQ(secure->items.at("com.tavo.cc/token"), "tk");
  EXPECT_EQ(platform->writes, 0);
}

TEST(Store, SubscriptionsEndWithTheirHandles) {
  Store<int> store(0);
  std::vector<std::string> seen;
  store.watch([&](int v) { seen.push_back("forever " + std::to_string(v)); });
  auto a = store.subscribe([&](int v) { seen.push_back("a " + std::to_string(v)); });
  // Declared empty before killer so that the lambda can capture it, but subscribed after killer.
  // Watchers run in subscription order, so at value 2 the handle is reset before b's turn comes.
  Subscription b;
  // The first subscriber ends the second one during the same announcement.
  auto killer = store.subscribe([&](int v) {
    if (v == 2) b.reset();
  });
  b = store.subscribe([&](int v) { seen.push_back("b " + std::to_string(v)); });
  EXPECT_EQ(store.watcherCount(), 4u);
  store.replace(1);
  EXPECT_EQ(seen, (std::vector<std::string>{"forever 1", "a 1", "b 1"}));
  seen.clear();
  store.replace(2);
  EXPECT_EQ(seen, (std::vector<std::string>{"forever 2", "a 2"}));
  EXPECT_FALSE(b);
  EXPECT_EQ(store.watcherCount(), 3u);
  seen.clear();
  { auto moved = std::move(a); }  // the moved-to handle ends it
  store.replace(3);
  EXPECT_EQ(seen, (std::vector<std::string>{"forever 3"}));
  // The remaining two are the forever watcher, which has no handle to end it, and killer.
  EXPECT_EQ(store.watcherCount(), 2u);

  // A handle that outlives its store ends without touching it.
  Subscription late;
  {
    Store<int> shortLived(0);
    late = shortLived.subscribe([](int) {});
  }
  late.reset();
  EXPECT_FALSE(late);
}
