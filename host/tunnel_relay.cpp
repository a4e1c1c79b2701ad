/*
 * Answers App's tunnel calls in three interchangeable ways: from a scripted tunnel in memory, as a
 * tunnel that cannot be reached, or by asking the daemon over its control socket. Results and
 * failures alike come back as encoded envelopes. The daemon relay connects when a call needs it,
 * keeps that connection for later calls and forgets it when a request gets no answer. The output
 * of a command does not travel in the call's result but through the event sink, which the daemon
 * relay feeds from reader threads that its destructor joins.
 */
#include "host/tunnel_relay.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "lib/methodcodec/codec.hpp"
#include "platform/control/client.hpp"

namespace tavo::host {

namespace mc = tavo::methodcodec;
namespace ctl = tavo::platform::control;
namespace plat = tavo::platform;

namespace {

// The names isTunnelMethod() accepts, compared exactly. A new method needs an entry here and a
// branch in the call() of the relays that support it; without the branch it ends in their closing
// error.
const char* const kRelayed[] = {"tunnel.start",
                                "tunnel.stop",
                                "tunnel.status",
                                "tunnel.connectTime",
                                "rules.set",
                                "vpn.optimize",
                                "vpn.route.next",
                                "vpn.auto.selected.get",
                                "vpn.direct",
                                "vpn.catalog.etag.get",
                                "vpn.catalog.seed.set",
                                "setNetworkLock",
                                "isNetworkLock",
                                "requestVpnPermission",
                                "socks5.status",
                                "socks5.set",
                                "mesh.status",
                                "mesh.set",
                                "tunnel.traffic",
                                "tunnel.command",
                                "getAppsLearnList",
                                "setAppsLearnList",
                                "getAppsVisitTimes",
                                "clearAppsVisitTimes"};

std::vector<std::uint8_t> ok(mc::MethodValue v) {
  return mc::encode_success_envelope(v);
}
// The details of the envelope are null here. The one error that carries details, a start without
// the right to use the daemon, is encoded directly in DaemonTunnel::call().
std::vector<std::uint8_t> fail(const std::string& code, const std::string& message) {
  return mc::encode_error_envelope(code, message, mc::MethodValue());
}

// Wall-clock time with a fraction, because the value leaves the process as the connect time; it
// therefore moves when the system clock is set.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The bytes of a call argument given either as the value itself or under "data".
std::optional<mc::Bytes> dataArgument(const mc::MethodValue& args) {
  // An empty byte value still counts as given, so callers test the optional and not the size. The
  // result is a copy, which lets vpn.optimize put a byte in front of it.
  if (const auto* b = args.as_bytes()) return *b;
  if (const auto* d = args.find("data"); d && d->as_bytes()) return *d->as_bytes();
  return std::nullopt;
}

// The network lock's switch: a boolean "networkLockChecked" and nothing else.
std::optional<bool> lockArgument(const mc::MethodValue& args) {
  const auto* v = args.find("networkLockChecked");
  const bool* b = v ? v->as_bool() : nullptr;
  // A missing key and a value of another type end alike, so the callers answer bad_argument
  // instead of taking an absent switch for "off".
  if (!b) return std::nullopt;
  return *b;
}

// "<prefix><a>,<b>" with two unsigned decimal numbers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> decimalPair(const std::string& text,
                                                                   const std::string& prefix) {
  // With the prefix "meshstate:", the text "meshstate:1,42" gives {1, 42}. "meshstate:1" fails
  // because nothing follows the first number, and "meshstate:1,42x" because the second must reach
  // the end. Signs, spaces and numbers beyond 64 bits fail too.
  if (text.rfind(prefix, 0) != 0) return std::nullopt;
  const char* end = text.data() + text.size();
  std::uint64_t a = 0, b = 0;
  auto first = std::from_chars(text.data() + prefix.size(), end, a);
  if (first.ec != std::errc() || first.ptr == end || *first.ptr != ',') return std::nullopt;
  auto second = std::from_chars(first.ptr + 1, end, b);
  if (second.ec != std::errc() || second.ptr != end) return std::nullopt;
  return std::pair{a, b};
}

// Unlike lockArgument(), this reads a missing or wrongly typed flag as false; start() relies on
// that for switches App may leave out.
bool flagArgument(const mc::MethodValue& args, const char* key) {
  const auto* v = args.find(key);
  const bool* b = v ? v->as_bool() : nullptr;
  return b && *b;
}

// Plays the tunnel from flags in memory and a script: the setters change the flags and the status
// calls read them back. mu_ is held for the whole of call() after decoding, so calls from several
// threads take effect one after another.
class StandInTunnel : public TunnelRelay {
 public:
  explicit StandInTunnel(StandInScript script) : script_(std::move(script)) {}
  std::vector<std::uint8_t> call(const std::string& m, const std::vector<std::uint8_t>& bytes) override {
    auto decoded = mc::decode_method_call(bytes);
    // The bytes are decoded for their arguments only. The branch is chosen by m, so the caller has
    // to pass the same name that the message carries.
    if (!decoded) return fail("bad_message", std::string(mc::to_text(decoded.error)));
    const auto& args = decoded.value->args;
    std::lock_guard lock(mu_);
    if (m == "tunnel.start") {
      running_ = true;
      // A second start while running moves the connect time forward, as there is no check of
      // running_.
      startedAt_ = nowSeconds();
      return ok(mc::MethodValue(true));
    }
    if (m == "tunnel.stop") {
      running_ = false;
      return ok(mc::MethodValue(true));
    }
    if (m == "tunnel.status") return ok(mc::MethodValue(running_));
    // Seconds since the epoch, as the daemon's relay answers.
    if (m == "tunnel.connectTime") return ok(running_ ? mc::MethodValue(startedAt_) : mc::MethodValue());
    // The messages of a running tunnel are taken; without one there is nobody to take them.
    if (m == "rules.set" || m == "vpn.optimize" || m == "vpn.direct") {
      // The payload is checked before the running state: a malformed one is bad_argument even
      // while stopped, a well-formed one answers true or false by running_.
      if (!dataArgument(args)) return fail("bad_argument", "the payload must be bytes");
      return ok(mc::MethodValue(running_));
    }
    if (m == "vpn.route.next") return ok(mc::MethodValue(running_));
    if (m == "vpn.auto.selected.get") {
      if (!running_) return fail("unavailable", "no tunnel is running");
      return ok(mc::MethodValue(mc::Bytes{0x80}));  // no automatic nodes
    }
    if (m == "vpn.catalog.etag.get") return ok(mc::MethodValue(etag_));
    if (m == "vpn.catalog.seed.set") return ok(mc::MethodValue(dataArgument(args).has_value()));
    if (m == "setNetworkLock") {
      auto on = lockArgument(args);
      if (!on) return fail("bad_argument", "networkLockChecked must be a boolean");
      // Refusal comes after the argument check and before the assignment, so a refused switch
      // leaves locked_ as isNetworkLock last reported it.
      if (script_.refuseNetworkLock) return fail("unavailable", "the network lock cannot be switched");
      locked_ = *on;
      return ok(mc::MethodValue(true));
    }
    if (m == "isNetworkLock") return ok(mc::MethodValue(locked_));
    if (m == "requestVpnPermission") return ok(mc::MethodValue(true));
    // Without a console directory this branch is passed over and tunnel.command ends in
    // not_implemented at the bottom.
    if (m == "tunnel.command" && !consoleDir_.empty()) {
      const auto* c = args.find("command");
      const std::string* command = c ? c->as_string() : nullptr;
      if (!command || command->empty()) return fail("bad_argument", "command must be a text");
      // The lines reach the sink before this call returns its null answer, and with mu_ held. The
      // sink must not call back into this object on the same thread, since the mutex is not
      // recursive.
      streamCannedOutput(*command);
      return ok(mc::MethodValue());
    }
    if (m == "getAppsLearnList") return ok(mc::MethodValue(learned_));
    if (m == "getAppsVisitTimes") return ok(mc::MethodValue(mc::MethodMap{}));
    if (m == "clearAppsVisitTimes") return ok(mc::MethodValue(true));
    if (m == "setAppsLearnList") {
      const auto* v = args.find("appsLearnList");
      const auto* list = v ? v->as_list() : nullptr;
      if (!list) return fail("bad_argument", "appsLearnList must be a list of texts");
      // The whole list is checked before learned_ is replaced, so one wrong item leaves the
      // earlier list in place.
      for (const auto& item : *list)
        if (!item.as_string()) return fail("bad_argument", "appsLearnList must be a list of texts");
      learned_ = *list;
      return ok(mc::MethodValue(true));
    }
    // The switches of a running tunnel's features: kept while the tunnel is down and applied
    // when it runs, as the provider does with its stored settings.
    if (m == "socks5.set" || m == "mesh.set") {
      const auto* v = args.find("value");
      const bool* on = v ? v->as_bool() : nullptr;
      if (!on) return fail("bad_argument", "value must be a boolean");
      if (m == "mesh.set") {
        meshOn_ = *on;
        return ok(mc::MethodValue(true));
      }
      // The switch is stored before the answer is chosen. Off answers true; on answers "pending"
      // while the tunnel is down, false when the script says "failure", and otherwise the script's
      // own text.
      socksOn_ = *on;
      if (!*on) return ok(mc::MethodValue(true));
      if (!running_) return ok(mc::MethodValue(std::string("pending")));
      if (script_.socks5 == "failure") return ok(mc::MethodValue(false));
      return ok(mc::MethodValue(script_.socks5));
    }
    if (m == "socks5.status") {
      // socksOn_ survives tunnel.stop, so the status turns to "stopped" with the tunnel and comes
      // back after the next start without another socks5.set.
      const bool up = running_ && socksOn_ && script_.socks5 != "failure";
      return ok(mc::MethodValue(up ? script_.socks5 : std::string("stopped")));
    }
    if (m == "mesh.status") {
      if (!running_) return fail("unavailable", "no tunnel is running");
      const bool on = meshOn_;
      // With the switch off, state and address are both 0, whatever the script holds; the script's
      // numbers show only while the mesh is on.
      return ok(mc::method_args_map({{"state", mc::MethodValue(on ? script_.meshState : std::int64_t{0})},
                                     {"meshIp", mc::MethodValue(on ? script_.meshIp : std::int64_t{0})},
                                     {"message", mc::MethodValue()}}));
    }
    if (m == "tunnel.traffic") {
      if (!running_) return fail("unavailable", "no tunnel is running");
      // A steady download of 1.5 MiB and an upload of 256 KiB per reading.
      ++trafficReadings_;
      // The totals grow with each reading and not with time: the third one gives tx 786432 and rx
      // 4718592. Stopping the tunnel does not reset the count.
      return ok(mc::method_args_map({{"tx", mc::MethodValue(trafficReadings_ * 262144)},
                                     {"rx", mc::MethodValue(trafficReadings_ * 1572864)}}));
    }
    return fail("not_implemented", "the tunnel stand-in does not have " + m);
  }

  void setEventSink(std::function<void(std::vector<std::uint8_t>)> sink) override {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
  }

 private:
  // The console of the stand-in (TAVO_STANDIN_CONSOLE=DIR): the command's first word names
  // DIR/<word>.txt, whose lines come back as "command.output", one call per line, as the daemon
  // relays them. A word of anything but lower-case letters and underscores, or one without a
  // file, prints nothing (the caller's wait for output then runs out).
  void streamCannedOutput(const std::string& command) {
    // Without a space, find() gives npos and the whole command is the word. "route_show all" reads
    // route_show.txt, while "ping6 host" prints nothing because of the digit. As dots and slashes
    // are refused as well, the word cannot name a path outside the directory.
    const std::string word = command.substr(0, command.find(' '));
    if (word.empty() || word.size() > 32) return;
    for (char ch : word)
      if (!((ch >= 'a' && ch <= 'z') || ch == '_')) return;
    std::ifstream in(std::filesystem::path(consoleDir_) / (word + ".txt"));
    if (!in || !sink_) return;
    for (std::string line; std::getline(in, line);)
      sink_(mc::encode_method_call("command.output",
                                   mc::method_args_map({{"output", mc::MethodValue(line)}})));
  }

  // Read once, when the object is made; a later change of the environment has no effect. An unset
  // and an empty variable both turn the console off.
  std::string consoleDir_ = [] {
    const char* d = std::getenv("TAVO_STANDIN_CONSOLE");
    return std::string(d ? d : "");
  }();
  std::function<void(std::vector<std::uint8_t>)> sink_;
  std::mutex mu_;
  bool running_ = false;
  bool locked_ = false;
  double startedAt_ = 0;
  bool socksOn_ = false;
  bool meshOn_ = false;
  std::int64_t trafficReadings_ = 0;
  std::string etag_;
  mc::MethodList learned_;
  StandInScript script_;
};

// Needs neither a connection nor the message bytes. The two questions App may ask at any time get
// a plain false, so a missing daemon reads as "not running" and "not permitted" and not as a
// failed call.
class UnavailableTunnel : public TunnelRelay {
 public:
  std::vector<std::uint8_t> call(const std::string& m, const std::vector<std::uint8_t>&) override {
    // Without the daemon the tunnel is not running; everything else cannot be done.
    if (m == "tunnel.status") return ok(mc::MethodValue(false));
    if (m == "requestVpnPermission") return ok(mc::MethodValue(false));
    return fail("unavailable", "the tunnel daemon is not connected");
  }
};

// Three groups of state have their own rules. client_ and startedAt_ have no lock and belong to
// the thread that runs call(); endpoints_ is guarded by endpointsMu_; sink_, stopping_ and
// readers_ are guarded by readersMu_, which the reader threads share.
class DaemonTunnel : public TunnelRelay {
 public:
  explicit DaemonTunnel(std::string path) : path_(std::move(path)) {}
  // The flag is set under the lock so that a reader about to wait cannot miss it. The joins happen
  // with the lock released, because a reader takes readersMu_ to fetch the sink and to wait, and
  // joining while holding it would deadlock. No call() may be running by then, as it could touch
  // readers_.
  ~DaemonTunnel() override {
    {
      std::lock_guard lk(readersMu_);
      stopping_ = true;
    }
    readersCv_.notify_all();
    for (auto& t : readers_) t.join();
  }
  void setEventSink(std::function<void(std::vector<std::uint8_t>)> sink) override {
    // The sink may be exchanged while output is being streamed: readers fetch it anew for each
    // line, so the next line goes to the new one.
    std::lock_guard lk(readersMu_);
    sink_ = std::move(sink);
  }

  // Called on the host's tunnel thread only, one call at a time.
  std::vector<std::uint8_t> call(const std::string& m, const std::vector<std::uint8_t>& bytes) override {
    auto decoded = mc::decode_method_call(bytes);
    if (!decoded) return fail("bad_message", std::string(mc::to_text(decoded.error)));
    const auto& args = decoded.value->args;
    int err = 0;
    // This stands before the branches, so even tunnel.connectTime, which is answered from memory,
    // needs a reachable daemon. err is filled only when connecting fails.
    if (!connected(&err)) {
      if (m == "tunnel.status") return ok(mc::MethodValue(false));
      // On Linux the permission is the right to use the daemon: being let in on its socket.
      if (m == "requestVpnPermission") return ok(mc::MethodValue(false));
      // Not allowed to reach the daemon: the user has no right to start the tunnel.
      if (m == "tunnel.start" && (err == EACCES || err == EPERM))
        return mc::encode_error_envelope("start_failed", "no right to use the tunnel daemon",
                                         mc::MethodValue(std::string("permission denied")));
      return fail("unavailable", "the tunnel daemon is not reachable");
    }
    if (m == "tunnel.start") return start(args);
    if (m == "requestVpnPermission") {
      // A peer the daemon does not accept is closed without an answer.
      if (!client_->call("status", {}, std::chrono::seconds(10))) {
        // Being able to connect does not prove acceptance, hence the status request. The closed
        // connection is forgotten so that the next call connects anew, and the answer is a plain
        // false where dropped() would give an error.
        client_.reset();
        return ok(mc::MethodValue(false));
      }
      return ok(mc::MethodValue(true));
    }
    if (m == "tunnel.stop") {
      // An argument that is not an integer counts as reason 0. The connect time is cleared only
      // after the stop went through, so a failed stop keeps it.
      std::int64_t reason = 0;
      if (const auto* r = args.as_int()) reason = *r;
      if (!client_->stop(reason)) return dropped();
      startedAt_.reset();
      return ok(mc::MethodValue(true));
    }
    if (m == "tunnel.status") {
      auto reply = client_->call("status", {});
      if (!reply) return dropped();
      // Up: the daemon holds a provider whose tunnel is active ("running" is the provider's
      // run state, 0 also while stopped, so it says nothing about the tunnel).
      const auto* provider = ctl::field(*reply, "provider");
      const bool* has = provider ? provider->as_bool() : nullptr;
      // A reply without "provider", with a provider that is not a true boolean, or without the
      // "lifecycle" text gives false; an empty optional never equals "active".
      return ok(mc::MethodValue(has && *has && ctl::text_field(*reply, "lifecycle") == "active"));
    }
    // The time comes from this object's own start(). For a tunnel that was already up when the
    // relay was made it is null.
    if (m == "tunnel.connectTime") return ok(startedAt_ ? mc::MethodValue(*startedAt_) : mc::MethodValue());
    if (m == "rules.set") {
      auto payload = dataArgument(args);
      if (!payload) return fail("bad_argument", "the rules must be bytes");
      auto reply = message("rules:", *payload);
      // Three outcomes are kept apart here and in the branches below: no answer means the
      // connection is lost and drops it, an answer with an error means the request was refused,
      // and only then do the data count. A refusal here is false, not an error envelope.
      if (!reply.answered) return dropped();
      return ok(mc::MethodValue(!reply.error && text(reply.data) == "rules_applied"));
    }
    if (m == "vpn.optimize" || m == "vpn.direct") {
      auto payload = dataArgument(args);
      if (!payload) return fail("bad_argument", "the payload must be bytes");
      if (m == "vpn.optimize") {
        // The node choice goes behind one byte: whether the engine may choose on its own.
        const auto* flag = args.find("autoOptimize");
        const bool* on = flag ? flag->as_bool() : nullptr;
        if (!on) return fail("bad_argument", "autoOptimize must be a boolean");
        // The payload 05 06 goes out behind "optimize:" as 01 05 06 when autoOptimize is true and
        // as 00 05 06 when it is false. vpn.direct sends its payload unchanged.
        payload->insert(payload->begin(), *on ? 1 : 0);
      }
      auto reply = message(m == "vpn.optimize" ? "optimize:" : "direct:", *payload);
      if (!reply.answered) return dropped();
      // The daemon answers 1 once the engine took the payload, 0 when it was refused.
      return ok(mc::MethodValue(!reply.error && reply.data.size() == 1 && reply.data[0] == 0x01));
    }
    if (m == "vpn.route.next") {
      auto reply = message("route_next", {});
      if (!reply.answered) return dropped();
      // Success is judged by exclusion: data of whatever content counts, empty data included, as
      // long as the text is not "failure".
      return ok(mc::MethodValue(!reply.error && reply.has_data && text(reply.data) != "failure"));
    }
    if (m == "vpn.auto.selected.get") {
      auto reply = message("auto_selected_nodes", {});
      if (!reply.answered) return dropped();
      if (reply.error || !reply.has_data) return fail("unavailable", "the tunnel gave no automatic nodes");
      return ok(mc::MethodValue(mc::Bytes(reply.data.begin(), reply.data.end())));
    }
    if (m == "vpn.catalog.etag.get") {
      // Sent as a named request of its own, not through message(). No reply drops the connection,
      // while a reply without "etag" is an error that leaves it open.
      auto reply = client_->call("catalog_etag", {});
      if (!reply) return dropped();
      auto etag = ctl::text_field(*reply, "etag");
      if (!etag) return fail("unavailable", "the tunnel daemon gave no catalogue version");
      return ok(mc::MethodValue(*etag));
    }
    if (m == "vpn.catalog.seed.set") {
      auto seed = dataArgument(args);
      if (!seed) return fail("bad_argument", "the seed must be bytes");
      auto reply =
          client_->call("catalog_seed", {{"data", plat::Value(plat::Bytes(seed->begin(), seed->end()))}});
      if (!reply) return dropped();
      // The mere presence of "error" makes the answer false; its type and content are not looked
      // at.
      return ok(mc::MethodValue(ctl::field(*reply, "error") == nullptr));
    }
    if (m == "tunnel.command") {
      const auto* c = args.find("command");
      const std::string* command = c ? c->as_string() : nullptr;
      if (!command || command->empty()) return fail("bad_argument", "command must be a text");
      auto reply = message("command:", mc::Bytes(command->begin(), command->end()));
      if (!reply.answered) return dropped();
      if (reply.error) return fail("unavailable", *reply.error);
      // The tunnel answers with the path of the file it streams the output into.
      const std::string file = text(reply.data);
      const auto at = file.rfind("/command-streams/");
      // Only the part from the last "/command-streams/" on is kept, without its leading slash:
      // "/a/command-streams/7" becomes "command-streams/7", the relative path the reader asks for.
      // An answer without that part means there is no output file to follow.
      if (at == std::string::npos) return fail("command_failed", "the tunnel did not run the command");
      streamCommandOutput(file.substr(at + 1));
      // The null answer only says that the command was accepted. Its output follows from the
      // reader thread and may begin before App has this answer.
      return ok(mc::MethodValue());
    }
    if (m == "socks5.set" || m == "mesh.set") {
      const auto* v = args.find("value");
      const bool* on = v ? v->as_bool() : nullptr;
      if (!on) return fail("bad_argument", "value must be a boolean");
      const std::string word = *on ? "on" : "off";
      // The switch travels as a word behind the prefix, for example "socks5:on" or "mesh:off".
      auto reply = message(m == "socks5.set" ? "socks5:" : "mesh:", mc::Bytes(word.begin(), word.end()));
      if (!reply.answered) return dropped();
      if (reply.error) return fail("unavailable", *reply.error);
      const std::string answer = text(reply.data);
      if (answer == "success") return ok(mc::MethodValue(true));
      // SOCKS5 answers with the stacks it listens on.
      if (answer.rfind("success:", 0) == 0 && answer.size() > 8) return ok(mc::MethodValue(answer.substr(8)));
      return ok(mc::MethodValue(false));
    }
    if (m == "socks5.status") {
      auto reply = message("socks5_status", {});
      if (!reply.answered) return dropped();
      // An error from the tunnel is read as "stopped" here, where most other branches report
      // unavailable. An answer of an unknown form, a bare "running:" included, becomes "unknown"
      // below.
      if (reply.error) return ok(mc::MethodValue(std::string("stopped")));
      const std::string answer = text(reply.data);
      if (answer.rfind("running:", 0) == 0 && answer.size() > 8) return ok(mc::MethodValue(answer.substr(8)));
      return ok(mc::MethodValue(std::string(answer == "stopped" ? "stopped" : "unknown")));
    }
    if (m == "mesh.status" || m == "tunnel.traffic") {
      const bool mesh = m == "mesh.status";
      auto reply = message(mesh ? "mesh_status" : "traffic_stats", {});
      if (!reply.answered) return dropped();
      if (reply.error) return fail("unavailable", *reply.error);
      // "meshstate:" state "," address, or "trafficstats:" sent "," received, in decimal.
      const std::string answer = text(reply.data);
      const std::string prefix = mesh ? "meshstate:" : "trafficstats:";
      // "trafficstats:100,2500" becomes tx 100 and rx 2500. An answer of another form is quoted in
      // the error, so that App's message shows what the tunnel said.
      auto numbers = decimalPair(answer, prefix);
      if (!numbers)
        return fail("unavailable",
                    "the tunnel answered " + (answer.empty() ? "nothing" : "\"" + answer + "\""));
      if (mesh)
        return ok(
            mc::method_args_map({{"state", mc::MethodValue(static_cast<std::int64_t>(numbers->first))},
                                 {"meshIp", mc::MethodValue(static_cast<std::int64_t>(numbers->second))},
                                 {"message", mc::MethodValue()}}));
      return ok(mc::method_args_map({{"tx", mc::MethodValue(static_cast<std::int64_t>(numbers->first))},
                                     {"rx", mc::MethodValue(static_cast<std::int64_t>(numbers->second))}}));
    }
    if (m == "setNetworkLock" || m == "isNetworkLock") {
      // Reading and switching use the same request. Left empty it asks for the state, and with
      // "on" it sets it; the argument is checked before anything is sent, so a bad one changes
      // nothing.
      plat::Dict request;
      if (m == "setNetworkLock") {
        auto on = lockArgument(args);
        if (!on) return fail("bad_argument", "networkLockChecked must be a boolean");
        request["on"] = plat::Value(*on);
      }
      auto reply = client_->call("network_lock", request);
      if (!reply) return dropped();
      if (auto error = ctl::text_field(*reply, "error")) return fail("unavailable", *error);
      const auto* on = ctl::field(*reply, "on");
      const bool* locked = on ? on->as_bool() : nullptr;
      if (!locked) return fail("unavailable", "the tunnel daemon gave no network lock state");
      return ok(mc::MethodValue(m == "setNetworkLock" ? true : *locked));
    }
    if (m == "getAppsLearnList" || m == "getAppsVisitTimes") {
      // Both lists come in one property list, from which each method takes its own key. A missing
      // key gives an empty result, and entries of the wrong type are skipped; only a record that
      // is no dictionary is an error.
      auto reply = message("dmg_apps_get", {});
      if (!reply.answered) return dropped();
      if (reply.error) return fail("unavailable", *reply.error);
      auto record = plat::from_plist(reply.data.data(), reply.data.size());
      const plat::Dict* lists = record ? record->as_dict() : nullptr;
      if (!lists) return fail("unavailable", "the tunnel gave no application lists");
      if (m == "getAppsLearnList") {
        mc::MethodList names;
        if (auto it = lists->find("learn"); it != lists->end() && it->second.as_array())
          for (const auto& v : *it->second.as_array())
            if (v.as_text()) names.emplace_back(*v.as_text());
        return ok(mc::MethodValue(std::move(names)));
      }
      mc::MethodMap visits;
      if (auto it = lists->find("visit"); it != lists->end() && it->second.as_dict())
        for (const auto& [name, at] : *it->second.as_dict())
          if (at.as_int()) visits.emplace_back(mc::MethodValue(name), mc::MethodValue(*at.as_int()));
      return ok(mc::MethodValue(std::move(visits)));
    }
    if (m == "setAppsLearnList" || m == "clearAppsVisitTimes") {
      // The record carries only the key being changed: "learn" with the new names, or "visit" with
      // an empty dictionary to clear the times. A wrong item returns before anything is sent.
      plat::Dict record;
      if (m == "setAppsLearnList") {
        const auto* v = args.find("appsLearnList");
        const auto* list = v ? v->as_list() : nullptr;
        if (!list) return fail("bad_argument", "appsLearnList must be a list of texts");
        plat::Array names;
        for (const auto& item : *list) {
          if (!item.as_string()) return fail("bad_argument", "appsLearnList must be a list of texts");
          names.emplace_back(*item.as_string());
        }
        record["learn"] = plat::Value(std::move(names));
      } else {
        record["visit"] = plat::Value(plat::Dict{});
      }
      auto bytes = plat::to_binary_plist(plat::Value(std::move(record)));
      if (!bytes) return fail("bad_argument", "the application list cannot be written");
      auto reply = message("dmg_apps_set:", mc::Bytes(bytes->begin(), bytes->end()));
      if (!reply.answered) return dropped();
      if (reply.error) return fail("unavailable", *reply.error);
      return ok(mc::MethodValue(text(reply.data) == "success"));
    }
    return fail("not_implemented", "the tunnel relay does not have " + m);
  }

  void setEndpointList(std::vector<std::uint8_t> list) override {
    // Takes the lock because start() reads the list on the tunnel thread. The list is only stored
    // here and goes out with the next start; a tunnel already running is not told of it.
    std::lock_guard lk(endpointsMu_);
    endpoints_.assign(list.begin(), list.end());
  }

  // Uses client_ without a lock, so it has to run on the same thread as call(). Every failure
  // gives nullopt, while an empty log that was answered gives an empty vector. Only a missing
  // answer drops the connection; an error or "failure" keeps it.
  std::optional<std::vector<std::uint8_t>> providerLog(const std::string& name) override {
    int err = 0;
    if (!connected(&err)) return std::nullopt;
    const std::string ask = "dmg_log_read:" + name;
    auto reply = client_->message(plat::Bytes(ask.begin(), ask.end()), true);
    if (!reply.answered) {
      client_.reset();
      return std::nullopt;
    }
    if (reply.error || !reply.has_data || text(reply.data) == "failure") return std::nullopt;
    return std::vector<std::uint8_t>(reply.data.begin(), reply.data.end());
  }

 private:
  static std::string text(const plat::Bytes& b) { return std::string(b.begin(), b.end()); }

  bool connected(int* err) {
    // An existing client is taken as it is, without a probe. A connection that has ended meanwhile
    // shows only when the next request on it gets no answer, which is what dropped() is for.
    if (client_) return true;
    auto c = std::make_unique<ctl::Client>();
    std::string why;
    // Cleared first so that an old EACCES is not taken for this attempt's result, and read right
    // after the failure, before the client's destructor can change it. tunnel.start turns the
    // value into "no right to use the tunnel daemon".
    errno = 0;
    if (!c->connect(path_, &why)) {
      *err = errno;
      return false;
    }
    // Stored only after connecting worked, so a non-null client_ means a connection was made.
    client_ = std::move(c);
    return true;
  }

  // The connection ended under a call: the next call connects again.
  std::vector<std::uint8_t> dropped() {
    // The failed request is not sent again, since it may have taken effect before the connection
    // ended; App gets the error and decides.
    client_.reset();
    return fail("unavailable", "the tunnel daemon closed the connection");
  }

  // Prefix and payload are joined without a length or separator: "direct:" and 3 bytes make a
  // message of 10. client_ must be set, so connected() has to succeed first, and the caller must
  // look at "answered" before the other fields.
  ctl::Client::MessageReply message(const std::string& prefix, const mc::Bytes& payload) {
    plat::Bytes data(prefix.begin(), prefix.end());
    data.insert(data.end(), payload.begin(), payload.end());
    return client_->message(data, true);
  }

  std::vector<std::uint8_t> start(const mc::MethodValue& args) {
    plat::Dict options;
    // A missing or wrongly typed "authz" or "vip" is left out of the options and not refused here.
    if (const auto* a = args.find("authz"); a && a->as_bytes())
      options["authz"] = plat::Value(*a->as_bytes());
    if (const auto* v = args.find("vip"); v && v->as_string()) options["ip"] = plat::Value(*v->as_string());
    plat::Dict defaults{{"socks5_enabled", plat::Value(flagArgument(args, "socks5Enabled"))},
                        {"mesh_enabled", plat::Value(flagArgument(args, "meshEnabled"))}};
    {
      // The lock covers only the copy into the defaults, not the daemon's start, so
      // setEndpointList() does not wait for the tunnel to come up. The list is copied and kept for
      // later starts; an empty one adds no key.
      std::lock_guard lk(endpointsMu_);
      if (!endpoints_.empty()) defaults["base_url_data_for_vpn"] = plat::Value(plat::Bytes(endpoints_));
    }
    plat::Dict configuration{{"dmg_defaults", plat::Value(std::move(defaults))}};
    auto error = client_->start(options, configuration);
    // The client returns an error record on failure and nothing on success. Only success sets the
    // connect time, so a failed start leaves the earlier value.
    if (!error) {
      startedAt_ = nowSeconds();
      return ok(mc::MethodValue(true));
    }
    auto description = ctl::text_field(*error, "description").value_or("the tunnel did not start");
    // An error without a code does not match -1 and keeps the connection, since the daemon did
    // answer.
    if (ctl::int_field(*error, "code") == -1) client_.reset();  // no reply: connect again next time
    return fail("start_failed", description);
  }

  // Reads a command's output file while it grows, on a connection of its own, and hands each
  // line to App as "command.output" {output} until the completion record (at most 10 minutes).
  void streamCommandOutput(std::string relative) {
    // The lock is held while the thread is added. Together with stopping_ this ensures that no
    // reader joins the list once the destructor has set the flag, so its loop over readers_ misses
    // none.
    std::lock_guard lk(readersMu_);
    if (stopping_) return;
    readers_.emplace_back([this, relative = std::move(relative)] {
      // client_ belongs to the tunnel thread, so the reader opens its own connection and calls can
      // go on while output is streamed.
      ctl::Client reader;
      if (!reader.connect(path_, nullptr)) return;
      std::uint64_t offset = 0;
      std::string pending;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
      while (std::chrono::steady_clock::now() < deadline) {
        // offset counts the file bytes received so far, so each request continues where the last
        // reply ended.
        nlohmann::json request = {{"path", relative}, {"offset", offset}};
        const std::string ask = "dmg_file_read:" + request.dump();
        auto reply = reader.message(plat::Bytes(ask.begin(), ask.end()), true);
        // The first 8 bytes of a reply are not file content: a reply of 108 bytes moves offset
        // from 0 to 100. A shorter reply, an error or a lost connection ends the stream without
        // telling App.
        if (!reply.answered || reply.error || !reply.has_data || reply.data.size() < 8) return;
        offset += reply.data.size() - 8;
        pending.append(reply.data.begin() + 8, reply.data.end());
        // A reply may end in the middle of a line. Only lines closed by a newline are parsed, and
        // the rest stays in pending until the next reply completes it.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          // Parsing with exceptions off turns a malformed line into a value that is no object,
          // which is skipped below. The line is erased before these checks, so a skip cannot meet
          // it again.
          auto record = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
          pending.erase(0, nl + 1);
          if (!record.is_object()) continue;
          const auto type = record.find("type");
          if (type == record.end() || !type->is_string()) continue;
          if (*type == "complete") return;
          const auto output = record.find("output");
          if (*type != "chunk" || output == record.end() || !output->is_string()) continue;
          std::function<void(std::vector<std::uint8_t>)> sink;
          {
            // The sink is copied under the lock and called after its release, so a slow sink
            // blocks neither setEventSink() nor the destructor's setting of the flag. It runs on
            // this reader thread.
            std::lock_guard lk(readersMu_);
            sink = sink_;
          }
          if (sink)
            sink(mc::encode_method_call(
                "command.output",
                mc::method_args_map({{"output", mc::MethodValue(output->get<std::string>())}})));
        }
        // Content in the reply leads straight to the next request; a reply of exactly 8 bytes
        // means nothing new and leads to the wait of 100 ms. The stop flag is looked at only in
        // that wait, and the deadline once per round.
        if (reply.data.size() > 8) continue;  // more may be there already
        std::unique_lock wait(readersMu_);
        if (readersCv_.wait_for(wait, std::chrono::milliseconds(100), [&] { return stopping_; })) return;
      }
    });
  }

  std::string path_;
  std::unique_ptr<ctl::Client> client_;
  std::optional<double> startedAt_;
  std::mutex endpointsMu_;
  plat::Bytes endpoints_;
  std::function<void(std::vector<std::uint8_t>)> sink_;
  std::mutex readersMu_;
  std::condition_variable readersCv_;
  bool stopping_ = false;
  std::vector<std::thread> readers_;
};

}  // namespace

bool isTunnelMethod(const std::string& method) {
  for (const char* m : kRelayed)
    if (method == m) return true;
  return false;
}

StandInScript StandInScript::fromEnvironment() {
  StandInScript s;
  // An unset and an empty variable both keep the script's default.
  if (const char* v = std::getenv("TAVO_STANDIN_SOCKS5"); v && *v) s.socks5 = v;
  if (const char* v = std::getenv("TAVO_STANDIN_MESH"); v && *v) {
    // With an empty prefix the value is the bare pair: "2,10" sets state 2 and address 10. A value
    // that does not parse, such as "2", changes neither. The address keeps its low 32 bits, so
    // 4294967297 becomes 1.
    if (auto pair = decimalPair(v, "")) {
      s.meshState = static_cast<std::int64_t>(pair->first);
      s.meshIp = static_cast<std::int64_t>(pair->second & 0xFFFFFFFFu);
    }
  }
  // Only the exact word "refuse" counts; other values leave the lock switchable.
  if (const char* v = std::getenv("TAVO_STANDIN_LOCK"); v && std::string(v) == "refuse") s.refuseNetworkLock = true;
  return s;
}

std::unique_ptr<TunnelRelay> makeStandInTunnel(StandInScript script) {
  return std::make_unique<StandInTunnel>(std::move(script));
}
std::unique_ptr<TunnelRelay> makeUnavailableTunnel() {
  return std::make_unique<UnavailableTunnel>();
}
// Only stores the path. Nothing is connected here, so this succeeds without a running daemon, and
// an unreachable one shows at the first call.
std::unique_ptr<TunnelRelay> makeDaemonTunnel(std::string socketPath) {
  return std::make_unique<DaemonTunnel>(std::move(socketPath));
}

}  // namespace tavo::host
