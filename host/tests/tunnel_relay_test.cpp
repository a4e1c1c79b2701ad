#include "host/tunnel_relay.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/tunnel_events.hpp"
#include "lib/methodcodec/codec.hpp"
#include "platform/container/value.hpp"
#include "platform/control/server.hpp"
#include "platform/netlink/path_monitor.hpp"
#include "testing/child/child.hpp"
#include "testing/wait/eventually.hpp"

namespace mc = tavo::methodcodec;
namespace ctl = tavo::platform::control;
namespace plat = tavo::platform;

namespace {

// The method name is given twice, to the relay and inside the encoded call. A reply that cannot be
// decoded fails the test here and gives an empty envelope, so the caller's own checks still run.
mc::Envelope call(tavo::host::TunnelRelay& relay, const std::string& method, mc::MethodValue args = {}) {
  auto env = mc::decode_envelope(relay.call(method, mc::encode_method_call(method, args)));
  EXPECT_TRUE(env) << method;
  return env ? *env.value : mc::Envelope{};
}

// The daemon's control socket, answering as the provider does and recording each request.
// A request whose op is scripted is instead refused (a start with the provider's error),
// answered late, or left unanswered with the connection closed; once each.
struct DaemonDouble {
  // The handler looks at drop first, then refuse; late applies just to a request that is answered
  // normally.
  struct Scripted {
    std::optional<std::string> refuse;  // the error's description
    std::chrono::milliseconds late{0};
    bool drop = false;
  };
  std::string dir, path;
  ctl::Server server{ctl::PeerPolicy{{::getuid()}, {}}, ctl::ServerLimits{}};
  // Guards what the handler changes below: the recorded requests, the tunnel and lock state, the
  // file, the counters and the script.
  std::mutex mu;
  std::vector<std::pair<std::string, plat::Dict>> requests;
  bool running = false;
  bool locked = false;
  std::string file;  // the command output file the double grows
  // One record with two keys, read as a whole and written key by key: visit maps an application to
  // the time of its visit, learn is a plain list of names.
  plat::Dict apps{{"visit", plat::Value(plat::Dict{{"Safari", plat::Value(std::int64_t{1700000000})}})},
                  {"learn", plat::Value(plat::Array{})}};
  int reads = 0;       // reads that grew the file (three: two lines, then the completion record)
  int file_reads = 0;  // every read of the command's file
  std::map<std::string, Scripted> script;
  std::vector<std::thread> late_replies;

  DaemonDouble() {
    // mkdtemp writes the folder's name over the X's, so this must be a writable array. The short
    // /tmp path also keeps the socket's path within what sockaddr_un can hold.
    char t[] = "/tmp/tavo_relay_XXXXXX";
    dir = ::mkdtemp(t);
    path = dir + "/tunnel.sock";
    std::string err;
    EXPECT_TRUE(server.listen(path, &err)) << err;
    server.set_diagnostic([](const std::string&) {});
    server.start([this](const std::shared_ptr<ctl::Connection>& c, std::int64_t id, const std::string& op,
                        const plat::Dict& req) {
      // Held for the whole request, late answers aside. A test that keeps this mutex while it
      // calls the relay would wait for an answer that cannot come.
      std::lock_guard lk(mu);
      // Recorded before the script is looked at, so a refused or dropped request counts as one
      // that arrived.
      requests.emplace_back(op, req);
      Scripted scripted;
      if (auto it = script.find(op); it != script.end()) {
        scripted = it->second;
        // Taken out at first use, so the next request with the same op gets the normal answer.
        script.erase(it);
      }
      if (scripted.drop) {
        c->shutdown();
        return;
      }
      if (scripted.refuse) {
        // Returns before the state is touched, so a refused start leaves running false, and the
        // status that follows says there is no provider.
        c->reply(id, {{"error", plat::Value(plat::Dict{{"domain", plat::Value("TunnelProvider")},
                                                       {"code", plat::Value(std::int64_t{5})},
                                                       {"description", plat::Value(*scripted.refuse)}})}});
        return;
      }
      // A late answer sleeps on a thread of its own, so the handler is free for other requests
      // meanwhile. The thread keeps its own hold on the connection and owns the body. The state
      // has already changed by then: a start answered after 300 ms was running all that time.
      auto reply = [&](std::int64_t to, plat::Dict body) {
        if (scripted.late.count() == 0) {
          c->reply(to, std::move(body));
          return;
        }
        late_replies.emplace_back([c, to, body = std::move(body), late = scripted.late]() mutable {
          std::this_thread::sleep_for(late);
          c->reply(to, std::move(body));
        });
      };
      if (op == "start") {
        running = true;
        // A start is always answered with an error field; null in it means the tunnel started.
        reply(id, {{"error", plat::Value()}});
      } else if (op == "stop") {
        running = false;
        reply(id, {});
      } else if (op == "status") {
        // As the daemon answers: the provider's run state is 0 ("normal") whether or not
        // its tunnel is up; the lifecycle says whether it is.
        if (running)
          reply(id, {{"provider", plat::Value(true)},
                     {"lifecycle", plat::Value("active")},
                     {"running", plat::Value(std::int64_t{0})}});
        else
          reply(id, {{"provider", plat::Value(false)}});
      } else if (op == "catalog_etag") {
        reply(id, {{"etag", plat::Value("n1.a1")}});
      } else if (op == "catalog_seed") {
        // An empty seed stands for one that cannot be written. The error here is plain text,
        // unlike the dictionary a refused start carries.
        const auto* data = ctl::field(req, "data")->as_bytes();
        if (data->empty())
          reply(id, {{"error", plat::Value("catalog seed not written")}});
        else
          reply(id, {});
      } else if (op == "network_lock") {
        // One op both reads and sets: without "on" the state stays as it is, and the reply gives
        // the present state in either case.
        if (const auto* on = ctl::field(req, "on")) locked = *on->as_bool();
        reply(id, {{"on", plat::Value(locked)}});
      } else if (op == "message") {
        const auto* data = ctl::field(req, "data")->as_bytes();
        std::string text(data->begin(), data->end());
        static const std::map<std::string, std::string> answers = {
            {"socks5:on", "success:v4v6"},
            {"socks5:off", "success"},
            {"socks5_status", "running:v4"},
            {"mesh:on", "success"},
            {"mesh:off", "failure"},
            {"mesh_status", "meshstate:2,1681915909"},
            {"traffic_stats", "trafficstats:1000,2000"}};
        // The default answer, which the branches below replace when they know the text. A message
        // none of them knows therefore comes back as "failure".
        std::string answer = text.rfind("rules:", 0) == 0 ? "rules_applied" : "failure";
        if (auto it = answers.find(text); it != answers.end()) answer = it->second;
        // The answer is a full path, but no file is made there: the lines are kept in memory. The
        // reads further down name the same file from its command-streams folder on.
        if (text == "command:conn") answer = dir + "/group/X.com.tavo.macos/command-streams/command-1.jsonl";
        // The application lists as a binary property list {"visit", "learn"}, and the two logs.
        if (text == "dmg_apps_get") {
          auto plist = plat::to_binary_plist(plat::Value(apps));
          answer.assign(plist->begin(), plist->end());
        }
        if (text.rfind("dmg_apps_set:", 0) == 0) {
          // 13 is the length of "dmg_apps_set:"; the property list follows it. Keys in the record
          // replace those held and the others stay, so sending visit alone leaves learn untouched.
          auto record = plat::from_plist(data->data() + 13, data->size() - 13);
          answer = record && record->as_dict() ? "success" : "failure";
          if (answer == "success")
            for (const auto& [k, v] : *record->as_dict()) apps[k] = v;
        }
        if (text == "dmg_log_read:notify.log") answer = "notify line\n";
        // A node choice: its automatic-choice byte, then a payload; 1 when taken, 0 when refused.
        if (text.rfind("optimize:", 0) == 0)
          answer = std::string(1, data->size() > 10 && (*data)[9] <= 1 && (*data)[10] == 0x86 ? 1 : 0);
        if (text.rfind("dmg_file_read:", 0) == 0) {
          // The command's file as it grows: a line at each read, the completion record last.
          auto ask = nlohmann::json::parse(text.substr(14));
          // The 14 characters cut off above are "dmg_file_read:"; the rest is a JSON object with
          // the path and the offset to read from.
          const std::uint64_t offset = ask["offset"];
          // Counts reads past the last line too, while the other counter stops at three. The
          // difference shows a reader that did not stop at the completion record.
          if (ask["path"] == "command-streams/command-1.jsonl") ++file_reads;
          if (ask["path"] == "command-streams/command-1.jsonl" && reads < 3) {
            static const char* lines[] = {"{\"type\":\"chunk\",\"output\":\"line one\"}\n",
                                          "{\"output\":\"line \\\"two\\\"\",\"type\":\"chunk\"}\n",
                                          "{\"type\":\"complete\"}\n"};
            file += lines[reads++];
          }
          // The reply opens with the file's whole size as eight bytes, highest first, then the
          // content from the offset on. A size of 300 (0x012c) gives six zero bytes, 0x01 and
          // 0x2c. With the offset at the end of the file, the size comes alone.
          answer.assign(8, '\0');
          for (int i = 0; i < 8; ++i) answer[i] = static_cast<char>((file.size() >> (56 - 8 * i)) & 0xff);
          if (offset < file.size()) answer += file.substr(offset);
        }
        reply(id, {{"data", plat::Value(plat::Bytes(answer.begin(), answer.end()))}});
      }
    });
  }
  ~DaemonDouble() {
    // Late answers use their connections, so they are waited for while the server still runs. A
    // thread destroyed without a join would end the whole test program.
    for (auto& t : late_replies) t.join();
    server.stop();
    std::filesystem::remove_all(dir);
  }
};

}  // namespace

TEST(TunnelRelay, MapsTheVpnFlowOntoTheDaemon) {
  DaemonDouble daemon;
  auto relay = tavo::host::makeDaemonTunnel(daemon.path);
  // The relay has no need to understand these bytes; the check further down is that they arrive
  // unchanged.
  mc::Bytes authz = {0x81, 0xa1, 'a', 0xa1, 'b'};
  auto start = call(*relay, "tunnel.start",
                    mc::method_args_map({{"authz", mc::MethodValue(authz)},
                                         {"vip", mc::MethodValue(std::string("10.7.0.2"))},
                                         {"networkLockChecked", mc::MethodValue(false)},
                                         {"socks5Enabled", mc::MethodValue(true)},
                                         {"meshEnabled", mc::MethodValue(false)}}));
  ASSERT_TRUE(start.success);
  EXPECT_EQ(*start.result.as_bool(), true);
  // The double sends 0 as its running number here, so a relay that went by that number would
  // answer false.
  EXPECT_EQ(*call(*relay, "tunnel.status").result.as_bool(), true);
  auto since = call(*relay, "tunnel.connectTime");
  ASSERT_NE(std::get_if<double>(&since.result.v), nullptr);  // seconds since the epoch
  mc::Bytes rules = {0x94, 0xa0, 0xa0, 0xa2, 'U', 'S', 0x80};
  EXPECT_EQ(*call(*relay, "rules.set", mc::MethodValue(rules)).result.as_bool(), true);
  // The double has no answer for this message, so its default "failure" comes back as a successful
  // call with the value false.
  EXPECT_EQ(*call(*relay, "vpn.route.next").result.as_bool(), false);
  EXPECT_TRUE(call(*relay, "tunnel.stop").success);
  EXPECT_EQ(*call(*relay, "tunnel.status").result.as_bool(), false);

  std::lock_guard lk(daemon.mu);
  std::vector<std::string> ops;
  for (auto& [op, req] : daemon.requests) ops.push_back(op);
  // There is no entry for the connect time between the status and the two messages: the relay
  // answers that call without asking the daemon.
  EXPECT_EQ(ops, (std::vector<std::string>{"start", "status", "message", "message", "stop", "status"}));
  const auto& opts = *ctl::field(daemon.requests[0].second, "options")->as_dict();
  EXPECT_EQ(*opts.at("authz").as_bytes(), plat::Bytes(authz.begin(), authz.end()));
  // The argument called vip travels as the option ip.
  EXPECT_EQ(*opts.at("ip").as_text(), "10.7.0.2");
  const auto& protocol = *ctl::field(daemon.requests[0].second, "protocol")->as_dict();
  const auto& defaults = *protocol.at("providerConfiguration").as_dict()->at("dmg_defaults").as_dict();
  // Feature switches do not go with the options but into the defaults inside the provider
  // configuration, under a name of their own: socks5Enabled becomes socks5_enabled.
  EXPECT_EQ(*defaults.at("socks5_enabled").as_bool(), true);
  const auto* message = ctl::field(daemon.requests[2].second, "data")->as_bytes();
  // Request 2 is the rules call, after start and status. The message is the text "rules:" with the
  // caller's bytes behind it, neither re-encoded nor given a length.
  plat::Bytes want = {'r', 'u', 'l', 'e', 's', ':', 0x94, 0xa0, 0xa0, 0xa2, 'U', 'S', 0x80};
  EXPECT_EQ(*message, want);
}

// The core's node choice reaches the daemon behind its automatic-choice byte, and only the
// daemon's 1 counts as taken.
TEST(TunnelRelay, NodeChoiceCarriesItsAutomaticByteAndARefusalIsNoSuccess) {
  DaemonDouble daemon;
  auto relay = tavo::host::makeDaemonTunnel(daemon.path);
  // The double takes a choice when byte 9 of the message is 0 or 1 and byte 10 is 0x86.
  // "optimize:" fills bytes 0 to 8, so here byte 9 is the flag 0x01 and byte 10 the first byte of
  // this payload. The later payload 0x90 fails the second test.
  mc::Bytes choice = {0x86, 0xa5, 'l', 'o', 'c', 'a', 'l', 0xc0};
  auto taken = call(*relay, "vpn.optimize",
                    mc::method_args_map({{"data", mc::MethodValue(choice)}, {"autoOptimize", mc::MethodValue(true)}}));
  ASSERT_TRUE(taken.success);
  EXPECT_EQ(*taken.result.as_bool(), true);
  {
    // The block lets go of the mutex before the next relay call, whose request needs it.
    std::lock_guard lk(daemon.mu);
    ASSERT_EQ(daemon.requests.size(), 1u);
    plat::Bytes want = {'o', 'p', 't', 'i', 'm', 'i', 'z', 'e', ':', 0x01};
    want.insert(want.end(), choice.begin(), choice.end());
    EXPECT_EQ(*ctl::field(daemon.requests[0].second, "data")->as_bytes(), want);
  }
  // The daemon refuses a payload that is not a node choice: that is no success.
  auto refused = call(*relay, "vpn.optimize",
                      mc::method_args_map({{"data", mc::MethodValue(mc::Bytes{0x90})}, {"autoOptimize", mc::MethodValue(false)}}));
  // Refusal by the daemon is an answered call with the value false; an error envelope is kept for
  // calls that could not be carried out.
  ASSERT_TRUE(refused.success);
  EXPECT_EQ(*refused.result.as_bool(), false);
  // Without the flag nothing goes to the daemon.
  auto bad = call(*relay, "vpn.optimize", mc::method_args_map({{"data", mc::MethodValue(choice)}}));
  EXPECT_FALSE(bad.success);
  std::lock_guard lk(daemon.mu);
  // Still the two requests from before: the call without the flag was stopped in the relay.
  EXPECT_EQ(daemon.requests.size(), 2u);
}

// The application lists and the tunnel's logs travel as the diagnostic messages; the endpoint
// list App chose goes into the next start's defaults.
TEST(TunnelRelay, AppListsLogsAndEndpointsGoThroughTheDiagnosticMessages) {
  DaemonDouble daemon;
  auto relay = tavo::host::makeDaemonTunnel(daemon.path);
  auto visits = call(*relay, "getAppsVisitTimes");
  ASSERT_TRUE(visits.success);
  // Asserted, not just expected, because the next lines read entry 0.
  ASSERT_EQ(visits.result.as_map()->size(), 1u);
  EXPECT_EQ(*visits.result.as_map()->at(0).first.as_string(), "Safari");
  EXPECT_EQ(*visits.result.as_map()->at(0).second.as_int(), 1700000000);
  EXPECT_TRUE(call(*relay, "getAppsLearnList").result.as_list()->empty());

  // Out of alphabetical order on purpose of the check below, which compares the lists in order: a
  // list that came back sorted would fail.
  mc::MethodList names{mc::MethodValue("B"), mc::MethodValue("A")};
  EXPECT_EQ(*call(*relay, "setAppsLearnList", mc::method_args_map({{"appsLearnList", mc::MethodValue(names)}}))
                 .result.as_bool(),
            true);
  EXPECT_EQ(*call(*relay, "getAppsLearnList").result.as_list(), names);
  // Clearing must send the visit key alone or with the learn list as it was, since the double
  // replaces the keys it is sent.
  EXPECT_EQ(*call(*relay, "clearAppsVisitTimes").result.as_bool(), true);
  EXPECT_TRUE(call(*relay, "getAppsVisitTimes").result.as_map()->empty());
  EXPECT_EQ(call(*relay, "getAppsLearnList").result.as_list()->size(), 2u);  // the clear kept it
  // No list at all, and a list holding something other than text: both are turned down as a whole.
  for (auto bad : {mc::MethodValue(), mc::MethodValue(mc::MethodList{mc::MethodValue(std::int64_t{1})})}) {
    auto refused = call(*relay, "setAppsLearnList", mc::method_args_map({{"appsLearnList", bad}}));
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error_code, "bad_argument");
  }

  auto log = relay->providerLog("notify.log");
  ASSERT_TRUE(log);
  EXPECT_EQ(std::string(log->begin(), log->end()), "notify line\n");
  // A log that is not known gives no value, rather than the double's default text "failure" as its
  // content.
  EXPECT_FALSE(relay->providerLog("other.log"));

  mc::Bytes endpoints = {0x91, 0x93, 0xa4, 'h', 'o', 's', 't', 0xcd, 0x01, 0xbb, 0xc0};
  relay->setEndpointList(std::vector<std::uint8_t>(endpoints.begin(), endpoints.end()));
  ASSERT_TRUE(call(*relay, "tunnel.start", mc::method_args_map({{"authz", mc::MethodValue(mc::Bytes{0x80})}})).success);
  std::lock_guard lk(daemon.mu);
  // Searched for by op, since the list and log calls above have already left messages in the
  // record.
  auto start = std::find_if(daemon.requests.begin(), daemon.requests.end(), [](auto& r) { return r.first == "start"; });
  ASSERT_NE(start, daemon.requests.end());
  const auto& protocol = *ctl::field(start->second, "protocol")->as_dict();
  const auto& defaults = *protocol.at("providerConfiguration").as_dict()->at("dmg_defaults").as_dict();
  // The list set beforehand travels in the start's defaults as the same bytes, though the start
  // call itself says nothing about it.
  EXPECT_EQ(*defaults.at("base_url_data_for_vpn").as_bytes(), plat::Bytes(endpoints.begin(), endpoints.end()));
}

TEST(TunnelRelay, CatalogueVersionAndSeedGoToTheDaemonWhileTheTunnelIsDown) {
  DaemonDouble daemon;
  auto relay = tavo::host::makeDaemonTunnel(daemon.path);
  // No start is sent in this test, so these calls must not depend on a running tunnel.
  EXPECT_EQ(*call(*relay, "vpn.catalog.etag.get").result.as_string(), "n1.a1");
  mc::Bytes seed = {0x84, 0xa1, 'v', 0x01};
  EXPECT_EQ(*call(*relay, "vpn.catalog.seed.set", mc::method_args_map({{"data", mc::MethodValue(seed)}}))
                 .result.as_bool(),
            true);
  // A seed the daemon refuses is a false answer; a seed that is not bytes never leaves.
  EXPECT_EQ(
      *call(*relay, "vpn.catalog.seed.set", mc::method_args_map({{"data", mc::MethodValue(mc::Bytes{})}}))
           .result.as_bool(),
      false);
  EXPECT_EQ(
      call(*relay, "vpn.catalog.seed.set", mc::method_args_map({{"data", mc::MethodValue(std::string("x"))}}))
          .error_code,
      "bad_argument");
  std::lock_guard lk(daemon.mu);
  // The version, the good seed and the empty seed. An empty seed is still bytes and goes to the
  // daemon to be judged; the text "x" does not.
  ASSERT_EQ(daemon.requests.size(), 3u);
  EXPECT_EQ(daemon.requests[0].first, "catalog_etag");
  EXPECT_EQ(*ctl::field(daemon.requests[1].second, "data")->as_bytes(),
            plat::Bytes(seed.begin(), seed.end()));
}

TEST(TunnelRelay, SwitchesAndReadingsBecomeTheirAppMessages) {
  DaemonDouble daemon;
  auto relay = tavo::host::makeDaemonTunnel(daemon.path);
  auto on = [](bool v) { return mc::method_args_map({{"value", mc::MethodValue(v)}}); };
  // Three forms of success are told apart: "success:v4v6" gives the text after the colon, a bare
  // "success" gives true, and "running:v4" from the status gives v4.
  EXPECT_EQ(*call(*relay, "socks5.set", on(true)).result.as_string(), "v4v6");
  EXPECT_EQ(*call(*relay, "socks5.set", on(false)).result.as_bool(), true);
  EXPECT_EQ(*call(*relay, "socks5.status").result.as_string(), "v4");
  EXPECT_EQ(*call(*relay, "mesh.set", on(true)).result.as_bool(), true);
  // The double refuses to switch mesh off, and this comes back as false, not as an error.
  EXPECT_EQ(*call(*relay, "mesh.set", on(false)).result.as_bool(), false);
  auto mesh = call(*relay, "mesh.status").result;
  // From "meshstate:2,1681915909": the state stands before the comma, the address after it as a
  // number.
  EXPECT_EQ(*mesh.find("state")->as_int(), 2);
  EXPECT_EQ(*mesh.find("meshIp")->as_int(), 1681915909);
  auto traffic = call(*relay, "tunnel.traffic").result;
  // From "trafficstats:1000,2000": sent bytes come first, received bytes second. Swapping them
  // would go unnoticed if both numbers were equal.
  EXPECT_EQ(*traffic.find("tx")->as_int(), 1000);
  EXPECT_EQ(*traffic.find("rx")->as_int(), 2000);
  EXPECT_EQ(call(*relay, "mesh.set", mc::method_args_map({{"value", mc::MethodValue("on")}})).error_code,
            "bad_argument");
  std::lock_guard lk(daemon.mu);
  std::vector<std::string> sent;
  for (auto& [op, req] : daemon.requests) {
    const auto* data = ctl::field(req, "data")->as_bytes();
    sent.emplace_back(data->begin(), data->end());
  }
  // The exact list also shows that the text "on", given above where a boolean is due, produced no
  // message.
  EXPECT_EQ(sent, (std::vector<std::string>{"socks5:on", "socks5:off", "socks5_status", "mesh:on", "mesh:off",
                                            "mesh_status", "traffic_stats"}));
}

TEST(TunnelRelay, ConsoleCommandOutputIsStreamedToApp) {
  using namespace std::chrono_literals;
  DaemonDouble daemon;
  auto relay = tavo::host::makeDaemonTunnel(daemon.path);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> outputs;
  // Output arrives from a reader of the relay's, not from the calling thread, hence the lock and
  // the condition variable. The relay is declared before them and would outlive them, so the reset
  // further down also ends the reader while they still exist.
  relay->setEventSink([&](std::vector<std::uint8_t> bytes) {
    auto c = mc::decode_method_call(bytes);
    ASSERT_TRUE(c);
    EXPECT_EQ(c.value->method, "command.output");
    std::lock_guard lk(mu);
    outputs.push_back(*c.value->args.find("output")->as_string());
    cv.notify_all();
  });
  // Success says that the command was taken; what it prints comes through the sink.
  auto sent = call(*relay, "tunnel.command", mc::method_args_map({{"command", mc::MethodValue("conn")}}));
  EXPECT_TRUE(sent.success);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return outputs.size() >= 2; }));
    // The double's second line has its keys in the other order and escaped quotes, so the expected
    // text comes out right just when each line is parsed as JSON. The completion record adds no
    // output.
    EXPECT_EQ(outputs, (std::vector<std::string>{"line one", "line \"two\""}));
  }
  // Two outputs prove two reads. Without waiting for the third, the reset below could stop the
  // reader before it got to the completion record, and the count would be 2.
  EXPECT_TRUE(tavo::testing::eventually([&] {
    std::lock_guard lk(daemon.mu);
    return daemon.reads >= 3;
  }));
  EXPECT_EQ(call(*relay, "tunnel.command", mc::method_args_map({{"command", mc::MethodValue(1)}})).error_code,
            "bad_argument");
  // The double knows no such command and answers "failure". That is an error here, unlike for the
  // switches, where the same answer becomes false.
  EXPECT_EQ(
      call(*relay, "tunnel.command", mc::method_args_map({{"command", mc::MethodValue("nope")}})).error_code,
      "command_failed");
  // The completion record ends the reading: its read comes, and no read after it. The relay
  // joins its readers when it goes; a reader that went on past the record would have read
  // the file once more (at once: that read brought data) before it saw the stop.
  relay.reset();
  std::lock_guard lk(daemon.mu);
  EXPECT_EQ(daemon.file_reads, 3) << "the output file was read on after its completion record";
}

TEST(TunnelRelay, NetworkLockIsTheDaemons) {
  DaemonDouble daemon;
  auto relay = tavo::host::makeDaemonTunnel(daemon.path);
  EXPECT_EQ(*call(*relay, "requestVpnPermission").result.as_bool(), true);  // let in on the socket
  EXPECT_EQ(*call(*relay, "isNetworkLock").result.as_bool(), false);
  EXPECT_TRUE(
      call(*relay, "setNetworkLock", mc::method_args_map({{"networkLockChecked", mc::MethodValue(true)}}))
          .success);
  EXPECT_EQ(*call(*relay, "isNetworkLock").result.as_bool(), true);
  // On or off only: anything else never reaches the daemon.
  EXPECT_EQ(
      call(*relay, "setNetworkLock", mc::method_args_map({{"networkLockChecked", mc::MethodValue("off")}}))
          .error_code,
      "bad_argument");
  EXPECT_EQ(call(*relay, "setNetworkLock").error_code, "bad_argument");
  std::lock_guard lk(daemon.mu);
  // The permission check, the first lock query, the set and the second query. The two calls with a
  // bad argument left nothing.
  ASSERT_EQ(daemon.requests.size(), 4u);
  EXPECT_EQ(daemon.requests[2].first, "network_lock");
  EXPECT_EQ(*ctl::field(daemon.requests[2].second, "on")->as_bool(), true);
  // A query must leave "on" out altogether: sent with any value, it would set the lock.
  EXPECT_EQ(ctl::field(daemon.requests[3].second, "on"), nullptr);
}

// The daemon's refusal, a late answer, and a call left unanswered as its connection closes,
// as the relay reports them: a refused start fails with the daemon's description and leaves
// no tunnel; a late answer is still the answer; a closed connection fails that call only, and
// the next call connects again.
TEST(TunnelRelay, RefusedLateAndUnansweredDaemonCalls) {
  using namespace std::chrono_literals;
  // One scripted fault, the call that meets it, the envelope expected and whether a tunnel runs
  // afterwards.
  struct Case {
    const char* name;
    std::string op;
    DaemonDouble::Scripted scripted;
    std::string method;
    bool success;
    std::string error_code, error_message;
    bool running_after;
  };
  // A dropped request changes nothing in the double, so an unanswered start leaves no tunnel. It
  // is also reported as start_failed with "no reply", while other unanswered calls are unavailable
  // and name the closed connection.
  const Case cases[] = {
      {"start refused", "start", {std::string("the provider refused the configuration"), 0ms, false},
       "tunnel.start", false, "start_failed", "the provider refused the configuration", false},
      {"start answered late", "start", {std::nullopt, 300ms, false}, "tunnel.start", true, "", "", true},
      {"start unanswered", "start", {std::nullopt, 0ms, true}, "tunnel.start", false, "start_failed", "no reply",
       false},
      {"status unanswered", "status", {std::nullopt, 0ms, true}, "tunnel.status", false, "unavailable",
       "the tunnel daemon closed the connection", false},
      {"rules unanswered", "message", {std::nullopt, 0ms, true}, "rules.set", false, "unavailable",
       "the tunnel daemon closed the connection", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonDouble daemon;
    {
      std::lock_guard lk(daemon.mu);
      // Each case has a daemon of its own, scripted before the relay exists, so no state or
      // connection carries over from the case before.
      daemon.script[c.op] = c.scripted;
    }
    auto relay = tavo::host::makeDaemonTunnel(daemon.path);
    // Each method gets arguments it accepts, so that the failure seen is the daemon's and not a
    // bad argument.
    const mc::MethodValue args = c.method == "rules.set"       ? mc::MethodValue(mc::Bytes{0x90})
                                 : c.method == "tunnel.start" ? mc::method_args_map({{"authz", mc::MethodValue(mc::Bytes{0x80})}})
                                                              : mc::MethodValue();
    auto env = call(*relay, c.method, args);
    EXPECT_EQ(env.success, c.success);
    if (!c.success) {
      EXPECT_EQ(env.error_code, c.error_code);
      EXPECT_EQ(env.error_message.value_or(""), c.error_message);
    }
    // The next call goes through, on a new connection where the last one was closed.
    auto status = call(*relay, "tunnel.status");
    // In the case "status unanswered" the first status call used up the script, so this second one
    // is answered normally, with false.
    ASSERT_TRUE(status.success);
    EXPECT_EQ(*status.result.as_bool(), c.running_after);
    // The connect time is null exactly when no tunnel runs, so a start that failed must not leave
    // a time behind.
    EXPECT_EQ(call(*relay, "tunnel.connectTime").result.is_null(), !c.running_after);
    std::lock_guard lk(daemon.mu);
    // The status is the last request even though the connect time was asked for after it, since
    // that call stays within the relay.
    EXPECT_EQ(daemon.requests.back().first, "status");
  }
}

TEST(TunnelRelay, WithoutTheDaemonTheTunnelIsDownAndCannotStart) {
  auto relay = tavo::host::makeDaemonTunnel("/nonexistent/tunnel.sock");
  auto start = call(*relay, "tunnel.start", mc::method_args_map({}));
  EXPECT_FALSE(start.success);
  // With no socket to connect to, the start is unavailable, not start_failed, which is what a
  // daemon's refusal gives. The status is still a successful answer: without a daemon there is no
  // tunnel.
  EXPECT_EQ(start.error_code, "unavailable");
  EXPECT_EQ(*call(*relay, "tunnel.status").result.as_bool(), false);
  EXPECT_FALSE(call(*relay, "rules.set", mc::MethodValue(mc::Bytes{0x90})).success);
}

// A user the daemon's socket does not let in: the start is refused as "permission denied" (the
// detail the core reads as the user's refusal) and the permission check answers false. 0 when
// so; 1-4 say which answer was wrong.
int refused_user_answers(const std::string& path) {
  // Results are returned as numbers and not checked with test macros, because this may run in a
  // second process whose exit status is all that the test gets to see.
  auto relay = tavo::host::makeDaemonTunnel(path);
  auto start = mc::decode_envelope(
      relay->call("tunnel.start", mc::encode_method_call("tunnel.start", mc::method_args_map({}))));
  if (!start || start.value->success) return 1;
  if (start.value->error_code != "start_failed") return 2;
  // The reason is read from the error's details, not from its message.
  const auto* detail = start.value->error_details.as_string();
  if (!detail || *detail != "permission denied") return 3;
  auto permission = mc::decode_envelope(
      relay->call("requestVpnPermission", mc::encode_method_call("requestVpnPermission", mc::MethodValue())));
  if (!permission || !permission.value->success || !permission.value->result.as_bool() ||
      *permission.value->result.as_bool())
    return 4;
  return 0;
}

// The refused user of the test below, as user nobody; run as this binary afresh (a fork of the
// threaded test process could inherit a held lock).
constexpr const char* kRefusedSocket = "TAVO_RELAY_REFUSED_SOCKET";

// The test framework passes over names that begin with DISABLED_ unless told otherwise, and
// without the variable the role skips itself.
TEST(TunnelRelay, DISABLED_RefusedUserRole) {
  const char* path = std::getenv(kRefusedSocket);
  if (!path) GTEST_SKIP() << "run by ASocketTheUserMayNotReachIsPermissionDenied only";
  // The group goes first: once the user is changed, the process may no longer change its group. 9
  // lies outside the answers 0 to 4, so a failed switch cannot be taken for one of them.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
  ::_exit(refused_user_answers(path));
}

TEST(TunnelRelay, ASocketTheUserMayNotReachIsPermissionDenied) {
  char t[] = "/tmp/tavo_relay_XXXXXX";
  const std::string dir = ::mkdtemp(t);
  const std::string path = dir + "/tunnel.sock";
  // A real listening socket, so the refusal comes from the file's mode and not from a missing or
  // dead listener. Nothing ever accepts on it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The copy includes the closing zero. The path has 34 characters, well within sun_path.
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // Only its owner may connect, and only root owns it when the test runs as root.
  ::chmod(path.c_str(), ::geteuid() == 0 ? 0600 : 0);
  ::chmod(dir.c_str(), 0755);
  int answer;
  // An ordinary user is shut out by mode 0 even as the owner, so the check can run right here.
  // Root passes file modes, so there the check runs as nobody in a new process; the folder was
  // opened to 0755 so that nobody gets as far as the socket.
  if (::geteuid() != 0) {
    answer = refused_user_answers(path);
  } else {
    const auto status = tavo::testing::run_role("TunnelRelay.DISABLED_RefusedUserRole",
                                                {std::string(kRefusedSocket) + "=" + path}, std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the refused user did not start or did not end within 30 s";
    // A process ended by a signal has no exit status to read.
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    answer = WEXITSTATUS(*status);
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(answer, 0) << "1: the start succeeded, 2: not start_failed, 3: no \"permission denied\", "
                          "4: the permission check did not answer false, 9: could not become nobody";
}

TEST(TunnelRelay, StandInTakesRulesOnlyWhileRunning) {
  auto relay = tavo::host::makeStandInTunnel();
  mc::Bytes rules = {0x94, 0xa0, 0xa0, 0xa0, 0x80};
  // Before the start, rules are answered with false; the same bytes are taken once the tunnel
  // runs.
  EXPECT_EQ(*call(*relay, "rules.set", mc::MethodValue(rules)).result.as_bool(), false);
  EXPECT_TRUE(call(*relay, "tunnel.start").success);
  // The connect time in seconds, which the core turns into milliseconds.
  auto since = call(*relay, "tunnel.connectTime");
  const double* seconds = std::get_if<double>(&since.result.v);
  ASSERT_NE(seconds, nullptr);
  // The bounds tell the unit and the clock: the present time is around 1.7e9 in seconds, while in
  // milliseconds it would be around 1.7e12 and break the upper bound. A time counted from the
  // machine's start would fall below the lower one.
  EXPECT_GT(*seconds, 1.6e9);
  EXPECT_LT(*seconds, 1e11);
  EXPECT_EQ(*call(*relay, "rules.set", mc::MethodValue(rules)).result.as_bool(), true);
  EXPECT_EQ(*call(*relay, "vpn.route.next").result.as_bool(), true);
  EXPECT_FALSE(call(*relay, "rules.set", mc::MethodValue(std::string("x"))).success);
  EXPECT_EQ(*call(*relay, "vpn.catalog.etag.get").result.as_string(), "");
  // The prefix does not decide what belongs to the tunnel: vpn.route.next is answered by the relay
  // above, yet vpn.baseUrl.get is not a tunnel method.
  EXPECT_TRUE(tavo::host::isTunnelMethod("rules.set"));
  EXPECT_FALSE(tavo::host::isTunnelMethod("vpn.baseUrl.get"));
}

TEST(TunnelRelay, StandInConsolePrintsItsCannedListings) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tavo-standin-console-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  { std::ofstream(dir / "conn.txt") << "active connections: 1 (matched 1)\nprotocol=tcp mode=direct status=init\n"; }
  { std::ofstream(dir / "secret.txt") << "never\n"; }
  ::setenv("TAVO_STANDIN_CONSOLE", dir.c_str(), 1);
  auto relay = tavo::host::makeStandInTunnel();
  ::unsetenv("TAVO_STANDIN_CONSOLE");
  std::vector<std::string> outputs;
  relay->setEventSink([&](std::vector<std::uint8_t> bytes) {
    auto c = mc::decode_method_call(bytes);
    ASSERT_TRUE(c);
    EXPECT_EQ(c.value->method, "command.output");
    outputs.push_back(*c.value->args.find("output")->as_string());
  });
  auto command = [&](mc::MethodValue c) { return call(*relay, "tunnel.command", mc::method_args_map({{"command", c}})); };
  // The first word picks the file, conn.txt; "tcp" does not filter or change the listing.
  EXPECT_TRUE(command(mc::MethodValue("conn tcp")).success);
  EXPECT_EQ(outputs, (std::vector<std::string>{"active connections: 1 (matched 1)", "protocol=tcp mode=direct status=init"}));
  // Only a plain word names a file: no other path is ever opened; an unknown word prints nothing.
  outputs.clear();
  // Joined to the folder, this would lead back to secret.txt, so an empty output shows that the
  // path was not followed. The call itself succeeds, as it does for the unknown word proxy.
  EXPECT_TRUE(command(mc::MethodValue("../" + dir.filename().string() + "/secret")).success);
  EXPECT_TRUE(command(mc::MethodValue("proxy")).success);
  EXPECT_TRUE(outputs.empty());
  EXPECT_EQ(command(mc::MethodValue(7)).error_code, "bad_argument");
  fs::remove_all(dir);
  // Without a console folder the stand-in has no console.
  EXPECT_EQ(call(*tavo::host::makeStandInTunnel(), "tunnel.command",
                 mc::method_args_map({{"command", mc::MethodValue("conn")}})).error_code,
            "not_implemented");
}

TEST(TunnelRelay, StandInPlaysTheScriptedFeatureStates) {
  auto on = mc::method_args_map({{"value", mc::MethodValue(true)}});
  auto off = mc::method_args_map({{"value", mc::MethodValue(false)}});
  {
    // Switched on while down: accepted, running with the tunnel.
    auto relay = tavo::host::makeStandInTunnel(tavo::host::StandInScript{"v4", 1, 0x0A070002, false});
    // The script's v4 is held back until the tunnel runs: until then switching on gives "pending"
    // and the status is "stopped". After the start the status is v4 without a second switch.
    EXPECT_EQ(*call(*relay, "socks5.set", on).result.as_string(), "pending");
    EXPECT_EQ(*call(*relay, "socks5.status").result.as_string(), "stopped");
    EXPECT_FALSE(call(*relay, "mesh.status").success);
    EXPECT_TRUE(call(*relay, "tunnel.start").success);
    EXPECT_EQ(*call(*relay, "socks5.status").result.as_string(), "v4");
    EXPECT_EQ(*call(*relay, "socks5.set", on).result.as_string(), "v4");
    auto mesh = call(*relay, "mesh.status");
    // The scripted state 1 shows once mesh is switched on; until then a running tunnel reports 0.
    EXPECT_EQ(*mesh.result.find("state")->as_int(), 0);
    EXPECT_TRUE(*call(*relay, "mesh.set", on).result.as_bool());
    mesh = call(*relay, "mesh.status");
    EXPECT_EQ(*mesh.result.find("state")->as_int(), 1);
    EXPECT_EQ(*mesh.result.find("meshIp")->as_int(), 0x0A070002);
    auto t1 = call(*relay, "tunnel.traffic"), t2 = call(*relay, "tunnel.traffic");
    EXPECT_LT(*t1.result.find("rx")->as_int(), *t2.result.find("rx")->as_int());
    EXPECT_TRUE(*call(*relay, "socks5.set", off).result.as_bool());
    EXPECT_EQ(*call(*relay, "socks5.status").result.as_string(), "stopped");
    EXPECT_FALSE(call(*relay, "socks5.set", mc::MethodValue(std::string("yes"))).success);
  }
  {
    auto relay = tavo::host::makeStandInTunnel(tavo::host::StandInScript{"failure", 3, 0, true});
    EXPECT_TRUE(call(*relay, "tunnel.start").success);
    // Scripted as "failure", the switch answers false and the status stays stopped even though the
    // tunnel runs.
    EXPECT_EQ(*call(*relay, "socks5.set", on).result.as_bool(), false);
    EXPECT_EQ(*call(*relay, "socks5.status").result.as_string(), "stopped");
    auto lock = mc::method_args_map({{"networkLockChecked", mc::MethodValue(true)}});
    // The script's last flag makes the lock fail. This is an error, not a false answer, and the
    // lock must still read as off afterwards.
    EXPECT_FALSE(call(*relay, "setNetworkLock", lock).success);
    EXPECT_EQ(*call(*relay, "isNetworkLock").result.as_bool(), false);
  }
}

TEST(TunnelEvents, DaemonNotificationsAndALostSocketReachApp) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  // Counts the events since the test began, not since the last call, so waiting for a second one
  // takes times = 2.
  auto saw = [&](const std::string& method, std::size_t times = 1) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return std::count(seen.begin(), seen.end(), method) >= (long)times; });
  };
  // Held by pointer so that the test can take the daemon away halfway through.
  auto daemon = std::make_unique<DaemonDouble>();
  const std::string path = daemon->path;
  // The callback comes from the watcher's side while the test waits, so it locks. The watcher is
  // declared after mu, cv and seen and is therefore destroyed before them.
  tavo::host::TunnelEventWatcher watcher(path, [&](std::vector<std::uint8_t> bytes) {
    auto callMade = mc::decode_method_call(bytes);
    ASSERT_TRUE(callMade);
    std::lock_guard lk(mu);
    seen.push_back(callMade.value->method);
    cv.notify_all();
  });
  // The watcher subscribes on its own; notify until it has.
  for (int i = 0; i < 600; ++i) {
    // A notification sent before the watcher has subscribed reaches nobody, so it is repeated, for
    // up to 600 rounds of 100 ms. More than one may get through, which is why the waits ask for at
    // least a number and not an exact one.
    daemon->server.notify("AutoChangedNotification");
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, 100ms, [&] { return !seen.empty(); })) break;
  }
  ASSERT_TRUE(saw("auto.changed"));
  daemon->server.notify("AppVisitedNotification");
  ASSERT_TRUE(saw("app.visited"));
  daemon->server.notify("TunnelStopped");
  ASSERT_TRUE(saw("tunnel.stopped"));
  daemon->server.notify("SomethingElse");  // not App's business

  // The daemon goes away: the tunnel is stopped for App, and the watcher comes back once
  // a daemon listens again.
  const std::string dir = daemon->dir;
  // This also removes the folder with the socket, so its name was copied first and the folder is
  // made again below.
  daemon.reset();
  // The first stop was the daemon's own notification; the second can come from the lost socket
  // alone, as no daemon is left to send it.
  ASSERT_TRUE(saw("tunnel.stopped", 2));
  // A bare server, because the double would choose a new folder and the watcher keeps to the old
  // path. Its handler answers nothing.
  tavo::platform::control::Server again{ctl::PeerPolicy{{::getuid()}, {}}, ctl::ServerLimits{}};
  std::filesystem::create_directories(dir);
  std::string err;
  ASSERT_TRUE(again.listen(path, &err)) << err;
  again.set_diagnostic([](const std::string&) {});
  again.start(
      [](const std::shared_ptr<ctl::Connection>&, std::int64_t, const std::string&, const plat::Dict&) {});
  for (int i = 0; i < 600; ++i) {
    again.notify("AutoChangedNotification");
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, 100ms, [&] { return std::count(seen.begin(), seen.end(), "auto.changed") >= 2; }))
      break;
  }
  EXPECT_TRUE(saw("auto.changed", 2));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "SomethingElse"), 0);
  }
  again.stop();
  std::filesystem::remove_all(dir);
}

TEST(TunnelEvents, NetworkStatusIsTheKindOfTheDefaultRoutesInterface) {
  using tavo::platform::InterfaceType;
  using tavo::platform::NetworkPath;
  using tavo::platform::PathStatus;
  // The last flag of an interface marks the one in use: in the second row eth0 is chosen although
  // wlan0 stands first. An unsatisfied path gives an empty kind, even with an interface present.
  struct Case {
    NetworkPath path;
    std::string used;
    bool status;
  } cases[] = {
      {{PathStatus::satisfied, {{"wlan0", InterfaceType::wifi, 3, true}}}, "wifi", true},
      {{PathStatus::satisfied,
        {{"wlan0", InterfaceType::wifi, 3, false}, {"eth0", InterfaceType::wiredEthernet, 2, true}}},
       "ethernet",
       true},
      {{PathStatus::satisfied, {{"ppp0", InterfaceType::other, 4, true}}}, "other", true},
      {{PathStatus::unsatisfied, {{"eth0", InterfaceType::wiredEthernet, 2, false}}}, "", false},
  };
  for (const auto& c : cases) {
    auto r = tavo::host::networkStatusOf(c.path);
    EXPECT_EQ(r.usedInterfaces, c.used);
    EXPECT_EQ(r.status, c.status);
  }
}
