/*
 * Answers the method calls App sends to the Linux host, from small system lookups and settings
 * files to calls relayed to the tunnel daemon. A call enters through handleAsync, which tries the
 * canned answers first, then queues the calls that need the daemon for one worker thread, and has
 * handle answer the rest on the caller's thread. Endpoint list, learn mode and logs live in the
 * state folder, so they outlast the process; the data collection flag and the context are kept
 * only in memory, under prefsMu_. Replies are success or error envelopes of the method codec.
 */
#include "host/host_methods.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "host/access_probe.hpp"
#include "host/tunnel_events.hpp"
#include "host/tunnel_relay.hpp"
#include "platform/netlink/path_monitor.hpp"
#include "lib/encoding/hex.hpp"
#include "lib/io/file_store.hpp"
#include "lib/methodcodec/codec.hpp"
#include "lib/methodcodec/json.hpp"

namespace tavo::host {

namespace mc = tavo::methodcodec;

namespace {
// The endpoint list App chose, and the application learn mode, kept in the state folder.
constexpr const char* kEndpointsFile = "endpoints.msgpack";
constexpr const char* kLearnModeFile = "app_learn_mode";
// The limit applies when "vpn.baseUrl.set" stores a list: 65536 bytes pass, 65537 are refused.
constexpr std::size_t kMaxEndpointList = 64 * 1024;

// rfind with start position 0 can match only at the front, so a long string is not searched
// through.
bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Gives the first country listed for the system's zone, or an empty string when the zone is unset
// or not in the table.
std::string timezoneCountry() {
  // /etc/timezone names the zone (Europe/Berlin); zone1970.tab maps it to its countries.
  std::ifstream zt("/usr/share/zoneinfo/zone1970.tab");
  std::ifstream tz("/etc/timezone");
  std::string zone;
  // A missing /etc/timezone ends here too, because getline fails on a stream that did not open.
  if (!std::getline(tz, zone) || zone.empty()) return "";
  std::string line;
  while (std::getline(zt, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto t1 = line.find('\t');
    // The columns are countries, coordinates, zone name and optional comments, parted by tabs.
    // When t1 is npos, t1 + 1 wraps to 0 and this search finds no tab either, so the check below
    // drops the line.
    auto t2 = line.find('\t', t1 + 1);
    auto t3 = line.find('\t', t2 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    // Without a third tab the name runs to the end of the line, as for zones that have no comment.
    std::string name = line.substr(t2 + 1, t3 == std::string::npos ? std::string::npos : t3 - t2 - 1);
    // The first column can hold several codes parted by commas; two letters keep the first, so
    // "DE,DK" gives "DE".
    if (name == zone) return line.substr(0, std::min<size_t>(t1, 2));
  }
  return "";
}

// The device identifier of this host: an id derived for this application from the machine's
// id (as systemd's application-specific ids are: HMAC-SHA256 keyed by the machine id over the
// application's id, shaped as a version-4 UUID), so the raw machine id never leaves the host.
// Empty when the system has no machine id.
std::string machineId(const std::filesystem::path& sysRoot) {
  // Part of every derived id: changing one byte gives each host a new device identifier.
  static const std::uint8_t kAppId[16] = {0x5c, 0x1e, 0x8a, 0x37, 0x90, 0x4b, 0x4e, 0x21,
                                          0xa6, 0x0d, 0x2f, 0x73, 0xc8, 0x19, 0xb4, 0x52};
  // The first file with a usable id wins; one that is missing, too short or not hex passes the
  // turn to the next.
  for (const char* p : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    std::ifstream in(sysRoot / p);
    std::string id;
    if (!std::getline(in, id) || id.size() < 32) continue;
    // 32 hex digits make the 16 key bytes; whatever follows them on the line is ignored.
    std::uint8_t key[16];
    if (!tavo::encoding::hex_decode_into(std::string_view(id).substr(0, 32), key)) continue;
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // HMAC-SHA256 yields 32 bytes, of which the first 16 become the id. A failure here gives no id
    // at all, without trying the second file.
    if (!HMAC(EVP_sha256(), key, sizeof key, kAppId, sizeof kAppId, mac, &len) || len < 16) return "";
    // Version and variant bits of a UUID: the high half of byte 6 becomes 4 (0xAB turns into
    // 0x4B), the top two bits of byte 8 become 10 (0xFF turns into 0xBF).
    mac[6] = (mac[6] & 0x0F) | 0x40;
    mac[8] = (mac[8] & 0x3F) | 0x80;
    std::string out = tavo::encoding::hex_encode(std::span<const std::uint8_t>(mac, 16));
    // The positions count the dashes already inserted, so they must stay in ascending order: 32
    // digits become 36 characters in groups of 8, 4, 4, 4 and 12.
    for (std::size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
    return out;
  }
  return "";
}

std::vector<std::uint8_t> notImplemented(const std::string& m) {
  return mc::encode_error_envelope("not_implemented", "the Linux host does not have " + m, mc::MethodValue());
}

}  // namespace


NetworkStatusReport currentNetworkStatus(const std::filesystem::path& sysRoot) {
  // The path monitor's answer: a default route counts only over an interface that is up and
  // holds a global address, as the live reports have it.
  return networkStatusOf(platform::read_network_path((sysRoot / "sys").string(), ""));
}

// Builds the call the host sends on its own when the network changes. Its two keys are the ones
// "getCurrentNetworkStatus" answers with, so both places must change together.
std::vector<std::uint8_t> networkStatusCall(const NetworkStatusReport& r) {
  return mc::encode_method_call("networkStatusChanged",
                                mc::method_args_map({{"usedInterfaces", mc::MethodValue(r.usedInterfaces)},
                                                     {"status", mc::MethodValue(r.status)}}));
}

// Takes the two-letter region from the locale settings, given in order of precedence:
// "de_DE.UTF-8" gives "DE", "C.UTF-8" gives an empty string.
std::string storefrontRegion(const char* lcAll, const char* lcMessages, const char* lang) {
  const char* v = nullptr;
  // The first value that is set and not empty decides alone: LC_ALL=C gives no region even when
  // LANG is de_DE.
  for (const char* c : {lcAll, lcMessages, lang})
    if (c && *c) {
      v = c;
      break;
    }
  if (!v) return "";
  std::string s(v);  // language[_TERRITORY][.codeset][@modifier]
  const auto us = s.find('_');
  if (us == std::string::npos) return "";
  std::string region = s.substr(us + 1, 2);
  // Numeric regions are refused: "es_419" is cut to "41" and fails here. The casts matter because
  // isalpha is undefined for negative char values.
  if (region.size() != 2 || !std::isalpha(static_cast<unsigned char>(region[0])) ||
      !std::isalpha(static_cast<unsigned char>(region[1])))
    return "";
  for (auto& c : region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return region;
}

// Returns an empty string when the folder is fit for use, else the reason it is not. Only the last
// path component is created, so a missing parent is an error.
std::string checkStateDir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string("cannot create it: ") + std::strerror(errno);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder is reported as not being a
  // folder.
  if (::lstat(dir.c_str(), &st) != 0) return std::string("cannot read it: ") + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != ::getuid()) return "it belongs to another user";
  // An existing folder with other permissions is refused, not corrected.
  if ((st.st_mode & 0777) != 0700) return "its mode is not 0700";
  return "";
}

HostMethods::HostMethods(std::filesystem::path stateDir, std::unique_ptr<TunnelRelay> tunnel)
    : stateDir_(std::move(stateDir)), tunnel_(std::move(tunnel)), thread_([this] { worker(); }) {
  // Hands the relay the list stored by an earlier run, so App need not set it again after a
  // restart. An absent or empty file leaves the relay untouched.
  if (auto list = tavo::io::read_private_file((stateDir_ / kEndpointsFile).string()); list && !list->empty())
    tunnel_->setEndpointList(std::move(*list));
}

HostMethods::~HostMethods() {
  {
    // Set under the queue's mutex, so the worker cannot miss it between testing its condition and
    // going to sleep.
    std::lock_guard lock(qMu_);
    stop_ = true;
  }
  qCv_.notify_all();
  // The worker empties the queue before it ends, so this waits for every queued job. The jobs hold
  // this object's pointer and need its members until then.
  thread_.join();
}

// Runs the queued jobs one at a time, in the order they were queued.
void HostMethods::worker() {
  std::unique_lock lock(qMu_);
  for (;;) {
    qCv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // Tested instead of stop_: after a stop the remaining jobs still run, and their callers get
    // replies.
    if (queue_.empty()) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released while the job runs, so a slow daemon call does not block handleAsync
    // from queuing more.
    lock.unlock();
    job();
    lock.lock();
  }
}

// The daemon keeps no VPN configuration of its own on Linux (every start carries its
// settings), so removing the configuration is stopping the tunnel: answered once the daemon
// stopped it (or had none running), else with the relay's error.
std::vector<std::uint8_t> HostMethods::removeVpnConfig() {
  auto out = tunnel_->call("tunnel.stop", mc::encode_method_call("tunnel.stop", mc::MethodValue()));
  auto env = mc::decode_envelope(out);
  // A reply that cannot be decoded is passed on unchanged, like an error. On success the daemon's
  // own result is replaced by null.
  if (!env || !env.value->success) return out;
  return mc::encode_success_envelope(mc::MethodValue());
}

// Reads a JSON object that maps method names to fixed answers and encodes each into a ready
// envelope. One bad entry rejects the whole file, with the reason in error.
std::optional<CannedAnswers> loadCannedAnswers(const std::filesystem::path& file, std::string& error) {
  std::ifstream in(file);
  if (!in) {
    error = "cannot read " + file.string();
    return std::nullopt;
  }
  // With exceptions turned off, a syntax error yields a discarded value, which the object test
  // below rejects too.
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object()) {
    error = file.string() + " is not a JSON object";
    return std::nullopt;
  }
  CannedAnswers out;
  for (const auto& [method, a] : doc.items()) {
    // A result entry may hold no other key. {"result": null} is valid and answers with null.
    if (a.is_object() && a.size() == 1 && a.contains("result")) {
      auto result = mc::from_json(a["result"]);
      if (!result) {
        error = "the answer of " + method + " is nested too deeply";
        return std::nullopt;
      }
      out[method] = mc::encode_success_envelope(*result);
    } else if (a.is_object() && a.contains("error") && a["error"].is_string() &&
               (!a.contains("message") || a["message"].is_string())) {
      out[method] = mc::encode_error_envelope(a["error"].get<std::string>(), a.value("message", std::string()),
                                              mc::MethodValue());
    } else if (a == nlohmann::json{{"never", true}}) {
      out[method] = {};  // no envelope is empty: this one is never sent
    } else {
      error = "the answer of " + method +
              " needs {\"result\": value}, {\"error\": code, \"message\": text} or {\"never\": true}";
      return std::nullopt;
    }
  }
  return out;
}

// Looks up the fixed answer for a call and records the call when a log path is set. Nullopt means
// the call goes the normal way; an empty vector means it is to get no reply.
std::optional<std::vector<std::uint8_t>> HostMethods::cannedAnswer(const std::string& channel,
                                                                   std::span<const std::uint8_t> bytes) {
  // Without canned answers or a call log, the call is not decoded an extra time.
  if (canned_.empty() && callLog_.empty()) return std::nullopt;
  auto call = mc::decode_method_call(bytes);
  // Undecodable calls and other channels are neither recorded nor answered here; handle gives them
  // their error replies.
  if (channel != "method.main" || !call) return std::nullopt;
  const auto it = canned_.find(call.value->method);
  if (!callLog_.empty()) {
    // Calls without a canned answer are recorded as well, with "canned" false. dump() without
    // indentation escapes line breaks within strings, so each call takes one line.
    const auto line = nlohmann::json{{"method", call.value->method}, {"args", mc::to_json(call.value->args)},
                                     {"canned", it != canned_.end()}}.dump() + "\n";
    std::lock_guard lock(callLogMu_);
    const int fd = ::open(callLog_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::fprintf(stderr, "tavo-host: short write to %s\n", callLog_.c_str());
      ::close(fd);
    } else {
      std::fprintf(stderr, "tavo-host: cannot record calls in %s: %s\n", callLog_.c_str(), std::strerror(errno));
    }
  }
  if (it == canned_.end()) return std::nullopt;
  return it->second;
}

// Entry point for calls whose reply may come later, from the worker thread. Canned answers come
// before everything else, tunnel methods included; a direct call of handle does not consult them.
void HostMethods::handleAsync(const std::string& channel, std::vector<std::uint8_t> bytes, Reply reply) {
  if (auto canned = cannedAnswer(channel, bytes)) {
    if (canned->empty()) return;  // taken, never answered
    return reply(std::move(*canned));
  }
  auto call = mc::decode_method_call(bytes);
  // The tunnel's logs come from the daemon: never on the caller's thread.
  if (channel == "method.main" && call && call.value->method == "get.network.log") {
    std::lock_guard lock(qMu_);
    queue_.push_back([this, reply = std::move(reply)] { reply(networkLogFiles()); });
    qCv_.notify_all();
    return;
  }
  if (channel == "method.main" && call && (isTunnelMethod(call.value->method) || call.value->method == "removeVpnConfig")) {
    std::lock_guard lock(qMu_);
    // The job owns the message and the reply callback, since this function returns before it runs.
    queue_.push_back([this, method = call.value->method, bytes = std::move(bytes), reply = std::move(reply)] {
      if (method == "removeVpnConfig") return reply(removeVpnConfig());
      auto out = tunnel_->call(method, bytes);
      if (method != "requestVpnPermission") return reply(std::move(out));
      // The request is taken at once; the answer follows as the host's own call, as the
      // system's dialog would give it.
      auto env = mc::decode_envelope(out);
      // Stays null when the relay's answer is an error or no boolean, which then counts as not
      // granted.
      const bool* granted = env && env.value->success ? env.value->result.as_bool() : nullptr;
      // The reply goes out before the event, so App sees its request accepted before the outcome
      // arrives.
      reply(mc::encode_success_envelope(mc::MethodValue()));
      if (eventSink_) eventSink_(mc::encode_method_call("vpnPermissionResult", mc::MethodValue(granted && *granted)));
    });
    qCv_.notify_all();
    return;
  }
  reply(handle(channel, bytes));
}

// The host's own network log and the tunnel's two logs, copied next to it while the tunnel
// runs (the daemon's copies are root's; App reads these).
std::vector<std::uint8_t> HostMethods::networkLogFiles() {
  std::error_code ec;
  mc::MethodList files;
  if (std::filesystem::is_regular_file(stateDir_ / "network.log", ec))
    files.emplace_back((stateDir_ / "network.log").string());
  for (const char* name : {"notify.log", "library.log"}) {
    // A log that is absent or empty is left out of the answer, even if a copy from an earlier call
    // still lies in the folder.
    auto log = tunnel_->providerLog(name);
    if (!log || log->empty()) continue;
    const auto copy = stateDir_ / (std::string("tunnel-") + name);
    // write_private_file returns a true value on failure, so only copies that were written are
    // listed.
    if (!tavo::io::write_private_file(copy.string(), *log)) files.emplace_back(copy.string());
  }
  return mc::encode_success_envelope(mc::MethodValue(std::move(files)));
}

// Appends one stamped line. Logging is best effort: a file that cannot be opened drops the line,
// and the caller is not told.
void HostMethods::appendNetworkLog(const std::string& line) {
  std::lock_guard lock(logMu_);
  const auto path = stateDir_ / "network.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  // The check uses the open descriptor, not the path, so it concerns the very file written to.
  // Anything but a regular file of this user is left alone.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid()) {
    // Each line starts with the local time it was written, as a reader of the log reads it
    // ("2026-12-19 21:20:50 +0100").
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[40] = "";
    if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &local);
    const std::string out = std::string(stamp) + " " + line + "\n";
    (void)!::write(fd, out.data(), out.size());
  }
  ::close(fd);
}

// Answers one call in full before it returns. The methods are tested from top to bottom, so the
// exact names must stay above the prefix test near the end.
std::vector<std::uint8_t> HostMethods::handle(const std::string& channel, std::span<const std::uint8_t> bytes) {
  auto call = mc::decode_method_call(bytes);
  if (!call) return mc::encode_error_envelope("bad_message", mc::to_text(call.error), mc::MethodValue());
  if (channel != "method.main") return mc::encode_error_envelope("unknown_channel", channel, mc::MethodValue());
  const std::string& m = call.value->method;
  const auto& args = call.value->args;
  if (m == "initial") return mc::encode_success_envelope(mc::MethodValue(stateDir_.string()));
  // No other VPN configuration exists on this host to close.
  if (m == "closeOtherVpn") return mc::encode_success_envelope(mc::MethodValue(true));
  if (m == "transport.buildConfig.set") {
    const auto* hosts = args.find("apiHosts");
    if (!hosts || !hosts->as_list())
      return mc::encode_error_envelope("bad_argument", "apiHosts must be a list", mc::MethodValue());
    return mc::encode_success_envelope(mc::MethodValue());
  }
  if (m == "setDataCollectionSwitch") {
    // The boolean may come under "value" or as the bare argument.
    const mc::MethodValue* v = args.find("value");
    if (!v) v = &args;
    const bool* b = v->as_bool();
    if (!b) return mc::encode_error_envelope("bad_argument", "a boolean is needed", mc::MethodValue());
    std::lock_guard lock(prefsMu_);
    dataCollection_ = *b;
    return mc::encode_success_envelope(mc::MethodValue(dataCollection_));
  }
  if (m == "tavoHost.context.set") {
    const auto* inputs = args.find("inputs");
    const auto* locale = args.find("widgetLocale");
    const auto* icons = args.find("useAppInitialIcons");
    if (!inputs || !inputs->as_map() || !locale || !locale->as_string() || !icons || !icons->as_bool())
      return mc::encode_error_envelope("bad_argument", "the context needs inputs, widgetLocale and useAppInitialIcons",
                                       mc::MethodValue());
    HostContext next{*locale->as_string(), *icons->as_bool()};
    std::lock_guard lock(prefsMu_);
    // Logged only when something differs from the stored context, so repeated identical calls stay
    // quiet.
    if (context_ != next)
      std::fprintf(stderr, "tavo-host: context widgetLocale=%s useAppInitialIcons=%s\n", next.widgetLocale.c_str(),
                   next.useAppInitialIcons ? "true" : "false");
    context_ = std::move(next);
    return mc::encode_success_envelope(mc::MethodValue(true));
  }
  if (m == "add.network.log") {
    const mc::MethodValue* line = args.find("logContent");
    if (!line) line = &args;
    if (const auto* s = line->as_string()) appendNetworkLog(*s);
    return mc::encode_success_envelope(mc::MethodValue());
  }
  if (m == "getCurrentNetworkStatus") {
    const auto r = currentNetworkStatus(sysRoot_);
    return mc::encode_success_envelope(mc::method_args_map(
        {{"usedInterfaces", mc::MethodValue(r.usedInterfaces)}, {"status", mc::MethodValue(r.status)}}));
  }
  if (m == "test.current.connectivity")
    return mc::encode_success_envelope(mc::MethodValue(currentNetworkStatus(sysRoot_).status));
  if (m == "getClientVersion") return mc::encode_success_envelope(mc::MethodValue(std::string(TAVO_HOST_VERSION)));
  if (m == "getClientBuildNumber") return mc::encode_success_envelope(mc::MethodValue(std::string(TAVO_HOST_BUILD)));
  if (m == "userAgent") return mc::encode_success_envelope(mc::MethodValue(std::string("Tavo/" TAVO_HOST_VERSION " (Linux)")));
  if (m == "getStorefrontRegionCode")
    return mc::encode_success_envelope(
        mc::MethodValue(storefrontRegion(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"))));
  if (m == "getTimezoneCountryCode") return mc::encode_success_envelope(mc::MethodValue(timezoneCountry()));
  if (m == "network.accessProbe") {
    AccessProbeOptions o;
    o.sysRoot = sysRoot_;
    o.target = accessTarget_;
    const auto r = runAccessProbe(o);
    mc::MethodMap out;
    if (r.medium) out.emplace_back(mc::MethodValue("medium"), mc::MethodValue(*r.medium));
    if (r.error) out.emplace_back(mc::MethodValue("error"), mc::MethodValue(*r.error));
    // Samples are given only when the medium is known and the probe had no error; absent parts are
    // left out, not sent as null.
    if (r.medium && !r.error) {
      mc::MethodList samples;
      for (const auto& s : r.samples)
        samples.emplace_back(mc::MethodMap{{mc::MethodValue("ttl"), mc::MethodValue(s.ttl)},
                                           {mc::MethodValue("us"), mc::MethodValue(s.us)}});
      out.emplace_back(mc::MethodValue("samples"), mc::MethodValue(std::move(samples)));
    }
    return mc::encode_success_envelope(mc::MethodValue(std::move(out)));
  }
  // Linux grants the network to every application.
  if (m == "checkNetworkPermission") return mc::encode_success_envelope(mc::MethodValue(1));
  // No dock on Linux; the window manager shows the window.
  if (m == "showDock" || m == "hideDock") return mc::encode_success_envelope(mc::MethodValue());
  if (m == "get.network.log") return networkLogFiles();
  if (m == "delete.network.log") {
    // The host's log and the copies of the tunnel's logs made for "get.network.log".
    bool ok = true;
    for (const char* name : {"network.log", "tunnel-notify.log", "tunnel-library.log"}) {
      std::error_code ec;
      // Removing a file that does not exist sets no error, so deleting twice still answers true. A
      // failure does not stop the loop from trying the other files.
      std::filesystem::remove(stateDir_ / name, ec);
      ok = ok && !ec;
    }
    return mc::encode_success_envelope(mc::MethodValue(ok));
  }
  if (m == "vpn.baseUrl.set") {
    const auto* d = args.find("data");
    const auto* list = d ? d->as_bytes() : nullptr;
    if (!list || list->empty() || list->size() > kMaxEndpointList)
      return mc::encode_error_envelope("bad_argument", "data must be the endpoint list's bytes (at most 64 KiB)",
                                       mc::MethodValue());
    // Stored first, then handed to the relay: if the write fails, the relay keeps the list it had
    // and matches what a restart would load.
    if (tavo::io::write_private_file((stateDir_ / kEndpointsFile).string(), *list))
      return mc::encode_error_envelope("unavailable", "the endpoint list cannot be stored", mc::MethodValue());
    tunnel_->setEndpointList(std::vector<std::uint8_t>(list->begin(), list->end()));
    return mc::encode_success_envelope(mc::MethodValue(true));
  }
  if (m == "vpn.baseUrl.get") {
    auto list = tavo::io::read_private_file((stateDir_ / kEndpointsFile).string());
    if (!list || list->empty()) return mc::encode_success_envelope(mc::MethodValue());
    return mc::encode_success_envelope(mc::MethodValue(mc::Bytes(list->begin(), list->end())));
  }
  if (m == "getAppLearnMode") {
    auto stored = tavo::io::read_private_file((stateDir_ / kLearnModeFile).string());
    std::string mode = stored ? std::string(stored->begin(), stored->end()) : std::string();
    // A missing file or unknown content reads as "active", so App gets one of the three modes in
    // each case.
    if (mode != "pause" && mode != "stopped") mode = "active";
    return mc::encode_success_envelope(mc::MethodValue(mode));
  }
  if (m == "setAppLearnMode") {
    const auto* v = args.find("appLearnMode");
    const std::string* mode = v ? v->as_string() : nullptr;
    if (!mode || (*mode != "active" && *mode != "pause" && *mode != "stopped"))
      return mc::encode_error_envelope("bad_argument", "appLearnMode must be active, pause or stopped",
                                       mc::MethodValue());
    if (tavo::io::write_private_file((stateDir_ / kLearnModeFile).string(),
                                     std::span(reinterpret_cast<const std::uint8_t*>(mode->data()), mode->size())))
      return mc::encode_error_envelope("unavailable", "the learn mode cannot be stored", mc::MethodValue());
    return mc::encode_success_envelope(mc::MethodValue());
  }
  if (m == "getDeviceUUID" || m == "deviceUuid") {
    // Without a machine id there is no device id to give: the answer is null, and App makes
    // an identifier of its own.
    const std::string id = machineId(sysRoot_);
    if (id.empty()) return mc::encode_success_envelope(mc::MethodValue());
    return mc::encode_success_envelope(mc::MethodValue(id));
  }
  if (m == "removeVpnConfig") return removeVpnConfig();
  // Linux draws its own window buttons.
  if (m == "windowButtonsFrame") return mc::encode_success_envelope(mc::MethodValue());
  // Must stand before the prefix test below, which would answer a "vpn." method the relay carries
  // with "unavailable". The original bytes are forwarded, not encoded again.
  if (isTunnelMethod(m)) return tunnel_->call(m, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (startsWith(m, "vpn.") || m == "startTunnel" || m == "stopTunnel" || m == "sendProviderMessage")
    return mc::encode_error_envelope("unavailable", "the tunnel daemon is not connected", mc::MethodValue());
  return notImplemented(m);
}

}  // namespace tavo::host
