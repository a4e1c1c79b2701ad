/*
 * Stands in for the tunnel engine's C interface, so tests can choose what the engine answers and
 * inspect what reached it. The extern "C" functions keep their arguments in one shared State, and
 * most pass through record(), which logs the call, picks the scripted status and fires a pending
 * hook. The functions in engine_double are the test's side: they script answers before a call,
 * read captures after it, and push packets or notices back through the live handle's callbacks.
 * One mutex guards the State and is not recursive, so hooks, callbacks and caller-supplied
 * iterators run with it released.
 */
#include "tunnel/tests/engine_double.hpp"

#include <cstring>
#include <fstream>

struct CorvelHandle {
  CorvelCallbacks callbacks;
  std::string last_error;
};

namespace engine_double {
namespace {
struct State {
  std::mutex mu;
  // Function name to status and error text. An entry is not used up by a call, so it applies until
  // set_status replaces it or reset clears it.
  std::map<std::string, std::pair<int, std::string>> script;
  std::map<std::string, std::function<void()>> hooks;
  std::vector<std::string> calls;
  std::vector<Bytes> inputs;
  // One entry per corvel_input or corvel_input_batch call, while inputs has one per packet. A
  // single input followed by a batch of three with size_hint 3 gives hints {1, 3} and four inputs.
  std::vector<std::size_t> hints;
  Bytes rules;
  std::vector<std::uint8_t> address;
  std::string net_type;
  std::string headers;
  Bytes api_route;
  std::string data_dir;
  std::string capture_url;
  std::uint16_t socks5_port = 0;
  std::uint8_t fproxy[3] = {1, 1, 0};
  std::vector<std::string> command_output;
  std::string last_command;
  std::uint8_t switched = 0;
  Bytes auto_selected;
  std::map<std::string, Bytes> payloads;
  std::uint8_t optimize_flag = 0;
  // Borrowed pointer to the handle from the latest successful corvel_new; corvel_destroy frees it.
  CorvelHandle* live = nullptr;
};
State& st() {
  static State s;
  return s;
}
// Status and error text are settled before the hook runs, so a hook that calls set_status for the
// same function changes only later calls. With {7, "down"} scripted for corvel_probe, the probe
// returns 7 and corvel_last_error gives "down"; with no entry it returns 0 and the old text is
// cleared.
int record(CorvelHandle* h, const char* fn) {
  std::function<void()> hook;
  int status;
  {
    auto& s = st();
    std::lock_guard lk(s.mu);
    s.calls.push_back(fn);
    auto it = s.script.find(fn);
    status = it == s.script.end() ? 0 : it->second.first;
    if (h) h->last_error = status && it != s.script.end() ? it->second.second : "";
    if (auto hk = s.hooks.find(fn); hk != s.hooks.end()) {
      // Hooks fire once: it is moved out and erased here, so a hook that calls the same function
      // does not trigger itself again.
      hook = std::move(hk->second);
      s.hooks.erase(hk);
    }
  }
  // Runs after the lock scope has closed, because a hook may call back into the double and would
  // otherwise deadlock on the mutex.
  if (hook) hook();
  return status;
}
// One line of what reached the engine, in the data folder of the live engine (under the lock).
void note(const std::string& line) {
  if (st().data_dir.empty()) return;
  std::ofstream(st().data_dir + "/engine-double.txt", std::ios::app) << line << "\n";
}
std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // High nibble first, so byte 0xaf becomes "af" and 0x05 becomes "05".
  for (auto c : b) out += {digits[c >> 4], digits[c & 15]};
  return out;
}
}  // namespace

void reset() {
  auto& s = st();
  std::lock_guard lk(s.mu);
  s.script.clear();
  s.hooks.clear();
  s.calls.clear();
  s.inputs.clear();
  s.hints.clear();
  s.rules.clear();
  s.address.clear();
  s.net_type.clear();
  s.command_output.clear();
  s.last_command.clear();
  s.switched = 0;
  s.auto_selected.clear();
  s.payloads.clear();
  s.api_route.clear();
  // With no data folder, note() writes nothing until the next successful corvel_new sets one.
  s.data_dir.clear();
  s.capture_url.clear();
  s.socks5_port = 0;
  s.fproxy[0] = 1, s.fproxy[1] = 1, s.fproxy[2] = 0;
}
Bytes last_api_route() {
  std::lock_guard lk(st().mu);
  return st().api_route;
}
std::string last_data_dir() {
  std::lock_guard lk(st().mu);
  return st().data_dir;
}
std::string last_capture_url() {
  std::lock_guard lk(st().mu);
  return st().capture_url;
}
std::uint16_t last_socks5_port() {
  std::lock_guard lk(st().mu);
  return st().socks5_port;
}
void set_fproxy_status(std::uint8_t running, std::uint8_t ipv4, std::uint8_t ipv6) {
  std::lock_guard lk(st().mu);
  st().fproxy[0] = running, st().fproxy[1] = ipv4, st().fproxy[2] = ipv6;
}
void set_command_output(std::vector<std::string> lines) {
  std::lock_guard lk(st().mu);
  st().command_output = std::move(lines);
}
std::string last_command() {
  std::lock_guard lk(st().mu);
  return st().last_command;
}
void set_route_next_switched(std::uint8_t b) {
  std::lock_guard lk(st().mu);
  st().switched = b;
}
void set_auto_selected(Bytes b) {
  std::lock_guard lk(st().mu);
  st().auto_selected = std::move(b);
}
Bytes last_payload(const std::string& f) {
  std::lock_guard lk(st().mu);
  // A name with no stored payload yields empty bytes; the lookup also adds an empty entry, which
  // needs the lock.
  return st().payloads[f];
}
std::uint8_t last_optimize_flag() {
  std::lock_guard lk(st().mu);
  return st().optimize_flag;
}
void set_status(const std::string& f, int status, const std::string& e) {
  std::lock_guard lk(st().mu);
  st().script[f] = {status, e};
}
std::vector<std::string> calls() {
  std::lock_guard lk(st().mu);
  return st().calls;
}
std::size_t count(const std::string& f) {
  std::lock_guard lk(st().mu);
  std::size_t n = 0;
  for (auto& c : st().calls) n += c == f;
  return n;
}
std::vector<Bytes> inputs() {
  std::lock_guard lk(st().mu);
  return st().inputs;
}
std::vector<std::size_t> batch_hints() {
  std::lock_guard lk(st().mu);
  return st().hints;
}
Bytes last_rules() {
  std::lock_guard lk(st().mu);
  return st().rules;
}
std::vector<std::uint8_t> last_address() {
  std::lock_guard lk(st().mu);
  return st().address;
}
std::string last_network_context() {
  std::lock_guard lk(st().mu);
  return st().net_type;
}
std::string last_headers() {
  std::lock_guard lk(st().mu);
  return st().headers;
}
// Holds one hook per function name; a second registration before the call replaces the first.
void on_call(const std::string& f, std::function<void()> fn) {
  std::lock_guard lk(st().mu);
  st().hooks[f] = std::move(fn);
}
bool alive() {
  std::lock_guard lk(st().mu);
  return st().live != nullptr;
}

namespace {
struct PlayIter {
  const std::vector<Bytes>* packets;
  std::size_t i = 0;
};
BorrowBytes play_next(void* ctx) {
  auto* it = static_cast<PlayIter*>(ctx);
  // A null pointer marks the end of the packets, and corvel_input_batch reads its iterator by the
  // same convention.
  if (it->i >= it->packets->size()) return {nullptr, 0};
  const Bytes& p = (*it->packets)[it->i++];
  return {p.data(), p.size()};
}
}  // namespace

// Packets are lent, not copied: the iterator points into the argument and this stack frame, so the
// receiver must finish with it before returning. Without a live handle nothing is delivered.
void emit_receive(const std::vector<Bytes>& packets) {
  CorvelCallbacks cb{};
  {
    std::lock_guard lk(st().mu);
    if (!st().live) return;
    // The callbacks are copied so the lock can be dropped before calling out; the receiver may
    // then call engine functions itself.
    cb = st().live->callbacks;
  }
  PlayIter it{&packets};
  if (cb.receive) cb.receive(cb.ctx, BytesIter{&it, packets.size(), &play_next});
}

void emit_notify(const std::string& text) {
  CorvelCallbacks cb{};
  {
    std::lock_guard lk(st().mu);
    if (!st().live) return;
    cb = st().live->callbacks;
  }
  if (cb.notify) cb.notify(cb.ctx, text.c_str());
}

}  // namespace engine_double

using engine_double::record;
using engine_double::st;

extern "C" {

int corvel_new(const CorvelConfig* config, const CorvelCallbacks* callbacks, CorvelHandle** out) {
  // Recorded before the arguments are checked, so a rejected call still counts. There is no handle
  // yet, so a scripted error text has nowhere to go and only the status comes back.
  int status = record(nullptr, "corvel_new");
  if (!config || !callbacks || !out) return 1;
  if (status != 0) return status;
  auto* h = new CorvelHandle{*callbacks, ""};
  std::lock_guard lk(st().mu);
  st().headers.assign(reinterpret_cast<const char*>(config->headers), config->headers_len);
  st().api_route.assign(config->api_route, config->api_route + config->api_route_len);
  // Must be set before note(), which takes its folder from here.
  st().data_dir = config->data_dir ? config->data_dir : "";
  engine_double::note("corvel_new " + engine_double::hex(st().api_route));
  st().live = h;
  *out = h;
  return 0;
}
int corvel_destroy(CorvelHandle* h) {
  int status = record(h, "corvel_destroy");
  if (!h) return 1;
  {
    std::lock_guard lk(st().mu);
    // Destroying an older handle after a newer one was created leaves the newer one live.
    if (st().live == h) st().live = nullptr;
  }
  delete h;
  return status;
}
int corvel_update_rules(CorvelHandle* h, const uint8_t* rules, size_t len) {
  // Recording comes first, so a hook on this call still sees the previous rules. The new ones are
  // stored even when the scripted status is a failure.
  int status = record(h, "corvel_update_rules");
  std::lock_guard lk(st().mu);
  st().rules.assign(rules, rules + len);
  return status;
}
int corvel_probe(CorvelHandle* h) { return record(h, "corvel_probe"); }
int corvel_set_address(CorvelHandle* h, const CorvelAddress* a) {
  int status = record(h, "corvel_set_address");
  std::lock_guard lk(st().mu);
  // A null address keeps the one stored earlier.
  if (a) st().address.assign(a->ipv4, a->ipv4 + 4);
  return status;
}
int corvel_network_context(CorvelHandle* h, const char* t) {
  int status = record(h, "corvel_network_context");
  std::lock_guard lk(st().mu);
  st().net_type = t ? t : "";
  return status;
}
int corvel_command(CorvelHandle* h, const char* command, void* ctx, CorvelOutputFn output) {
  std::vector<std::string> lines;
  {
    std::lock_guard lk(engine_double::st().mu);
    engine_double::st().last_command = command ? command : "";
    // Copied so that output runs without the lock. Delivery happens before record(), so the lines
    // arrive whatever status is scripted.
    lines = engine_double::st().command_output;
  }
  // The console hands its output during the call, one text at a time.
  if (output)
    for (const auto& l : lines) output(ctx, l.c_str());
  return record(h, "corvel_command");
}
int corvel_capture(CorvelHandle* h, const char* url) {
  {
    std::lock_guard lk(st().mu);
    // The marker keeps a null url distinguishable from an empty one.
    st().capture_url = url ? url : "<null>";
    engine_double::note("corvel_capture " + st().capture_url);
  }
  return record(h, "corvel_capture");
}
int corvel_fproxy_start(CorvelHandle* h, const uint16_t* port) {
  {
    std::lock_guard lk(st().mu);
    st().socks5_port = port ? *port : 0;
    engine_double::note("corvel_fproxy_start " + std::to_string(st().socks5_port));
  }
  return record(h, "corvel_fproxy_start");
}
int corvel_fproxy_stop(CorvelHandle* h) { return record(h, "corvel_fproxy_stop"); }
int corvel_fproxy_status(CorvelHandle* h, uint8_t* out3) {
  // Zeroed first so a failing call leaves 0, 0, 0 rather than the caller's old bytes; on success
  // the default is 1, 1, 0.
  if (out3) std::memset(out3, 0, 3);
  int status = record(h, "corvel_fproxy_status");
  if (status == 0 && out3) {
    std::lock_guard lk(st().mu);
    std::memcpy(out3, st().fproxy, 3);
  }
  return status;
}
int corvel_mesh_start(CorvelHandle* h) { return record(h, "corvel_mesh_start"); }
int corvel_mesh_stop(CorvelHandle* h) { return record(h, "corvel_mesh_stop"); }
int corvel_mesh_status(CorvelHandle* h, CorvelMeshStatus* out) {
  if (out) *out = CorvelMeshStatus{};
  return record(h, "corvel_mesh_status");
}
int corvel_optimize(CorvelHandle* h, const uint8_t* p, size_t n, uint8_t flag) {
  {
    std::lock_guard lk(engine_double::st().mu);
    // Stored before record(), so a hook on this call can already read the payload and flag.
    engine_double::st().payloads["corvel_optimize"] = engine_double::Bytes(p, p + n);
    engine_double::st().optimize_flag = flag;
  }
  return record(h, "corvel_optimize");
}
int corvel_route_next(CorvelHandle* h, uint8_t* out) {
  int status = record(h, "corvel_route_next");
  std::lock_guard lk(engine_double::st().mu);
  if (out) *out = engine_double::st().switched;
  return status;
}
int corvel_direct_addrs(CorvelHandle* h, const uint8_t* p, size_t n) {
  {
    std::lock_guard lk(engine_double::st().mu);
    engine_double::st().payloads["corvel_direct_addrs"] = engine_double::Bytes(p, p + n);
  }
  return record(h, "corvel_direct_addrs");
}
int corvel_auto_selected_nodes(CorvelHandle* h, CorvelBuffer* out) {
  int status = record(h, "corvel_auto_selected_nodes");
  std::lock_guard lk(engine_double::st().mu);
  auto& b = engine_double::st().auto_selected;
  // The buffer points into the shared State and is not a copy: it holds only until
  // set_auto_selected or reset changes those bytes. An empty selection is reported as null with
  // size 0.
  if (out) *out = status == 0 ? CorvelBuffer{b.empty() ? nullptr : b.data(), b.size()} : CorvelBuffer{nullptr, 0};
  return status;
}
int corvel_traffic_stats(CorvelHandle* h, CorvelTrafficStats* out) {
  if (out) *out = CorvelTrafficStats{12, 34};
  return record(h, "corvel_traffic_stats");
}
// Packet input bypasses record(), so it does not appear in calls() and cannot be scripted or
// hooked.
void corvel_input(CorvelHandle* h, const uint8_t* p, size_t len) {
  if (!h) return;
  std::lock_guard lk(st().mu);
  st().inputs.emplace_back(p, p + len);
  st().hints.push_back(1);
}
void corvel_input_batch(CorvelHandle* h, BytesIter it) {
  if (!h || !it.next) return;
  // The iterator is drained before locking because next is the caller's code. Each packet is
  // copied at once, as its bytes are only borrowed.
  std::vector<engine_double::Bytes> got;
  for (;;) {
    BorrowBytes b = it.next(it.ctx);
    if (!b.ptr) break;
    got.emplace_back(b.ptr, b.ptr + b.len);
  }
  std::lock_guard lk(st().mu);
  for (auto& p : got) st().inputs.push_back(std::move(p));
  // The hint is kept as announced, not corrected to the number of packets actually read, so a test
  // can compare the two.
  st().hints.push_back(it.size_hint);
}
// Returns null when there is no error. The pointer refers to the handle's own string, so copy the
// text before the next recorded call on that handle or its destruction.
const char* corvel_last_error(const CorvelHandle* h) {
  if (!h || h->last_error.empty()) return nullptr;
  return h->last_error.c_str();
}

}  // extern "C"
