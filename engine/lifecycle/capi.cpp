// The C interface and the operations behind it.
#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "engine/infra/base/log.hpp"
#include "engine/infra/base/settings.hpp"
#include "engine/lifecycle/corvel.h"
#include "engine/lifecycle/engine.hpp"
#include "engine/rules/route_decision.hpp"
#include "lib/async/block_on.hpp"
#include "lib/msgpack/tree.hpp"

using namespace corvel::lifecycle;
namespace api = corvel::api;

// The object behind the opaque C handle. `err_mu` guards `last_error` and `reply_mu` guards
// `replies`, so calls from several threads on one handle do not race on either. corvel_destroy
// deletes it, which also frees the reply buffers it holds, so pointers handed out from `replies`
// die with the handle.
struct CorvelHandle {
  std::shared_ptr<Instance> instance;
  std::mutex err_mu;
  std::optional<std::string> last_error;
  std::mutex reply_mu;
  // One reply buffer per calling thread, so a caller's buffer survives a call
  // made by another thread on the same handle.
  std::map<std::thread::id, std::shared_ptr<const Bytes>> replies;
};

namespace {

constexpr const char* kV2 = "corvel::v2";
constexpr const char* kWire = "corvel::wire";

// Run near the start of a call, so that after a success corvel_last_error does not still return
// the text of an older failure.
void clear_error(CorvelHandle* h) {
  std::lock_guard lock(h->err_mu);
  h->last_error.reset();
}

void set_error(CorvelHandle* h, std::string text) {
  // A NUL inside would end the C text early; the text is kept without it.
  std::erase(text, '\0');
  std::lock_guard lock(h->err_mu);
  h->last_error = std::move(text);
}

// A null pointer with length zero is a valid empty buffer: (null, 0) passes and (null, 8) is
// refused. Callers test this before bytes_of, which turns a null pointer into an empty span and
// would hide the mismatch.
bool bad_pair(const void* ptr, std::size_t len) {
  return ptr == nullptr && len != 0;
}

std::span<const std::uint8_t> bytes_of(const std::uint8_t* ptr, std::size_t len) {
  if (ptr == nullptr) return {};
  return {ptr, len};
}

// The running guard.
std::shared_ptr<EngineCore> guard(CorvelHandle* h) {
  // The returned pointer keeps the core alive for the rest of the call, even if the instance drops
  // its own reference meanwhile. On null the error text is already set, so callers just return 3.
  auto core = running_core(*h->instance);
  if (!core) set_error(h, "instance is not running (call order violation)");
  return core;
}

// Bridges the synchronous C calls to the coroutines: the task runs on the core's runtime while the
// calling thread waits for its result. An exception from the task has to be caught by the caller,
// since it must not cross the C boundary.
template <class T>
T run(EngineCore& core, asio::awaitable<T> task) {
  return tavo::async::block_on(*core.runtime, std::move(task));
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    // strchr also matches the terminating NUL of its search string, so a zero byte would pass as a
    // listed symbol; the separate `c == 0` test rejects it.
    if (!(std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr) || c == 0) return false;
  }
  return true;
}

// Tab and the bytes 0x20 to 0xff except 0x7f are accepted, so UTF-8 text passes. CR, LF and NUL
// fail, which keeps a value from spilling into another header line. Unlike a name, a value may be
// empty.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Undecodable bytes give nullopt and make corvel_new fail, while a single bad entry is logged and
// left out, so the rest of the headers still count.
std::optional<api::Headers> parse_header_map(std::span<const std::uint8_t> bytes) {
  auto decoded = decode_header_map(bytes);
  if (!decoded.value) {
    CORVEL_ERROR(kWire, "create: failed to parse header: {}", decoded.error);
    return std::nullopt;
  }
  api::Headers out;
  for (const auto& [name, value] : *decoded.value) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      CORVEL_ERROR(kWire, "create: skip invalid header entry: {}", name);
      continue;
    }
    // Names are stored in lower case because later lookups compare exactly; device_id_claim, for
    // one, searches for "authorization". The cast to unsigned char is required, as tolower is
    // undefined for negative values.
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(std::move(lower), value);
  }
  return out;
}

// Unicode white space, as the command splitter sees it.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  std::size_t i = 0;
  // Empty words are not stored, so runs of white space and leading or trailing blanks yield
  // nothing. The clear after the move is needed because a moved-from string has an unspecified
  // value.
  auto flush = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    cur.clear();
  };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    std::uint32_t cp = c;
    // The lead byte gives the sequence length and the top bits of the code point. For e2 80 83,
    // len is 3 and cp starts at 0x02; the loop below makes it 0x80 and then 0x2003, which lies in
    // the 0x2000 to 0x200a range and ends a word.
    if (c >= 0xf0)
      len = 4, cp = c & 0x07;
    else if (c >= 0xe0)
      len = 3, cp = c & 0x0f;
    else if (c >= 0xc0)
      len = 2, cp = c & 0x1f;
    // The bound on `i + k` stops a sequence cut short at the end of the text from being read past
    // it. The input is checked as UTF-8 by corvel_command, so continuation bytes are not verified
    // here.
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3f);
    const bool space = (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
                       cp == 0x205f || cp == 0x3000;
    if (space) {
      flush();
    } else {
      cur.append(text.substr(i, len));
    }
    i += len;
  }
  flush();
  return words;
}

// ---- operations ----

asio::awaitable<bool> probe_nodes(std::shared_ptr<EngineCore> core) {
  // The result is true when no usable link exists, so corvel_probe reports success on false.
  // Without applied rules nothing can be usable; with rules but no preferred group there is
  // nothing to probe, and that counts as fine.
  auto& routing = *core->services.routing;
  if (!routing.has_applied_rules()) co_return true;
  if (!routing.has_preferred_group()) co_return false;
  // Up to three probes run one after the other, and the first usable answer ends the loop. Only
  // three failures in a row report the group as unusable.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const bool usable = co_await routing.probe_preferred_group();
    if (usable) co_return false;
  }
  co_return true;
}

asio::awaitable<void> mesh_start(std::shared_ptr<EngineCore> core) {
  // The lock is held to the end of the coroutine, so overlapping starts and stops take turns. A
  // filled driver slot means the mesh is already started, and a second start then changes nothing.
  auto lock = co_await core->mesh.lock.lock();
  if (core->mesh.driver) co_return;
  auto token = core->token.child();
  // The cells are reset before the driver is spawned, so that values the driver writes into them
  // are not overwritten by this setup.
  core->mesh.cells->state.store(1);
  core->mesh.cells->ip.store(0);
  auto context = core->services.mesh->new_mesh_context(core->headers, core->config->endpoints,
                                                       core->services.routing->current_client_manager());
  core->services.dataplane->set_mesh_route(context);
  core->mesh.context.store(context);
  auto tx_rx = tavo::async::OneShot<bool>::make();
  auto tx = std::move(tx_rx.first);
  auto rx = std::move(tx_rx.second);
  // The lambda captures nothing and takes its state as parameters, which are moved into the
  // coroutine frame. Captures would live in the temporary closure and be gone once the spawned
  // coroutine runs. An exception from the driver is logged here, and `done` is still signalled
  // afterwards because mesh_stop waits for it.
  core->spawn([](std::shared_ptr<Mesh> mesh, std::shared_ptr<const void> ctx, tavo::async::CancelToken tok,
                 std::shared_ptr<MeshCells> cells,
                 tavo::async::OneShotSender<bool> done) -> asio::awaitable<void> {
    try {
      co_await mesh->run_driver(std::move(ctx), std::move(tok), std::move(cells));
    } catch (const std::exception& e) {
      CORVEL_ERROR("corvel_core::logging", "{}", panic_text(std::string(e.what()), std::nullopt));
    }
    done.send(true);
  }(core->services.mesh, context, token, core->mesh.cells, std::move(tx)));
  core->mesh.driver =
      MeshSlot::Driver{token, std::make_shared<tavo::async::OneShotReceiver<bool>>(std::move(rx))};
}

asio::awaitable<void> mesh_stop(std::shared_ptr<EngineCore> core) {
  // The route is withdrawn first, so the dataplane no longer points at the mesh context while its
  // driver winds down.
  core->services.dataplane->set_mesh_route(nullptr);
  auto lock = co_await core->mesh.lock.lock();
  // Taking the driver out of the slot makes a repeated stop skip the wait and lets a later
  // mesh_start create a new one.
  if (auto driver = std::exchange(core->mesh.driver, std::nullopt)) {
    driver->token.cancel();
    core->mesh.cells->ip.store(0);
    // The wait happens with the lock held, so a new start cannot overlap the old driver. The cells
    // are cleared after it, since the driver may still write to them until it signals `done`.
    co_await driver->done->receive();
  }
  core->mesh.context.store(nullptr);
  core->mesh.cells->state.store(0);
  core->mesh.cells->ip.store(0);
}

}  // namespace

extern "C" {

// Returns 1 for unusable arguments and 2 when decoding or starting fails. Once `out` is known to
// be non-null it is cleared, so it holds a handle only after a return of 0. The final catch-all
// keeps exceptions from reaching C callers.
int corvel_new(const CorvelConfig* config, const CorvelCallbacks* callbacks, CorvelHandle** out) {
  try {
    install_logger_once();
    if (out == nullptr) return 1;
    *out = nullptr;
    if (config == nullptr || callbacks == nullptr) return 1;
    if (bad_pair(config->api_route, config->api_route_len) || bad_pair(config->headers, config->headers_len))
      return 1;
    if (config->data_dir == nullptr || !tavo::msgpack::valid_utf8(std::string_view(config->data_dir)))
      return 1;

    // The callback table is copied by value into the lambdas below, so the caller's struct need
    // not outlive this call. The `ctx` pointer inside it is copied as a pointer and must stay
    // valid for as long as callbacks can arrive.
    const CorvelCallbacks cb = *callbacks;
    auto sink = std::make_shared<NotifySink>(
        cb.notify ? NotifySink::NotifyFn([cb](const char* text) { cb.notify(cb.ctx, text); }) : nullptr,
        cb.receive ? NotifySink::ReceiveFn([cb](const std::vector<std::span<const std::uint8_t>>& packets) {
          // The cursor lives on this stack frame and the packets are borrowed, so the receiver may
          // use the iterator and its pointers only until its callback returns. A null pointer
          // marks the end of the batch.
          struct Iter {
            const std::vector<std::span<const std::uint8_t>>* packets;
            std::size_t pos;
          } it{&packets, 0};
          BytesIter iter;
          iter.ctx = &it;
          iter.size_hint = packets.size();
          iter.next = [](void* ctx) -> BorrowBytes {
            auto* s = static_cast<Iter*>(ctx);
            if (s->pos >= s->packets->size()) return BorrowBytes{nullptr, 0};
            auto p = (*s->packets)[s->pos];
            if (s->pos != SIZE_MAX) ++s->pos;
            return BorrowBytes{p.data(), p.size()};
          };
          cb.receive(cb.ctx, iter);
        })
                   : nullptr);
    auto instance = std::make_shared<Instance>(sink);
    auto route = decode_api_route(bytes_of(config->api_route, config->api_route_len));
    if (!route.value) {
      CORVEL_ERROR(kV2, "create: failed to parse api route: {}", route.error);
      return 2;
    }
    if (route.value->empty()) return 2;
    store_instance_config(*instance, std::move(*route.value), config->data_dir);
    auto headers = parse_header_map(bytes_of(config->headers, config->headers_len));
    if (!headers) return 2;
    create(*instance, std::move(*headers));
    if (!instance_running(*instance)) return 2;
    // The handle is allocated only after the instance is known to run, so the failure paths above
    // have no handle to free; the shared_ptr releases the instance there.
    auto* handle = new CorvelHandle();
    handle->instance = std::move(instance);
    *out = handle;
    return 0;
  } catch (const std::exception& e) {
    CORVEL_ERROR(kV2, "create: {}", e.what());
    return 2;
  } catch (...) {
    return 2;
  }
}

// The handle is deleted even when the shutdown throws, and the call still returns 0. The caller
// must not use the handle again in either case.
int corvel_destroy(CorvelHandle* handle) {
  if (handle == nullptr) return 1;
  try {
    destroy(*handle->instance);
  } catch (const std::exception& e) {
    CORVEL_ERROR(kV2, "destroy: {}", e.what());
  } catch (...) {
  }
  delete handle;
  return 0;
}

int corvel_update_rules(CorvelHandle* h, const std::uint8_t* rules, std::size_t len) {
  if (h == nullptr) return 1;
  clear_error(h);
  if (bad_pair(rules, len)) return 1;
  auto core = guard(h);
  if (!core) return 3;
  try {
    corvel::log::TimerWatch timer("routing");
    Bytes payload(rules, rules + (rules ? len : 0));
    // Queues the rules and waits until the control task answers. Code 2 means applied; another
    // code or an exception falls through to the common error below.
    const std::uint8_t code = run(*core, send_update_rules(core, std::move(payload)));
    if (code == 2) return 0;
  } catch (const std::exception& e) {
    CORVEL_ERROR(kV2, "update_rules: {}", e.what());
  }
  set_error(h, "update_rules: failed to fetch or apply server rules");
  return 4;
}

int corvel_probe(CorvelHandle* h) {
  if (h == nullptr) return 1;
  clear_error(h);
  auto core = guard(h);
  if (!core) return 3;
  // Starts as unusable, so a probe that throws is reported as having no usable link.
  bool unusable = true;
  try {
    unusable = run(*core, probe_nodes(core));
  } catch (const std::exception& e) {
    CORVEL_ERROR(kV2, "probe: {}", e.what());
  }
  if (!unusable) return 0;
  set_error(h, "probe: no usable node link");
  return 5;
}

int corvel_set_address(CorvelHandle* h, const CorvelAddress* a) {
  if (h == nullptr || a == nullptr) return 1;
  clear_error(h);
  const bool v6_dns = a->dns_is_ipv6 != 0;
  // The local address must include the family of the DNS servers. The flags are compared with
  // exactly 1, so another non-zero value counts as missing.
  if ((v6_dns && a->has_ipv6 != 1) || (!v6_dns && a->has_ipv4 != 1)) {
    set_error(h, "set_address: local address of the requested family is missing");
    return 1;
  }
  if (a->dns == nullptr && a->dns_count != 0) {
    set_error(h, "set_address: null dns pointer with non-zero count");
    return 1;
  }
  const std::size_t width = v6_dns ? 16 : 4;
  // Keeps `i * width` from wrapping in the loop below. With 16-byte entries a count above SIZE_MAX
  // / 16 is refused.
  if (a->dns_count > SIZE_MAX / width) {
    set_error(h, "set_address: dns payload length does not match count");
    return 1;
  }
  auto core = guard(h);
  if (!core) return 3;
  try {
    corvel::log::TimerWatch timer("address");
    corvel::infra::LocalAddress local;
    if (a->has_ipv4 == 1) {
      std::memcpy(local.bytes.data(), a->ipv4, 4);
    } else if (a->has_ipv6 == 1) {
      local.is_v6 = true;
      std::memcpy(local.bytes.data(), a->ipv6, 16);
    } else {
      CORVEL_ERROR(kLifecycle, "set_address: no local address provided");
      set_error(h, "set_address: failed to apply routing after address update");
      return 4;
    }
    core->address->store(std::make_shared<const corvel::infra::LocalAddress>(local));
    // The generation rises after the new address is stored, so code that sees the new number also
    // finds the new address. Work begun under the old number is recognised by this:
    // race_route_request will not keep its client and handle_check_result discards its result.
    core->address_generation.fetch_add(1);
    std::vector<asio::ip::udp::endpoint> servers;
    // `dns` is a packed array of raw addresses without separators. With IPv4 and a count of 2,
    // entry 1 starts at byte 4 and 8 bytes are read in all. Port 53 is the standard DNS port.
    for (std::size_t i = 0; i < a->dns_count; ++i) {
      const std::uint8_t* p = a->dns + i * width;
      if (v6_dns) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), p, 16);
        servers.emplace_back(asio::ip::address_v6(b), 53);
      } else {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), p, 4);
        servers.emplace_back(asio::ip::address_v4(b), 53);
      }
    }
    core->services.dns->set_upstreams(std::move(servers));
    if (run(*core, send_address_changed(core)) == 2) return 0;
  } catch (const std::exception& e) {
    CORVEL_ERROR(kV2, "set_address: {}", e.what());
  }
  set_error(h, "set_address: failed to apply routing after address update");
  return 4;
}

int corvel_network_context(CorvelHandle* h, const char* net_type) {
  if (h == nullptr) return 1;
  clear_error(h);
  if (net_type == nullptr) {
    set_error(h, "network_context: net_type is null");
    return 1;
  }
  if (!tavo::msgpack::valid_utf8(std::string_view(net_type))) {
    set_error(h, "network_context: net_type is not valid utf-8");
    return 1;
  }
  // The type goes into process-wide settings, so it applies to other handles too, and the call
  // works whether or not the instance is running.
  corvel::infra::EngineSettings::global().store_net_type(corvel::infra::net_type_from_text(net_type));
  return 0;
}

int corvel_command(CorvelHandle* h, const char* command, void* ctx, CorvelOutputFn output) {
  if (h == nullptr) return 1;
  clear_error(h);
  if (command == nullptr) return 1;
  if (!tavo::msgpack::valid_utf8(std::string_view(command))) {
    set_error(h, "command: not valid utf-8");
    return 1;
  }
  auto core = guard(h);
  if (!core) return 3;
  auto words = split_words(command);
  if (words.empty()) return 0;
  // The sink receives both the lines the console writes through `out_fn` and the log lines
  // captured while the command runs. NUL bytes are removed since the callback takes a C string,
  // and `text` lives only for that one call, so the callback must copy what it wants to keep.
  auto sink = std::make_shared<corvel::log::CaptureSink>([ctx, output](std::string_view line) {
    if (output == nullptr) return;
    std::string text(line);
    std::erase(text, '\0');
    output(ctx, text.c_str());
  });
  try {
    std::string word = words.front();
    words.erase(words.begin());
    auto out_fn = [sink](std::string_view line) { sink->write_line(line); };
    run(*core, corvel::log::log_capture().scope(
                   sink, core->services.console->dispatch(std::move(word), std::move(words), out_fn)));
  } catch (const std::exception& e) {
    CORVEL_ERROR(kV2, "command: {}", e.what());
  }
  // Nothing reaches the callback after this call returns.
  sink->disarm();
  return 0;
}

int corvel_capture(CorvelHandle* h, const char* url) {
  if (h == nullptr) return 1;
  clear_error(h);
  // A null url clears the stored capture url. The setting is process-wide and needs no running
  // instance.
  if (url == nullptr) {
    corvel::infra::EngineSettings::global().store_capture_url(nullptr);
    return 0;
  }
  if (!tavo::msgpack::valid_utf8(std::string_view(url))) {
    set_error(h, "capture: url is not valid utf-8");
    return 1;
  }
  corvel::infra::EngineSettings::global().store_capture_url(std::make_shared<const std::string>(url));
  return 0;
}

int corvel_fproxy_start(CorvelHandle* h, const std::uint16_t* port) {
  if (h == nullptr || port == nullptr) return 1;
  clear_error(h);
  if (*port == 0) {
    set_error(h, "fproxy_start: port must not be zero");
    return 1;
  }
  auto core = guard(h);
  if (!core) return 3;
  // An empty optional means success. Both a returned failure text and an exception end up here, so
  // the two are reported in the same way.
  std::optional<std::string> failure;
  try {
    failure = run(*core, core->services.dataplane->fproxy_start(*port));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) return 0;
  set_error(h, fmt::format("fproxy_start: bind port {} failed: {}", *port, *failure));
  return 5;
}

int corvel_fproxy_stop(CorvelHandle* h) {
  if (h == nullptr) return 1;
  clear_error(h);
  auto core = guard(h);
  if (!core) return 3;
  try {
    run(*core, core->services.dataplane->fproxy_stop());
  } catch (const std::exception& e) {
    CORVEL_ERROR(kV2, "fproxy_stop: {}", e.what());
  }
  return 0;
}

int corvel_fproxy_status(CorvelHandle* h, std::uint8_t* out3) {
  if (out3 == nullptr) return 1;
  // Cleared before the handle is checked, so the three bytes are defined on each later return.
  // Byte 0 tells whether a status exists; bytes 1 and 2 carry its two flags and stay 0 without
  // one.
  out3[0] = out3[1] = out3[2] = 0;
  if (h == nullptr) return 1;
  clear_error(h);
  auto core = guard(h);
  if (!core) return 3;
  try {
    auto status = run(*core, core->services.dataplane->fproxy_status());
    if (status) {
      out3[0] = 1;
      out3[1] = status->first ? 1 : 0;
      out3[2] = status->second ? 1 : 0;
    }
  } catch (const std::exception& e) {
    CORVEL_ERROR(kV2, "fproxy_status: {}", e.what());
  }
  return 0;
}

int corvel_mesh_start(CorvelHandle* h) {
  if (h == nullptr) return 1;
  clear_error(h);
  auto core = guard(h);
  if (!core) return 3;
  try {
    run(*core, mesh_start(core));
  } catch (const std::exception& e) {
    CORVEL_ERROR(kV2, "mesh_start: {}", e.what());
  }
  return 0;
}

int corvel_mesh_stop(CorvelHandle* h) {
  if (h == nullptr) return 1;
  clear_error(h);
  auto core = guard(h);
  if (!core) return 3;
  try {
    run(*core, mesh_stop(core));
  } catch (const std::exception& e) {
    CORVEL_ERROR(kV2, "mesh_stop: {}", e.what());
  }
  return 0;
}

int corvel_mesh_status(CorvelHandle* h, CorvelMeshStatus* out) {
  if (out == nullptr) return 1;
  out->state = 0;
  out->ip = 0;
  if (h == nullptr) return 1;
  clear_error(h);
  auto core = guard(h);
  if (!core) return 3;
  // The ip is reported only in state 2; in other states it stays 0, even if the cell holds a
  // value.
  switch (core->mesh.cells->state.load()) {
    case 1:
      out->state = 1;
      break;
    case 2:
      out->state = 2, out->ip = core->mesh.cells->ip.load();
      break;
    case 3:
      out->state = 3;
      break;
    default:
      break;
  }
  return 0;
}

int corvel_optimize(CorvelHandle* h, const std::uint8_t* payload, std::size_t len, std::uint8_t auto_flag) {
  if (h == nullptr) return 1;
  clear_error(h);
  if (bad_pair(payload, len)) return 1;
  // Decoding comes before the running check, so a malformed payload returns 1 even on a stopped
  // instance.
  auto decoded = decode_optimize(bytes_of(payload, len));
  if (!decoded.value) {
    CORVEL_ERROR(kV2, "optimize: {}", decoded.error);
    set_error(h, "optimize: malformed node select payload: " + decoded.error);
    return 1;
  }
  auto core = guard(h);
  if (!core) return 3;
  core->services.routing->optimize(*decoded.value, auto_flag != 0, false);
  return 0;
}

int corvel_route_next(CorvelHandle* h, std::uint8_t* out) {
  if (h == nullptr) return 1;
  clear_error(h);
  auto core = guard(h);
  if (!core) return 3;
  const bool switched = core->services.routing->route_next(false);
  if (out != nullptr) *out = switched ? 1 : 0;
  return 0;
}

int corvel_direct_addrs(CorvelHandle* h, const std::uint8_t* payload, std::size_t len) {
  if (h == nullptr) return 1;
  clear_error(h);
  if (bad_pair(payload, len)) return 1;
  auto decoded = decode_direct_addrs(bytes_of(payload, len));
  if (!decoded.value) {
    set_error(h, "direct_addrs: " + decoded.error);
    return 1;
  }
  auto core = guard(h);
  if (!core) return 3;
  // The route decision's force-direct list: sorted, without duplicates, replaced whole.
  if (auto ctx = core->services.routing ? core->services.routing->engine_context() : nullptr)
    ctx->force_direct->set(std::move(*decoded.value));
  return 0;
}

int corvel_auto_selected_nodes(CorvelHandle* h, CorvelBuffer* out) {
  if (out == nullptr) return 1;
  out->ptr = nullptr;
  out->len = 0;
  if (h == nullptr) return 1;
  clear_error(h);
  auto core = guard(h);
  if (!core) return 3;
  std::shared_ptr<const Bytes> reply;
  try {
    reply = std::make_shared<const Bytes>(
        corvel::rules::encode_auto_selected_nodes(core->services.routing->current_auto_nodes()));
  } catch (const std::exception& e) {
    set_error(h, fmt::format("auto_selected_nodes: encode failed: {}", e.what()));
    return 7;
  }
  {
    // The stored reference keeps the bytes behind `out->ptr` alive after return. The next
    // successful call from the same thread on this handle replaces it and frees the old buffer, so
    // the caller must have finished reading by then.
    std::lock_guard lock(h->reply_mu);
    h->replies[std::this_thread::get_id()] = reply;
  }
  out->ptr = reply->data();
  out->len = reply->size();
  return 0;
}

int corvel_traffic_stats(CorvelHandle* h, CorvelTrafficStats* out) {
  if (out == nullptr) return 1;
  out->sent = 0;
  out->received = 0;
  if (h == nullptr) return 1;
  auto core = guard(h);
  if (!core) return 3;
  auto [sent, received] = core->services.proxy->traffic_bytes();
  out->sent = sent;
  out->received = received;
  return 0;
}

void corvel_input(CorvelHandle* h, const std::uint8_t* packet, std::size_t len) {
  if (h == nullptr || bad_pair(packet, len)) return;
  // Uses running_core directly instead of guard, so a packet arriving while the engine is stopped
  // is dropped without setting an error text.
  auto core = running_core(*h->instance);
  if (!core) return;
  try {
    core->services.dataplane->dispatch_packet(bytes_of(packet, len));
  } catch (...) {
  }
}

void corvel_input_batch(CorvelHandle* h, BytesIter packets) {
  if (h == nullptr || packets.next == nullptr) return;
  auto core = running_core(*h->instance);
  if (!core) return;
  try {
    for (;;) {
      // Packets are pulled one at a time until a null pointer, and each is dispatched before the
      // next is requested. An exception ends the batch and leaves the remaining packets unread.
      BorrowBytes b = packets.next(packets.ctx);
      if (b.ptr == nullptr) break;
      core->services.dataplane->dispatch_packet({b.ptr, b.len});
    }
  } catch (...) {
  }
}

const char* corvel_last_error(const CorvelHandle* h) {
  if (h == nullptr) return nullptr;
  // The text is copied under the lock into storage of the calling thread, so another thread
  // changing the error cannot invalidate the result. The pointer holds until this thread next
  // fetches an error, from whichever handle, since the copy is shared between them.
  thread_local std::string copy;
  auto* mh = const_cast<CorvelHandle*>(h);
  std::lock_guard lock(mh->err_mu);
  if (!mh->last_error) return nullptr;
  copy = *mh->last_error;
  return copy.c_str();
}

}  // extern "C"

std::shared_ptr<corvel::lifecycle::EngineCore> corvel::lifecycle::handle_core(CorvelHandle* h) {
  // Null stands for both a null handle and an instance that is not running.
  return h ? running_core(*h->instance) : nullptr;
}
