// The engine with the rules library's routing, driven through the C interface
// against the service stand-in.
#include "engine/lifecycle/rules_routing.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/dns/dns.hpp"
#include "engine/infra/base/log.hpp"
#include "engine/dns/state/persist.hpp"
#include "engine/lifecycle/dns_wiring.hpp"
#include "engine/lifecycle/corvel.h"
#include "engine/lifecycle/engine.hpp"
#include "engine/lifecycle/payload.hpp"
#include "engine/lifecycle/services.hpp"
#include "engine/proxy/records.hpp"
#include "engine/rules/route_decision.hpp"
#include "engine/rules/rules.hpp"
#include "lib/async/block_on.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "testing/service/standin.hpp"

using namespace corvel;

namespace {

std::vector<std::uint8_t> route_to(const tavo::testing::ServiceStandin& standin) {
  lifecycle::NoDnsEndpoint ep;
  ep.ip = *lifecycle::IpAddr::parse("127.0.0.1");
  ep.port = standin.port();
  ep.domain = "localhost";
  return lifecycle::encode_api_route({ep});
}

struct Notes {
  std::mutex mu;
  std::vector<std::string> lines;
  bool has_prefix(std::string_view p) {
    std::lock_guard l(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& s) { return s.rfind(p, 0) == 0; });
  }
  std::size_t count_holding(std::string_view text) {
    std::lock_guard l(mu);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  // Waits (bounded) until more than `n` lines hold `text`.
  bool await_more(std::string_view text, std::size_t n) {
    for (int i = 0; i < 400; ++i) {
      if (count_holding(text) > n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};
void on_notify(void* ctx, const char* text) {
  auto* n = static_cast<Notes*>(ctx);
  std::lock_guard l(n->mu);
  n->lines.emplace_back(text);
}

constexpr const char* kUs1 = "us1@1.1.1.1:443";
constexpr const char* kUs2 = "us2@2.2.2.2:443";
constexpr const char* kEtag = "n1.a1.d1.g1.b1.di1.p1";

std::vector<std::uint8_t> real_catalog() {
  namespace r = corvel::rules;
  r::CatalogSections s;
  r::CatalogNodes n;
  n.uuid = {99, 1};
  n.global_usable = true;
  n.across_usable = true;
  // The groups name their nodes by these serials.
  n.serial = {r::SerialEntry{"us1", r::SocketAddr::v4({1, 1, 1, 1}, 443)},
              r::SerialEntry{"us2", r::SocketAddr::v4({2, 2, 2, 2}, 443)}};
  n.global = {r::LaneOption{"US", {kUs1, kUs2}, {}}};
  n.across = {r::LaneOption{"US", {kUs1, kUs2}, {}}};
  s.nodes = n;
  r::CatalogApps a;
  a.apps_key = {{"app", "US"}};
  s.apps = a;
  s.dns = r::CatalogDns{"8.8.8.8", r::DirectMode::Local};
  s.geoip = r::Text("g");
  s.bypass = r::Text("b");
  s.direct = r::Text("d");
  s.proxy = r::Text("p");
  return r::encode_catalog_sections(s, r::Layout::Map);
}

// Global selection of the "US" option.
std::vector<std::uint8_t> selection() {
  tavo::msgpack::Writer w;
  w.array_header(4), w.str(""), w.str(""), w.str("US"), w.map_header(1), w.str("app"), w.str("US");
  return w.take();
}

bool contains(const CorvelBuffer& b, std::string_view text) {
  std::string_view all(reinterpret_cast<const char*>(b.ptr), b.len);
  return all.find(text) != std::string_view::npos;
}

// The serials of the selected nodes (local, then across).
std::string auto_nodes(CorvelHandle* h) {
  CorvelBuffer buf{};
  EXPECT_EQ(corvel_auto_selected_nodes(h, &buf), 0);
  std::string out;
  if (contains(buf, "us1")) out += "us1";
  if (contains(buf, "us2")) out += "us2";
  return out;
}

struct FactoryScope {
  FactoryScope() { lifecycle::set_services_factory(lifecycle::engine_services_factory()); }
  ~FactoryScope() { lifecycle::set_services_factory(nullptr); }
};

// The real services, the service stand-in serving the catalogue, and a fresh
// data folder for an engine created with the given header map.
struct CatalogueSetup {
  FactoryScope scope;
  tavo::testing::ServiceStandin standin;
  std::string dir;
  std::vector<std::uint8_t> route, headers;
  explicit CatalogueSetup(std::vector<std::uint8_t> header_map) : headers(std::move(header_map)) {
    standin.set_catalog(real_catalog(), kEtag);
    char tmpl[] = "/tmp/corvel_rules_XXXXXX";
    dir = mkdtemp(tmpl);
    route = route_to(standin);
  }
  ~CatalogueSetup() { std::filesystem::remove_all(dir); }
  CorvelConfig config() const {
    return {route.data(), route.size(), dir.c_str(), headers.data(), headers.size()};
  }
};

}  // namespace

TEST(RulesRouting, CatalogueRulesOptimiseRouteNextAndCaches) {
  // Claims device 99 ({"did":99}).
  CatalogueSetup setup(
      lifecycle::encode_header_map({{"user-agent", "t"}, {"authorization", "h.eyJkaWQiOjk5fQ.s"}}));
  auto& standin = setup.standin;
  const std::string& dir = setup.dir;
  const CorvelConfig cfg = setup.config();
  Notes notes;
  CorvelCallbacks cb{&notes, on_notify, nullptr};
  CorvelHandle* h = nullptr;
  ASSERT_EQ(corvel_new(&cfg, &cb, &h), 0);

  EXPECT_EQ(auto_nodes(h), "");  // nothing applied yet

  const auto sel = selection();
  ASSERT_EQ(corvel_update_rules(h, sel.data(), sel.size()), 0) << corvel_last_error(h);
  EXPECT_TRUE(notes.has_prefix(std::string("reply: [\"") + kUs1 + "\", \"" + kUs2 + "\"]"));
  EXPECT_EQ(auto_nodes(h), "us1");

  // The app picks the second node of the across lane.
  tavo::msgpack::Writer w;
  w.array_header(3), w.nil(), w.str("us2"), w.array_header(0);
  const auto pick = w.take();
  // Each node change publishes a new routing state: the partial rebuild's
  // "network rebuild" timer lines arrive as warnings, one pair per rebuild. The call
  // answers once that rebuild is done (it ends the connections of the state it replaced):
  // the new state is in place when it returns, not some time later.
  constexpr std::string_view kRebuilt = "network rebuild cost";
  ASSERT_TRUE(notes.await_more(kRebuilt, 0));
  const std::size_t rebuilds = notes.count_holding(kRebuilt);
  auto routing = lifecycle::handle_core(h)->services.routing->engine_context();
  const auto before = routing->routing_state.load();
  ASSERT_EQ(corvel_optimize(h, pick.data(), pick.size(), 0), 0);
  EXPECT_NE(routing->routing_state.load(), before) << "optimize answered before its partial rebuild was done";
  EXPECT_GT(notes.count_holding(kRebuilt), rebuilds) << "optimize answered before its partial rebuild was done";
  EXPECT_EQ(auto_nodes(h), "us1us2");  // local stays on us1, across moved to us2

  std::uint8_t switched = 9;
  const auto picked = routing->routing_state.load();
  const std::size_t picks = notes.count_holding(kRebuilt);
  ASSERT_EQ(corvel_route_next(h, &switched), 0);
  EXPECT_NE(routing->routing_state.load(), picked) << "route_next answered before its partial rebuild was done";
  EXPECT_GT(notes.count_holding(kRebuilt), picks) << "route_next answered before its partial rebuild was done";
  EXPECT_EQ(switched, 1);
  EXPECT_EQ(auto_nodes(h), "us1");  // across wrapped round to us1

  const std::uint8_t bad[] = {0x81, 0xa5, 'l', 'o', 'c', 'a', 'l', 0xa2, 'n', '1'};
  EXPECT_EQ(corvel_optimize(h, bad, sizeof bad, 0), 1);
  EXPECT_STREQ(corvel_last_error(h), "optimize: malformed node select payload: missing field `service`");
  const std::uint8_t junk[] = {0xc1};
  EXPECT_EQ(corvel_optimize(h, junk, sizeof junk, 1), 1);
  EXPECT_EQ(auto_nodes(h), "us1");  // refused payloads change nothing

  std::string applied_text;
  {
    auto core = lifecycle::handle_core(h);
    ASSERT_TRUE(core);
    auto build = core->services.routing->current_build();
    ASSERT_TRUE(build);
    applied_text = build->dns_text;
  }
  ASSERT_FALSE(applied_text.empty());
  corvel_destroy(h);

  // The applied rule text went into catalog.bin with the catalogue.
  {
    std::ifstream in(dir + "/catalog.bin", std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto stored = rules::decode_stored_catalog(bytes);
    ASSERT_TRUE(stored) << stored.error;
    EXPECT_EQ(stored.value->applied_rule_text.str(), applied_text);
  }

  // The catalogue was kept, private to the engine's user.
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/catalog.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The DNS state was saved beside it.
  for (const char* name : {"fakeip.bin", "fakeip_allocator.bin", "dnscache.bin"})
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;

  // A new engine on the same directory projects from the stored catalogue
  // even when the service fails.
  tavo::testing::ScriptedReply fail;
  fail.status = 503;
  standin.push_route_reply(fail);
  Notes notes2;
  CorvelCallbacks cb2{&notes2, on_notify, nullptr};
  ASSERT_EQ(corvel_new(&cfg, &cb2, &h), 0);
  // The new engine's first apply compares with the stored text (keep-names).
  {
    auto core = lifecycle::handle_core(h);
    ASSERT_TRUE(core);
    EXPECT_EQ(tavo::async::block_on(core->executor(), core->services.routing->applied_dns_text()), applied_text);
  }
  EXPECT_EQ(corvel_update_rules(h, sel.data(), sel.size()), 0) << corvel_last_error(h);
  EXPECT_EQ(auto_nodes(h), "us1");
  corvel_destroy(h);
}

// Creating an engine takes the catalogue seed over before it restores the DNS
// state: the seed's line comes before the synthetic-address file's, and the seed
// is emptied.
TEST(RulesRouting, SeedIsTakenOverBeforeTheDnsStateIsRestored) {
  CatalogueSetup setup(lifecycle::encode_header_map({{"user-agent", "t"}}));
  const std::vector<std::uint8_t> not_a_seed = {0xc1};
  const std::vector<std::uint8_t> cut_list = {0x91};
  {
    std::ofstream(setup.dir + "/catalog.seed", std::ios::binary)
        .write(reinterpret_cast<const char*>(not_a_seed.data()), 1);
    std::ofstream(setup.dir + "/fakeip.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(cut_list.data()), 1);
  }
  std::mutex mu;
  std::vector<std::string> records;
  corvel::log::set_record_observer([&](const corvel::log::Record& r) {
    std::lock_guard l(mu);
    records.emplace_back(r.message);
  });
  struct Reset {
    ~Reset() { corvel::log::set_record_observer(nullptr); }
  } reset;
  const CorvelConfig cfg = setup.config();
  CorvelCallbacks cb{nullptr, nullptr, nullptr};
  CorvelHandle* h = nullptr;
  ASSERT_EQ(corvel_new(&cfg, &cb, &h), 0) << corvel_last_error(h);
  corvel_destroy(h);
  corvel::log::set_record_observer(nullptr);
  auto at = [&](std::string_view prefix) {
    std::lock_guard l(mu);
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].rfind(prefix, 0) == 0) return static_cast<std::ptrdiff_t>(i);
    return std::ptrdiff_t{-1};
  };
  const auto seed = at("catalog seed: decode failed: ");
  const auto fakeip = at("load fakeip: ");
  ASSERT_GE(seed, 0);
  ASSERT_GE(fakeip, 0);
  EXPECT_LT(seed, fakeip);
  EXPECT_EQ(std::filesystem::file_size(setup.dir + "/catalog.seed"), 0u);
}

namespace {

std::vector<std::string> command(CorvelHandle* h, const char* text) {
  std::vector<std::string> lines;
  EXPECT_EQ(corvel_command(h, text, &lines,
                           [](void* ctx, const char* line) {
                             static_cast<std::vector<std::string>*>(ctx)->emplace_back(line);
                           }),
            0)
      << text;
  return lines;
}

// Whether a line holds `text` (log lines carry a time in front and the source after).
bool any_holds(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

}  // namespace

// The console's rule and override commands on a real engine: nothing before
// the first rules, the applied configuration after them, and an override that
// rebuilds the routing from a changed copy of it.
TEST(RulesRouting, ConsoleRuleAndOverrideOnTheAppliedRules) {
  CatalogueSetup setup(
      lifecycle::encode_header_map({{"user-agent", "t"}, {"authorization", "h.eyJkaWQiOjk5fQ.s"}}));
  const CorvelConfig cfg = setup.config();
  CorvelCallbacks cb{nullptr, nullptr, nullptr};
  CorvelHandle* h = nullptr;
  ASSERT_EQ(corvel_new(&cfg, &cb, &h), 0);

  EXPECT_EQ(command(h, "rule"), std::vector<std::string>{"rules not applied yet"});
  EXPECT_TRUE(any_holds(command(h, "override local US"), "] override: rules not applied yet"));

  const auto sel = selection();
  ASSERT_EQ(corvel_update_rules(h, sel.data(), sel.size()), 0) << corvel_last_error(h);
  const auto rule = command(h, "rule");
  ASSERT_FALSE(rule.empty());
  EXPECT_EQ(rule[0].rfind("local: ", 0), 0u) << rule[0];
  EXPECT_TRUE(
      std::any_of(rule.begin(), rule.end(), [](const std::string& l) { return l.rfind("pdns: ", 0) == 0; }));

  auto core = lifecycle::handle_core(h);
  ASSERT_TRUE(core);
  core->client_proven.store(true);  // as after a check answered by the stored client
  const auto overridden = command(h, "override local US");
  EXPECT_TRUE(any_holds(overridden, "] rebuilding...")) << overridden.size();
  // The rebuild's own lines, logged on the engine runtime, are part of the output.
  EXPECT_TRUE(any_holds(overridden, "] start rebuild")) << overridden.size();
  EXPECT_TRUE(any_holds(overridden, "] rebuild cost ")) << overridden.size();
  EXPECT_TRUE(any_holds(overridden, "] done")) << overridden.size();
  // The override's fresh client has proven nothing yet.
  EXPECT_FALSE(core->client_proven.load());
  core.reset();
  // The override is now the applied configuration; the rest stays as it was.
  auto after = command(h, "rule");
  ASSERT_EQ(after.size(), rule.size());
  EXPECT_EQ(after[0], "local: [\"US\"]");
  after[0] = rule[0];
  EXPECT_EQ(after, rule);

  corvel_destroy(h);
}

namespace {

std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The killed host of the test below. It runs as a fresh process (this binary
// again, running only this case): a child forked from the threaded test process
// could inherit a lock another thread held at the fork, the allocator's under
// the sanitizers, and hang before it applied anything.
constexpr const char* kKilledHostParts = "CORVEL_KILLED_HOST_PARTS";
constexpr const char* kKilledHostFd = "CORVEL_KILLED_HOST_FD";

TEST(RulesRouting, DISABLED_KilledHostRole) {
  const char* parts = std::getenv(kKilledHostParts);
  const char* fd = std::getenv(kKilledHostFd);
  if (!parts || !fd) GTEST_SKIP() << "run by StateSurvivesAKillAfterARebuild only";
  const std::string p = parts;
  const auto route = file_bytes(p + "/route.bin");
  const auto headers = file_bytes(p + "/headers.bin");
  std::ifstream dir_in(p + "/dir.txt");
  std::string dir;
  std::getline(dir_in, dir);
  // The stand-in's certificate root, which the test process trusts.
  const auto root = file_bytes(p + "/root.der");
  tavo::trust::testing::add_test_root(root);
  FactoryScope scope;
  const CorvelConfig cfg{route.data(), route.size(), dir.c_str(), headers.data(), headers.size()};
  const auto sel = selection();
  CorvelCallbacks cb{nullptr, nullptr, nullptr};
  CorvelHandle* h = nullptr;
  if (corvel_new(&cfg, &cb, &h) != 0) ::_exit(3);
  if (corvel_update_rules(h, sel.data(), sel.size()) != 0) ::_exit(4);
  (void)!::write(std::atoi(fd), "r", 1);
  for (;;) ::pause();  // killed here, without corvel_destroy
}

// A host killed after a rule application loses nothing: the rebuild saved the
// DNS state and the catalogue in the background, whole and private, and a new
// engine on the same folder works from them while the service fails.
TEST(RulesRouting, StateSurvivesAKillAfterARebuild) {
  CatalogueSetup setup(
      lifecycle::encode_header_map({{"user-agent", "t"}, {"authorization", "h.eyJkaWQiOjk5fQ.s"}}));
  const CorvelConfig cfg = setup.config();
  const auto sel = selection();
  const std::vector<std::string> names = {"catalog.bin", "fakeip.bin", "fakeip_allocator.bin",
                                          "dnscache.bin"};

  // What the killed host needs, in a folder of its own beside the data folder.
  const std::string parts = setup.dir + ".parts";
  std::filesystem::create_directory(parts);
  struct RemoveParts {
    std::string path;
    ~RemoveParts() { std::filesystem::remove_all(path); }
  } remove_parts{parts};
  std::ofstream(parts + "/route.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(setup.route.data()), static_cast<std::streamsize>(setup.route.size()));
  std::ofstream(parts + "/headers.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(setup.headers.data()), static_cast<std::streamsize>(setup.headers.size()));
  std::ofstream(parts + "/dir.txt") << setup.dir << "\n";
  const auto& root = setup.standin.pki().root.der;
  std::ofstream(parts + "/root.der", std::ios::binary)
      .write(reinterpret_cast<const char*>(root.data()), static_cast<std::streamsize>(root.size()));

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Everything the child needs is made before the fork: it only runs exec.
  const std::string parts_env = std::string(kKilledHostParts) + "=" + parts;
  const std::string fd_env = std::string(kKilledHostFd) + "=" + std::to_string(ready[1]);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(parts_env.c_str()));
  envp.push_back(const_cast<char*>(fd_env.c_str()));
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=RulesRouting.DISABLED_KilledHostRole";
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(5);
  }
  ::close(ready[1]);
  char byte = 0;
  pollfd pfd{ready[0], POLLIN, 0};
  const bool applied = ::poll(&pfd, 1, 30000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  // The save runs in the background after the rebuild; the process is killed
  // as soon as every file is there.
  auto all_present = [&] {
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string& n) { return std::filesystem::exists(setup.dir + "/" + n); });
  };
  for (int i = 0; i < 400 && applied && !all_present(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(applied) << "the engine did not apply the rules (exit " << WEXITSTATUS(status) << ")";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  for (const auto& n : names) {
    SCOPED_TRACE(n);
    struct stat st {};
    ASSERT_EQ(::stat((setup.dir + "/" + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  const auto ips = dns::decode_ip_cache(file_bytes(setup.dir + "/fakeip.bin"));
  EXPECT_TRUE(ips) << ips.error().display();
  const auto pools = dns::decode_allocator(file_bytes(setup.dir + "/fakeip_allocator.bin"));
  EXPECT_TRUE(pools) << pools.error().display();
  const auto answers = dns::decode_dns_cache(file_bytes(setup.dir + "/dnscache.bin"));
  EXPECT_TRUE(answers) << answers.error().display();

  tavo::testing::ScriptedReply fail;
  fail.status = 503;
  setup.standin.push_route_reply(fail);
  CorvelCallbacks cb{nullptr, nullptr, nullptr};
  CorvelHandle* h = nullptr;
  ASSERT_EQ(corvel_new(&cfg, &cb, &h), 0);
  EXPECT_EQ(corvel_update_rules(h, sel.data(), sel.size()), 0) << corvel_last_error(h);
  EXPECT_EQ(auto_nodes(h), "us1");
  corvel_destroy(h);
}

// The direct addresses the app gives are the route decision's force-direct
// list: sorted, without duplicates, replaced whole, and an address in it goes
// direct where the applied rules would send it through a node.
TEST(RulesRouting, DirectAddressesForceTheRouteDirect) {
  CatalogueSetup setup(
      lifecycle::encode_header_map({{"user-agent", "t"}, {"authorization", "h.eyJkaWQiOjk5fQ.s"}}));
  const CorvelConfig cfg = setup.config();
  CorvelCallbacks cb{nullptr, nullptr, nullptr};
  CorvelHandle* h = nullptr;
  ASSERT_EQ(corvel_new(&cfg, &cb, &h), 0);
  const auto sel = selection();
  ASSERT_EQ(corvel_update_rules(h, sel.data(), sel.size()), 0) << corvel_last_error(h);

  auto core = lifecycle::handle_core(h);
  ASSERT_TRUE(core);
  auto ctx = core->services.routing->engine_context();
  ASSERT_TRUE(ctx);
  auto target = [&](std::string_view dest) {
    auto d = tavo::async::block_on(
        core->executor(),
        rules::route_connection(ctx, ctx->routing_state.load(), std::nullopt, *rules::IpAddr::parse(dest)));
    return rules::route_target_text(d.target);
  };
  auto install = [&](std::vector<std::string> texts) {
    tavo::msgpack::Writer w;
    w.array_header(static_cast<std::uint32_t>(texts.size()));
    for (const auto& t : texts) w.str(t);
    const auto bytes = w.take();
    return corvel_direct_addrs(h, bytes.data(), bytes.size());
  };
  const std::string proxied = target("93.184.216.34");
  ASSERT_NE(proxied, "direct");  // the global selection sends public addresses through its node

  // The decision's host-name test knows the proxy clients' five pseudo-host names.
  EXPECT_EQ(ctx->pseudo_hosts, proxy::pseudo_host_names());
  EXPECT_EQ(ctx->pseudo_hosts.size(), 5u);
  for (const auto& name : ctx->pseudo_hosts) EXPECT_FALSE(rules::is_dns_name_not_pseudo(name, ctx->pseudo_hosts));

  ASSERT_EQ(install({"93.184.216.35", "93.184.216.34", "93.184.216.35", "2001:4860::1"}), 0);
  EXPECT_EQ(target("93.184.216.34"), "direct");
  EXPECT_EQ(target("2001:4860::1"), "direct");
  EXPECT_EQ(target("93.184.216.36"), proxied);

  // A refused payload leaves the list as it was; an empty one clears it.
  EXPECT_EQ(install({"93.184.216.36", "not an address"}), 1);
  EXPECT_STREQ(corvel_last_error(h), "direct_addrs: invalid ip: invalid IP address syntax");
  EXPECT_EQ(target("93.184.216.34"), "direct");
  EXPECT_EQ(target("93.184.216.36"), proxied);
  ASSERT_EQ(install({}), 0);
  EXPECT_EQ(target("93.184.216.34"), proxied);

  // The system DNS servers the provider reports reach the DNS pipeline's
  // upstreams through the rebuild that the address change runs.
  auto pipeline = lifecycle::engine_dns_pipeline(core->services.dns);
  ASSERT_TRUE(pipeline);
  const std::uint8_t server[4] = {192, 0, 2, 53};
  CorvelAddress addr{};
  addr.ipv4[0] = 10, addr.ipv4[3] = 2, addr.has_ipv4 = 1;
  addr.dns = server, addr.dns_count = 1;
  ASSERT_EQ(corvel_set_address(h, &addr), 0) << corvel_last_error(h);
  auto upstreams = [&] {
    std::vector<std::string> out;
    for (const auto& u : pipeline->context().config->load()->upstreams)
      out.push_back(dns::socket_addr_text(u.address));
    return out;
  };
  bool reached = false;
  for (int i = 0; i < 400 && !reached; ++i) {
    const auto now = upstreams();
    reached = std::find(now.begin(), now.end(), "192.0.2.53:53") != now.end();
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(reached) << ::testing::PrintToString(upstreams());

  core.reset();
  corvel_destroy(h);
}
