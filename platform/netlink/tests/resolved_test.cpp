// The systemd-resolved backend against a stand-in of resolved's manager on a private bus
// the test starts: the calls it makes, their arguments, and the revert at stop.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/netlink/resolved.hpp"

namespace {

const char* kIntrospection = R"xml(<node><interface name="org.freedesktop.resolve1.Manager">
  <method name="SetLinkDNS"><arg type="i" direction="in"/><arg type="a(iay)" direction="in"/></method>
  <method name="SetLinkDomains"><arg type="i" direction="in"/><arg type="a(sb)" direction="in"/></method>
  <method name="SetLinkDefaultRoute"><arg type="i" direction="in"/><arg type="b" direction="in"/></method>
  <method name="RevertLink"><arg type="i" direction="in"/></method>
</interface></node>)xml";

// Plays resolved on its own thread, with its own main context and loop, and records every call as
// text. The constructor returns once that thread has reported whether setup worked, so a test can
// check `ok` and then use the bus at once.
struct FakeResolved {
  explicit FakeResolved(const std::string& address) {
    std::promise<bool> ready;
    auto f = ready.get_future();
    thread = std::thread([this, address, &ready] {
      GMainContext* ctx = g_main_context_new();
      // GDBus delivers calls for an object to the context that was the thread default when the
      // object was registered. This has to come before the registration below, or the calls would
      // go to a context this loop does not run.
      g_main_context_push_thread_default(ctx);
      loop = g_main_loop_new(ctx, FALSE);
      GError* err = nullptr;
      conn = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      bool ok = conn != nullptr;
      if (ok) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        // The handler is a plain C callback and cannot capture, so the instance reaches it as
        // `self`, the `this` passed at registration.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* inv, gpointer self) {
              gchar* text = g_variant_print(params, FALSE);
              {
                auto* me = static_cast<FakeResolved*>(self);
                std::lock_guard lk(me->mu);
                // Method name and printed argument tuple are joined as they are:
                // "SetLinkDefaultRoute" and "(1, true)" give "SetLinkDefaultRoute(1, true)".
                me->calls.push_back(std::string(method) + text);
              }
              g_free(text);
              // The reply goes out after the call is recorded, so a caller that has its answer can
              // count on finding the call in `calls`.
              g_dbus_method_invocation_return_value(inv, nullptr);
            },
            nullptr, nullptr, {}};
        ok = g_dbus_connection_register_object(conn, "/org/freedesktop/resolve1", info->interfaces[0], &vtable, this,
                                               nullptr, nullptr) > 0;
        g_dbus_node_info_unref(info);
        // The name is requested after the object is registered, so a client that sees the name
        // owned does not meet a missing object.
        GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.resolve1", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        ok = ok && r;
        if (r) g_variant_unref(r);
      }
      if (err) g_error_free(err);
      ready.set_value(ok);
      if (ok) g_main_loop_run(loop);
      if (conn) g_object_unref(conn);
      g_main_loop_unref(loop);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    });
    ok = f.get();
  }
  ~FakeResolved() {
    if (loop) g_main_loop_quit(loop);
    thread.join();
  }
  // Returns a copy under the lock and leaves the record as it is; a second call returns the
  // earlier entries again.
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::thread thread;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  std::mutex mu;
  std::vector<std::string> calls;
  // Set by the constructing thread from the future; the `ok` inside the thread's lambda is a
  // separate local.
  bool ok = false;
};

struct PrivateBus : ::testing::Test {
  void SetUp() override {
    FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (!p) GTEST_SKIP() << "needs dbus-daemon";
    char line[512] = {};
    // The daemon prints its address first and its pid second, one per line, so the order of these
    // two reads matters.
    if (std::fgets(line, sizeof line, p)) address = line;
    if (std::fgets(line, sizeof line, p)) pid = std::atoi(line);
    ::pclose(p);
    while (!address.empty() && (address.back() == '\n')) address.pop_back();
    // A missing dbus-daemon ends up here, not at the popen check: the shell still starts, but
    // prints nothing to read.
    if (address.empty() || pid <= 0) GTEST_SKIP() << "cannot start a private bus (dbus-daemon)";
  }
  void TearDown() override {
    // A pid of 0 would make kill signal the test's whole process group.
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  std::string address;
  pid_t pid = 0;
};

TEST_F(PrivateBus, ResolvedGetsTheLinksServersDomainsAndRevert) {
  // The bus is up but nobody owns resolved's name yet, so a reachable bus alone must not count as
  // available.
  EXPECT_FALSE(tavo::platform::ResolvedLinkDns::available(address));
  FakeResolved fake(address);
  ASSERT_TRUE(fake.ok);
  EXPECT_TRUE(tavo::platform::ResolvedLinkDns::available(address));
  char t[] = "/tmp/tavo_resolved_XXXXXX";
  std::string dir = ::mkdtemp(t);
  std::ofstream(dir + "/uplinks") << "# resolved's upstreams\nnameserver 192.0.2.53\nnameserver 2001:db8::1\n";
  tavo::platform::ResolvedLinkDns dns(address, dir + "/uplinks");
  tavo::platform::DNSSettings settings;
  settings.servers = {"240.0.0.0", "2001:db8::53", "not an address"};
  settings.match_domains = {""};
  EXPECT_EQ(dns.apply(settings, "lo"), std::nullopt);
  EXPECT_EQ(dns.physical_resolvers(), (std::vector<std::string>{"192.0.2.53", "2001:db8::1"}));
  dns.restore();
  auto calls = fake.take();
  ASSERT_EQ(calls.size(), 4u);
  // Family 2 is AF_INET with 4 address bytes, 10 is AF_INET6 with 16. The entry that is no address
  // has been dropped, and link 1 is `lo`.
  EXPECT_EQ(calls[0], "SetLinkDNS(1, [(2, [0xf0, 0x00, 0x00, 0x00]), (10, [0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, "
                      "0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x53])])");
  // The empty match domain goes out as the root domain '.', marked routing-only by `true`.
  EXPECT_EQ(calls[1], "SetLinkDomains(1, [('.', true)])");
  EXPECT_EQ(calls[2], "SetLinkDefaultRoute(1, true)");
  // The comma is how GVariant prints a tuple of one element.
  EXPECT_EQ(calls[3], "RevertLink(1,)");
  EXPECT_NE(dns.apply(settings, "no-such-link"), std::nullopt);
  std::remove((dir + "/uplinks").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
