// A stand-in of the core library for App's tests: a shared library exporting only `zq`, with
// the record layouts of core/ffi/tavo_ffi.h. A JSON script (TAVO_FAKE_CORE_SCRIPT, read again
// at every attach and slot call) says what each slot returns and which records it posts, from which of its
// posting threads, after which delay, or never. A journal (TAVO_FAKE_CORE_JOURNAL, JSON lines)
// records every slot call with its decoded arguments, every free, and every fault: a record
// freed twice, freed through the wrong slot, never freed, or an unknown address.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ffi/tavo_ffi.h"
#include "lib/encoding/base64.hpp"
#include "lib/encoding/hex.hpp"
#include "lib/methodcodec/codec.hpp"
#include "lib/methodcodec/json.hpp"

namespace {

using json = nlohmann::json;
namespace mc = tavo::methodcodec;
using Clock = std::chrono::steady_clock;

// ---- allocations and the journal --------------------------------------------------------

struct Alloc {
  int kind = 0;  // reply kind, or 100 + slot for slot results
  // The blocks the record points to, at whatever depth, in one flat list; releasing the record
  // frees them without walking its structure.
  std::vector<void*> children;
};

std::mutex g_mu;  // guards everything below
// Records handed out and not yet freed, by address. What remains here at exit is journaled as "not
// freed".
std::map<void*, Alloc> g_live;
// Addresses already released, kept so that freeSlot can tell a double free from an address it has
// no knowledge of.
std::set<void*> g_freed;
std::FILE* g_journal = nullptr;
json g_script = json::object();
// The next id for a command or HTTP request. Both draw from this counter, so their generated ids
// do not collide.
std::uint64_t g_nextId = 100;
std::map<std::string, std::size_t> g_httpCount;  // HTTP requests per operation name
// Host calls are numbered from 1 in a sequence of their own, separate from the command ids.
std::uint64_t g_nextCall = 1;
std::uint64_t g_client = 0;
// True before the first attach and after a detach; postNow then releases a record instead of
// delivering it.
bool g_detached = true;
TavoPostFn g_post = nullptr;
std::int64_t g_port = 0;
TavoReplyCallback g_callback = nullptr;
void* g_context = nullptr;
std::map<std::uint64_t, std::pair<json, std::uint64_t>> g_hostCalls;  // call id -> (on_reply, command id)

// The path the journal was last opened with; a different value in the environment makes
// journalLocked switch files.
std::string g_journalPath;

// Appends one JSON line; the caller holds g_mu. Code that already has the lock must use this and
// not journal, because std::mutex is not recursive and a second lock on the same thread would
// hang.
void journalLocked(const json& j) {
  // The journal follows TAVO_FAKE_CORE_JOURNAL, also for slots called before any attach.
  const char* path = std::getenv("TAVO_FAKE_CORE_JOURNAL");
  // If the variable is unset or empty later on, the file already open stays in use.
  if (path && *path && g_journalPath != path) {
    if (g_journal) std::fclose(g_journal);
    g_journal = std::fopen(path, "a");
    g_journalPath = path;
  }
  if (!g_journal) return;
  // The replace handler turns invalid UTF-8 into a replacement character. The default handler
  // would throw, and arguments may hold arbitrary bytes.
  const std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), g_journal);
  // Flushing after each line lets a test read the journal while the process is still running.
  std::fflush(g_journal);
}
void journal(const json& j) {
  std::lock_guard lock(g_mu);
  journalLocked(j);
}

// Collects one record and its child blocks, then registers them together. The order is make, then
// the fields, then commit as the last step, since commit moves the allocation list away. Memory
// comes from calloc, so fields that are not set read as zero, null or absent.
struct Builder {
  Alloc alloc;
  template <class T>
  T* make(int kind) {
    // The kind is what freeSlot later compares with the kinds a free slot accepts.
    alloc.kind = kind;
    return static_cast<T*>(std::calloc(1, sizeof(T)));
  }
  void* raw(std::size_t n) {
    // calloc may return null for zero bytes, so at least one byte is requested.
    void* p = std::calloc(1, n ? n : 1);
    alloc.children.push_back(p);
    return p;
  }
  // Copies the characters without a terminating NUL, so a reader must go by the length. An empty
  // string becomes a null pointer with length 0 and allocates nothing.
  TavoText text(const std::string& s) {
    if (s.empty()) return {nullptr, 0};
    auto* p = static_cast<std::uint8_t*>(raw(s.size()));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  TavoText bytes(const std::vector<std::uint8_t>& b) {
    if (b.empty()) return {nullptr, 0};
    auto* p = static_cast<std::uint8_t*>(raw(b.size()));
    std::memcpy(p, b.data(), b.size());
    return {p, b.size()};
  }
  // Keeps a missing value apart from an empty one: an absent or null key leaves present at 0,
  // while "" gives present 1 with a null pointer and length 0.
  TavoOptionalText opt(const json& j, const char* key) {
    TavoOptionalText t{};
    if (j.contains(key) && !j[key].is_null()) {
      t.present = 1;
      t.text = text(j[key].get<std::string>());
    }
    return t;
  }
  // nlohmann::json keeps object keys sorted, so the pairs come out in key order and not in script
  // order: {"b": "2", "a": "1"} gives a, then b. Values must be strings, as get throws for other
  // types.
  TavoList pairs(const json& j) {
    if (!j.is_object() || j.empty()) return {nullptr, 0};
    auto* items = static_cast<StringPairRecord*>(raw(sizeof(StringPairRecord) * j.size()));
    std::size_t i = 0;
    for (auto it = j.begin(); it != j.end(); ++it, ++i) items[i] = {text(it.key()), text(it.value().get<std::string>())};
    return {items, j.size()};
  }
  TavoList texts(const json& j) {
    if (!j.is_array() || j.empty()) return {nullptr, 0};
    auto* items = static_cast<TavoText*>(raw(sizeof(TavoText) * j.size()));
    for (std::size_t i = 0; i < j.size(); ++i) items[i] = text(j[i].get<std::string>());
    return {items, j.size()};
  }
  // Makes the record known to the free slots, so it must run before the address is handed out.
  // Takes g_mu itself, so the caller must not hold it.
  template <class T>
  T* commit(T* record) {
    std::lock_guard lock(g_mu);
    g_live[record] = std::move(alloc);
    // calloc may return an address that was released earlier; dropping it here keeps g_live and
    // g_freed disjoint.
    g_freed.erase(record);
    return record;
  }
};

std::string str(const TavoText& t) { return t.ptr && t.len ? std::string(reinterpret_cast<const char*>(t.ptr), t.len) : ""; }
std::string hex(const void* p, std::size_t n) {
  return tavo::encoding::hex_encode(std::span(static_cast<const std::uint8_t*>(p), n));
}
// Uses the system clock because the value is a time since the epoch; the due times of jobs use the
// steady clock instead.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- records of each kind -------------------------------------------------------------

std::uint64_t idOf(const json& spec, const char* key, std::uint64_t commandId) {
  // A missing key or the text "$id" stands for the id of the command that caused the posting, so a
  // script can answer a command without knowing its generated number. A number is used as it is,
  // for instance to send a reply with a foreign id.
  if (!spec.contains(key)) return commandId;
  const auto& v = spec[key];
  if (v.is_string() && v.get<std::string>() == "$id") return commandId;
  return v.get<std::uint64_t>();
}

// Each field has a default, so an empty object still gives a complete view: "intelligent" and
// "Auto" for the three regions, everything usable, and an app limit of -1. Shared by state
// postings and the vpn_init snapshot.
void fillView(Builder& b, ViewPartRecord& v, const json& j) {
  v.effective_mode = j.value("mode", 0u);
  v.global_code = b.text(j.value("globalCode", std::string("intelligent")));
  v.global_name = b.text(j.value("globalName", std::string("Auto")));
  v.local_code = b.text(j.value("localCode", std::string("intelligent")));
  v.local_name = b.text(j.value("localName", std::string("Auto")));
  v.foreign_code = b.text(j.value("foreignCode", std::string("intelligent")));
  v.foreign_name = b.text(j.value("foreignName", std::string("Auto")));
  v.app_select_codes = b.pairs(j.value("appCodes", json::object()));
  v.global_usable = j.value("globalUsable", true);
  v.local_usable = j.value("localUsable", true);
  v.across_usable = j.value("acrossUsable", true);
  v.app_limit = j.value("appLimit", -1);
  v.recent_global = b.texts(j.value("recentGlobal", json::array()));
  v.auto_optimize_node = j.value("autoOptimizeNode", true);
  v.effective_discovery = j.value("appDiscovery", true);
  v.quick_global = b.texts(j.value("globalShortcutCodes", json::array()));
  v.quick_foreign = b.texts(j.value("foreignShortcutCodes", json::array()));
  v.display1 = b.text(j.value("globalAutoCode", std::string()));
  v.display3 = b.text(j.value("foreignAutoCode", std::string()));
  v.text_pairs = b.pairs(j.value("appAutoCodes", json::object()));
  v.effective_learn_mode = j.value("appLearnMode", 0u);
  v.value64 = j.value("viewCounter", 0u);
}
void fillPresence(PresencePartRecord& p, const json& j) {
  p.connect_status = j.value("status", 0u);
  if (j.contains("connected_at")) {
    p.connected_since_present = 1;
    const auto& c = j["connected_at"];
    // A string of any content stands for the moment the record is built, in milliseconds; a number
    // is taken unchanged.
    p.connected_since = c.is_string() ? nowMs() : c.get<std::int64_t>();
  }
  p.status_flags[2] = j.value("tunnel", false);
  p.status_revision = j.value("top_tip", 0u);
}
// Builds three nested arrays: regions, their node groups and the nodes of each group. The blocks
// belong to the one Builder, so releasing the outer record frees them too. With no regions the
// list stays as calloc left it, null and 0.
void fillRegions(Builder& b, TavoList& list, const json& regions) {
  if (!regions.is_array() || regions.empty()) return;
  auto* items = static_cast<RegionRecord*>(b.raw(sizeof(RegionRecord) * regions.size()));
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto& r = regions[i];
    items[i].code = b.text(r.value("code", std::string()));
    items[i].name = b.text(r.value("name", std::string()));
    items[i].trans_name = b.text(r.value("transName", std::string()));
    items[i].usable = r.value("usable", true);
    items[i].selectable = r.value("selectable", true);
    items[i].is_select = r.value("isSelect", false);
    items[i].is_favorite = r.value("isFavorite", false);
    // Node groups: [{name, nodes: [{type, addr}]}].
    const json groups = r.value("nodes", json::array());
    if (groups.is_array() && !groups.empty()) {
      auto* g = static_cast<NodeGroupRecord*>(b.raw(sizeof(NodeGroupRecord) * groups.size()));
      for (std::size_t k = 0; k < groups.size(); ++k) {
        g[k].name = b.text(groups[k].value("name", std::string()));
        const json nodes = groups[k].value("nodes", json::array());
        // A group without nodes keeps its zeroed list, and the remaining groups are still filled.
        if (!nodes.is_array() || nodes.empty()) continue;
        auto* n = static_cast<NodeRecord*>(b.raw(sizeof(NodeRecord) * nodes.size()));
        for (std::size_t m = 0; m < nodes.size(); ++m) {
          n[m].type = b.text(nodes[m].value("type", std::string()));
          n[m].addr = b.text(nodes[m].value("addr", std::string()));
        }
        g[k].nodes = {n, nodes.size()};
      }
      items[i].node_groups = {g, groups.size()};
    }
    items[i].selectable_now = r.value("lane0", false);
    items[i].locked = r.value("lane1", false);
  }
  list = {items, regions.size()};
}
void fillCatalogue(Builder& b, CataloguePartRecord& c, const json& j) {
  fillRegions(b, c.global_regions, j.value("global", json::array()));
  fillRegions(b, c.local_regions, j.value("local", json::array()));
  fillRegions(b, c.foreign_regions, j.value("foreign", json::array()));
  const json apps = j.value("apps", json::array());
  if (!apps.empty()) {
    auto* items = static_cast<AppRecord*>(b.raw(sizeof(AppRecord) * apps.size()));
    for (std::size_t i = 0; i < apps.size(); ++i) {
      items[i].text1 = b.text(apps[i].value("name", std::string()));
      items[i].text2 = b.text(apps[i].value("display", std::string()));
      // The present flag tells a scripted classify of 0 from one that is absent.
      if (apps[i].contains("classify")) {
        items[i].value2_present = 1;
        items[i].value2 = apps[i]["classify"].get<std::int64_t>();
      }
      if (apps[i].contains("classify_name")) {
        items[i].text5_present = 1;
        items[i].text5 = b.text(apps[i]["classify_name"].get<std::string>());
      }
      // The application's own regions and whether it may go direct.
      items[i].flag3 = apps[i].value("direct", false) ? 1 : 0;
      // Each app's regions use the same builder as the three top-level lists, so they may carry
      // node groups as well.
      fillRegions(b, items[i].regions, apps[i].value("regions", json::array()));
    }
    c.apps = {items, apps.size()};
  }
  const json order = j.value("quick", json::array());
  if (!order.empty()) {
    auto* idx = static_cast<std::uint32_t*>(b.raw(4 * order.size()));
    // The numbers are copied in script order without checking them against the count of apps.
    for (std::size_t i = 0; i < order.size(); ++i) idx[i] = order[i].get<std::uint32_t>();
    c.display_order = {idx, order.size()};
  }
}
void fillDetails(Builder& b, DetailsPartRecord& d, const json& j) {
  d.text1 = b.opt(j, "global");
  d.text2 = b.opt(j, "local");
  d.text3 = b.opt(j, "foreign");
  d.pairs = b.pairs(j.value("apps", json::object()));
}
void fillRouting(RoutingPartRecord& r, const json& j) {
  const json eff = j.value("effective", json::array({true, true, true, true}));
  // The loop reads four entries whatever the script holds, so a scripted "effective" must be an
  // array of at least four booleans.
  for (int i = 0; i < 4; ++i) r.effective[i] = eff[i].get<bool>();
  r.server_state = j.value("server_state", 0u);
  r.local_state = j.value("local_state", 0u);
}
void fillPref(Builder& b, PrefValueRecord& p, const json& j) {
  p.key = b.text(j.value("key", std::string()));
  const std::uint32_t type = j.value("type", 0u);
  // The type is written by offset, into bytes 16 to 19 of the record, so this line depends on the
  // layout in tavo_ffi.h and must follow any change to it.
  std::memcpy(reinterpret_cast<std::uint8_t*>(&p) + 16, &type, 4);
  // The value fields are filled by which key the script has and are not compared with the type; a
  // script has to keep the two consistent.
  if (j.contains("bool")) p.bool_value = j["bool"].get<bool>();
  if (j.contains("int")) p.int_value = j["int"].get<std::int64_t>();
  if (j.contains("text")) p.text_value = b.text(j["text"].get<std::string>());
  if (j.contains("list")) p.list_value = b.texts(j["list"]);
}

// Shared by the posted endpoint list (kind 3) and the record parse_endpoints returns directly. An
// empty or non-array value leaves the list zeroed.
void fillEndpoints(Builder& b, TavoList& list, const json& endpoints) {
  if (!endpoints.is_array() || endpoints.empty()) return;
  auto* items = static_cast<EndpointEntryRecord*>(b.raw(sizeof(EndpointEntryRecord) * endpoints.size()));
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const json& e = endpoints[i];
    items[i].type = e.value("type", 0u);
    items[i].base_url = b.text(e.value("url", std::string()));
    items[i].ip = b.text(e.value("ip", std::string()));
    items[i].port = e.value("port", 0);
    items[i].domain = b.text(e.value("domain", std::string()));
    items[i].current = e.value("selected", false);
    items[i].host_text = b.text(e.value("host", std::string()));
  }
  list = {items, endpoints.size()};
}

// Builds the record a posting spec describes; null for a spec it cannot build.
void* buildRecord(const json& s, std::uint64_t commandId) {
  Builder b;
  // A spec without a kind gives -1 and falls to the default case, which returns null before
  // anything is allocated.
  const int kind = s.value("kind", -1);
  switch (kind) {
    case 0: {
      auto* r = b.make<ExchangeReplyRecord>(0);
      r->request_id = idOf(s, "request", commandId);
      r->origin = s.value("origin", 0u);
      r->status = s.value("status", 200u);
      r->failure_kind = s.value("failure_kind", 0u);
      r->failure_message = b.text(s.value("failure", std::string()));
      // Without "code" the reply counts as having no envelope, though a message or fields are
      // still filled in if scripted.
      if (s.contains("code")) {
        r->envelope_present = 1;
        r->envelope_code = s["code"].get<std::int32_t>();
      }
      r->envelope_message = b.text(s.value("message", std::string()));
      // The fields are packed as MessagePack here, so a script can write them as plain JSON.
      if (s.contains("fields")) r->envelope_data = b.bytes(json::to_msgpack(s["fields"]));
      // A raw body (downloads), in base64.
      if (s.contains("body_base64")) {
        const auto decoded = tavo::encoding::base64_decode(s["body_base64"].get<std::string>());
        // The decoder returns a variant; if it holds no bytes, because the text was not valid
        // base64, the body stays empty.
        if (const auto* raw = std::get_if<std::vector<std::uint8_t>>(&decoded)) r->body = b.bytes(*raw);
      }
      r->api_host = b.text(s.value("api_host", std::string()));
      return b.commit(r);
    }
    case 1: {
      auto* r = b.make<LogRecord>(1);
      // A log record falls back to request 0, unlike replies and command results, which fall back
      // to the command's id.
      r->request_id = idOf(s, "request", 0);
      r->level = s.value("level", 1u);
      r->category = s.value("category", 0u);
      r->text = b.text(s.value("text", std::string()));
      return b.commit(r);
    }
    case 2: {
      auto* r = b.make<BytesRecord>(2);
      // Arguments that from_json cannot convert are replaced by a default MethodValue, so the call
      // is still sent.
      r->bytes = b.bytes(mc::encode_method_call(s.value("method", std::string("vpn.baseUrl.set")),
                                                mc::from_json(s.value("args", json(nullptr))).value_or(mc::MethodValue())));
      return b.commit(r);
    }
    case 3: {
      auto* r = b.make<EndpointListRecord>(3);
      r->request_id = idOf(s, "request", commandId);
      r->success = s.value("ok", true);
      fillEndpoints(b, r->entries, s.value("endpoints", json::array()));
      return b.commit(r);
    }
    case 4: {
      auto* r = b.make<ResolvedEndpointRecord>(4);
      r->resolved_base_url = b.opt(s, "base");
      r->wildcard_label = b.opt(s, "label");
      r->resolved_endpoint = b.opt(s, "endpoint");
      return b.commit(r);
    }
    case 5: {
      auto* r = b.make<CommandResultRecord>(5);
      r->request_id = idOf(s, "request", commandId);
      r->outcome = s.value("outcome", 0u);
      r->text1 = b.text(s.value("detail", std::string()));
      r->text2 = b.text(s.value("message", std::string()));
      r->text3 = b.text(s.value("message_key", std::string()));
      r->code = s.value("code", 0);
      r->flag = s.value("handled", false);
      r->stage = s.value("phase", 0u);
      // The command's list of named values (the block list: name and the day it was added).
      const json values = s.value("items", json::array());
      if (!values.empty()) {
        auto* v = static_cast<CommandValueRecord*>(b.raw(sizeof(CommandValueRecord) * values.size()));
        for (std::size_t i = 0; i < values.size(); ++i) {
          v[i].name = b.text(values[i].value("name", std::string()));
          v[i].value = values[i].value("value", std::uint64_t{0});
        }
        r->values = {v, values.size()};
      }
      return b.commit(r);
    }
    case 6: {
      auto* r = b.make<HostCallRecord>(6);
      {
        // The inner block releases g_mu before commit takes it again. The call is registered
        // before the record is delivered, so even an immediate host reply finds its entry.
        std::lock_guard lock(g_mu);
        r->call_id = g_nextCall++;
        g_hostCalls[r->call_id] = {s.value("on_reply", json::array()), commandId};
      }
      r->call = b.bytes(mc::encode_method_call(s.value("method", std::string()), mc::from_json(s.value("args", json(nullptr))).value_or(mc::MethodValue())));
      return b.commit(r);
    }
    case 7: {
      auto* r = b.make<StatePartRecord>(7);
      // The tag selects which one of the five part pointers is set; the others stay null. A tag
      // above 4 gives a record with no part, and a missing tag means presence.
      r->tag = s.value("tag", 1u);
      switch (r->tag) {
        case 0: r->view = static_cast<ViewPartRecord*>(b.raw(sizeof(ViewPartRecord))); fillView(b, *r->view, s); break;
        case 1: r->presence = static_cast<PresencePartRecord*>(b.raw(sizeof(PresencePartRecord))); fillPresence(*r->presence, s); break;
        case 2: r->catalogue = static_cast<CataloguePartRecord*>(b.raw(sizeof(CataloguePartRecord))); fillCatalogue(b, *r->catalogue, s); break;
        case 3: r->details = static_cast<DetailsPartRecord*>(b.raw(sizeof(DetailsPartRecord))); fillDetails(b, *r->details, s); break;
        case 4: r->routing = static_cast<RoutingPartRecord*>(b.raw(sizeof(RoutingPartRecord))); fillRouting(*r->routing, s); break;
        default: break;
      }
      return b.commit(r);
    }
    case 8: {
      auto* r = b.make<PrefWriteBackRecord>(8);
      fillPref(b, r->value, s);
      return b.commit(r);
    }
    case 9: {
      auto* r = b.make<UiEventRecord>(9);
      r->kind = s.value("event", 0u);
      r->flag = s.value("flag", false);
      r->text1 = b.text(s.value("message", std::string()));
      r->text2 = b.text(s.value("message_key", std::string()));
      return b.commit(r);
    }
    case 10: {
      auto* r = b.make<PrefListRecord>(10);
      const json prefs = s.value("prefs", json::array());
      if (!prefs.empty()) {
        auto* items = static_cast<PrefValueRecord*>(b.raw(sizeof(PrefValueRecord) * prefs.size()));
        // Each entry goes through fillPref, as in kind 8, so a single write-back and a list are
        // scripted with the same keys.
        for (std::size_t i = 0; i < prefs.size(); ++i) fillPref(b, items[i], prefs[i]);
        r->values = {items, prefs.size()};
      }
      return b.commit(r);
    }
    case 11: {
      auto* r = b.make<ProbeReplyRecord>(11);
      // The probe id defaults to the command's id, which ties the reply to the probe_start call
      // that scheduled it.
      r->session_id = idOf(s, "probe", commandId);
      r->outcome = s.value("status", 0u);
      r->last_stage = b.text(s.value("stage", std::string()));
      r->error = b.text(s.value("error", std::string()));
      const json steps = s.value("steps", json::array());
      if (!steps.empty()) {
        auto* items = static_cast<ProbeStepRecord*>(b.raw(sizeof(ProbeStepRecord) * steps.size()));
        for (std::size_t i = 0; i < steps.size(); ++i) {
          items[i].stage = b.text(steps[i].value("name", std::string()));
          items[i].elapsed_us = steps[i].value("us", 0u);
        }
        r->steps = {items, steps.size()};
      }
      return b.commit(r);
    }
    case 12: {
      auto* r = b.make<ApiSpeedTestRecord>(12);
      r->trigger = s.value("trigger", 0u);
      r->flag = s.value("vpn_connected", false);
      const json items = s.value("items", json::array());
      if (!items.empty()) {
        auto* e = static_cast<ApiSpeedTestEntryRecord*>(b.raw(sizeof(ApiSpeedTestEntryRecord) * items.size()));
        for (std::size_t i = 0; i < items.size(); ++i) {
          const json& it = items[i];
          e[i].endpoint_type = it.value("protocol", 0u);
          e[i].key = b.text(it.value("endpoint", std::string()));
          // Optional fields get a present flag only when the script names them, so a scripted
          // latency_ms of 0 differs from no latency.
          if (it.contains("domain")) {
            e[i].domain_present = 1;
            e[i].domain = b.text(it["domain"].get<std::string>());
          }
          e[i].wildcard = it.value("is_wildcard", false);
          e[i].from_base_list = it.value("is_fallback", false);
          e[i].reused = it.value("reused_connection", false);
          e[i].selected = it.value("selected", false);
          e[i].result = it.value("outcome", 0u);
          if (it.contains("latency_ms")) {
            e[i].latency_present = 1;
            e[i].latency_ms = it["latency_ms"].get<std::uint32_t>();
          }
          e[i].elapsed_ms = it.value("elapsed_ms", 0u);
          if (it.contains("http_status")) {
            e[i].status_present = 1;
            e[i].status = it["http_status"].get<std::uint16_t>();
          }
          if (it.contains("error")) {
            e[i].error_present = 1;
            e[i].error = b.text(it["error"].get<std::string>());
          }
        }
        r->entries = {e, items.size()};
      }
      return b.commit(r);
    }
    default:
      return nullptr;
  }
}

// Frees a record of ours with its allocations (the caller holds g_mu).
void releaseLocked(void* record) {
  // Children are freed before the record. An address that is not live is ignored here, because
  // freeSlot has already journaled that fault.
  auto it = g_live.find(record);
  if (it == g_live.end()) return;
  for (void* c : it->second.children) std::free(c);
  g_live.erase(it);
  g_freed.insert(record);
  std::free(record);
}

// ---- posting threads --------------------------------------------------------------------

struct Job {
  Clock::time_point due;
  // Breaks ties between equal due times. Poster::add assigns it under its lock, so whatever value
  // the job arrives with is replaced.
  std::uint64_t seq;
  json spec;
  std::uint64_t commandId;
  // Together with std::greater this puts the earliest job on top of the queue. With equal due
  // times, the job with seq 3 comes out before the one with seq 4, so scripted order is kept.
  bool operator>(const Job& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

// One thread with a queue ordered by due time. Jobs of one Poster are delivered one after another,
// while different Posters run concurrently, which lets a script choose whether records may
// overlap.
class Poster {
 public:
  explicit Poster(int index) : thread_([this] { run(); }) { (void)index; }
  // Stops and joins the thread; destroying a joinable std::thread would terminate the process.
  // Jobs still queued are dropped, because run tests stop_ before it takes the next one.
  ~Poster() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void add(Job j) {
    {
      std::lock_guard lock(mu_);
      j.seq = seq_++;
      jobs_.push(std::move(j));
    }
    // Wakes the thread even if it is waiting for a later job, as the new one may be due sooner.
    cv_.notify_all();
  }
  // Empties the queue but does not reach a job that run has already taken out; for that one
  // postNow checks g_detached.
  void clear() {
    std::lock_guard lock(mu_);
    while (!jobs_.empty()) jobs_.pop();
  }

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Job, std::vector<Job>, std::greater<Job>> jobs_;
  std::uint64_t seq_ = 0;
  bool stop_ = false;
  // Declared last because the thread starts in the initializer list and uses the mutex, queue and
  // flags above, which must be constructed by then.
  std::thread thread_;
};

// Builds and delivers a spec's record "count" times, on the calling Poster's thread. Every
// repetition gets a record of its own, which the receiver has to free separately.
void postNow(const json& spec, std::uint64_t commandId) {
  const int count = spec.value("count", 1);
  for (int i = 0; i < count; ++i) {
    json one = spec;
    // Repeated log records are numbered so that a test can check their order: text "x" with count
    // 3 gives "x 0", "x 1" and "x 2".
    if (count > 1 && spec.value("kind", -1) == 1) one["text"] = spec.value("text", std::string()) + " " + std::to_string(i);
    void* record = buildRecord(one, commandId);
    if (!record) {
      journal({{"error", "cannot build record"}, {"spec", spec}});
      // The kind is the same in each repetition, so the rest could not be built either.
      return;
    }
    const int kind = one.value("kind", -1);
    TavoPostFn post;
    std::int64_t port;
    TavoReplyCallback cb;
    void* ctx;
    {
      // The target is copied and the posting journaled under the lock, but delivery happens after
      // it is released. The receiver may free the record or call a slot at once, and both take
      // g_mu. Journaling first also puts "posted" ahead of the record's "free" line.
      std::lock_guard lock(g_mu);
      if (g_detached) {
        releaseLocked(record);
        return;
      }
      post = g_post;
      port = g_port;
      cb = g_callback;
      ctx = g_context;
      journalLocked({{"posted", kind}});
    }
    if (post) {
      // The message is a list of two integers, the kind and then the record's address. These
      // objects live on the stack for one pass of the loop; the record itself stays allocated
      // until a free slot takes it.
      TavoPortObject kindObj{}, addrObj{}, list{};
      kindObj.type = 3;
      kindObj.value.as_int64 = kind;
      addrObj.type = 3;
      addrObj.value.as_int64 = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(record));
      TavoPortObject* values[2] = {&kindObj, &addrObj};
      list.type = 6;
      list.value.as_list.count = 2;
      list.value.as_list.values = values;
      // After a refusal the receiver has no address to free, so the record is released here and
      // does not turn up as a leak.
      if (!post(port, &list)) {
        std::lock_guard lock(g_mu);
        journalLocked({{"post_refused", kind}});
        releaseLocked(record);
      }
    } else if (cb) {
      // The callback runs on this posting thread and takes the record over; it stays in g_live
      // until freed through a slot.
      cb(ctx, kind, record);
    }
  }
}

// Holds mu_ except while waiting and while delivering. After each wait the loop starts over and
// looks at stop_ and the queue again, so spurious wakeups and newly added jobs need no special
// handling.
void Poster::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (jobs_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto due = jobs_.top().due;
    if (Clock::now() < due) {
      // The wait also ends when a job is added. If the top job is due in 500 ms and one with no
      // delay arrives, the next pass finds the new one on top and takes it.
      cv_.wait_until(lock, due);
      continue;
    }
    Job j = jobs_.top();
    jobs_.pop();
    // The lock is dropped for the delivery because a callback may call a slot that schedules onto
    // this same Poster; add would then lock mu_ on the thread already holding it.
    lock.unlock();
    postNow(j.spec, j.commandId);
    lock.lock();
  }
}

std::vector<std::unique_ptr<Poster>>& posters() {
  // Allocated once and not deleted, so no Poster destructor runs during static destruction at
  // exit.
  static auto* p = new std::vector<std::unique_ptr<Poster>>();
  return *p;
}
// Guards the list of Posters. It is not taken while g_mu is held, and add and clear lock a
// Poster's own mutex inside it.
std::mutex g_postersMu;

// Queues each scripted record on the thread it names and returns without waiting. Anything but an
// array is ignored. The caller must not hold g_mu or g_postersMu.
void schedule(const json& posts, std::uint64_t commandId) {
  if (!posts.is_array()) return;
  for (const auto& spec : posts) {
    if (spec.value("never", false)) continue;
    // Thread numbers are clamped to 0 to 7, so 9 means 7 and -1 means 0. Posters are created up to
    // the number asked for: if the first spec names thread 2, threads 0, 1 and 2 start.
    const int thread = std::clamp(spec.value("thread", 0), 0, 7);
    // The delay counts from this call and not from the previous record, so delays of 100 and 50 ms
    // deliver the second spec first.
    Job j{Clock::now() + std::chrono::milliseconds(spec.value("delay_ms", 0)), 0, spec, commandId};
    std::lock_guard lock(g_postersMu);
    auto& ps = posters();
    while (static_cast<int>(ps.size()) <= thread) ps.push_back(std::make_unique<Poster>(static_cast<int>(ps.size())));
    ps[thread]->add(std::move(j));
  }
}

// ---- slots ------------------------------------------------------------------------------

// The script as the file holds it now; a file that cannot be read keeps the last one.
void reloadScriptLocked() {
  const char* path = std::getenv("TAVO_FAKE_CORE_SCRIPT");
  if (!path || !*path) return;
  std::ifstream in(path);
  if (!in) return;
  try {
    // parse throws before the assignment takes place, so a half-written file leaves the previous
    // script intact.
    g_script = json::parse(in);
  } catch (const std::exception&) {
  }
}

// Returns a copy, which the caller can use without the lock. A slot the script does not mention
// gets an empty object, so that the defaults of value() apply. Takes g_mu, so it must not be
// called with the lock held.
json slotScript(const char* name) {
  std::lock_guard lock(g_mu);
  reloadScriptLocked();
  if (g_script.contains("slots") && g_script["slots"].contains(name)) return g_script["slots"][name];
  return json::object();
}

// A command slot: journals its arguments, returns the scripted id (default: a fresh one) and
// schedules the scripted records.
std::uint64_t command(const char* name, int slot, json args) {
  // "by_<argument>": {value: script} answers by one argument's value (a region code, a probe
  // target); other values take the slot's own script.
  json s = slotScript(name);
  // The loop iterates over this copy because it assigns the chosen case to s.
  const json whole = s;
  for (const auto& [key, cases] : whole.items()) {
    if (key.rfind("by_", 0) != 0 || !cases.is_object()) continue;
    // Skipping the three characters of "by_" leaves the argument's name: "by_code": {"us": {...}}
    // applies when the argument "code" is the string "us". The case replaces the slot's script
    // entirely, so its "returns" and "posts" must be repeated there. Numeric arguments do not
    // match, and the first matching key in sorted order wins.
    auto a = args.find(key.substr(3));
    if (a == args.end() || !a->is_string() || !cases.contains(a->get<std::string>())) continue;
    s = cases[a->get<std::string>()];
    break;
  }
  std::uint64_t id;
  {
    std::lock_guard lock(g_mu);
    // A scripted id is used as it is and does not advance the counter.
    id = s.contains("returns") ? s["returns"].get<std::uint64_t>() : g_nextId++;
    args["slot"] = slot;
    args["call"] = name;
    args["returned"] = id;
    journalLocked(args);
  }
  // An id of 0 means the command was refused, so no records follow. Scheduling happens after g_mu
  // is released and after the call is journaled, so the call's line comes before those of its
  // records.
  if (id) schedule(s.value("posts", json::array()), id);
  return id;
}

// Checks a free from the host against the live records and journals either the free or the fault.
// Null is ignored without a line.
void freeSlot(int slot, std::initializer_list<int> kinds, void* record) {
  if (!record) return;
  std::lock_guard lock(g_mu);
  auto it = g_live.find(record);
  if (it == g_live.end()) {
    journalLocked({{"error", g_freed.count(record) ? "double free" : "unknown record"}, {"slot", slot}});
    return;
  }
  const int kind = it->second.kind;
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
    journalLocked({{"error", "wrong free slot"}, {"slot", slot}, {"kind", kind}});
    // The record stays live after a wrong slot, so the right one can still free it; otherwise it
    // is also reported as a leak at exit.
    return;
  }
  journalLocked({{"free", slot}, {"kind", kind}});
  releaseLocked(record);
}

// Runs at exit and journals each record still live, including those delivered but not yet freed.
void reportLeaks() {
  std::lock_guard lock(g_mu);
  for (const auto& [rec, a] : g_live) journalLocked({{"error", "not freed"}, {"kind", a.kind}});
  if (g_journal) std::fclose(g_journal);
  // g_journalPath keeps its value, so journalLocked does not reopen the same file, and lines from
  // threads still running are dropped.
  g_journal = nullptr;
}

// Stores how records are delivered and opens posting. Returns 0 when there is neither a port
// function nor a callback. It may be called again after a detach, which replaces the target and
// the script.
std::uint64_t s_attach(const AttachRecord* r) {
  if (!r || (!r->post && !r->callback)) return 0;
  json script = json::object();
  if (const char* path = std::getenv("TAVO_FAKE_CORE_SCRIPT"); path && *path) {
    std::ifstream in(path);
    try {
      // Unlike the reload on later calls, a missing or malformed file makes the attach fail here,
      // so a mistake in the script shows at once.
      script = json::parse(in);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake core: bad script %s: %s\n", path, e.what());
      return 0;
    }
  }
  {
    std::lock_guard lock(g_mu);
    static bool atexitSet = false;
    // The flag is guarded by g_mu and keeps repeated attaches from registering the leak report
    // twice.
    if (!atexitSet) {
      std::atexit(&reportLeaks);
      atexitSet = true;
    }
    g_script = std::move(script);
    g_post = r->post;
    g_port = r->port;
    // If both ways are given, the port wins and the callback is not kept.
    g_callback = r->post ? nullptr : r->callback;
    g_context = r->callback_context;
    g_detached = false;
    g_client = g_script.value("client", 7u);
    journalLocked({{"slot", 0}, {"call", "tavo_attach"}, {"form", r->post ? "port" : "callback"}, {"flag", r->secondary},
                   {"returned", g_client}});
  }
  // There is no command behind these records, so "$id" stands for 0 in them. slotScript locks
  // g_mu, which is why the block above has to end first.
  schedule(slotScript("tavo_attach").value("posts", json::array()), 0);
  return g_client;
}

std::uint8_t s_init(std::uint64_t client, const TransportConfigRecord* c) {
  if (!c) return 0;
  json hosts = json::array();
  // The pointer is part of the loop condition, so a null list with a nonzero count is journaled as
  // an empty array.
  for (std::uint64_t i = 0; c->hosts && i < c->host_count; ++i) hosts.push_back(str(c->hosts[i]));
  journal({{"slot", 1}, {"call", "transport_init"}, {"client", client}, {"hosts", hosts},
           {"base", str(c->custom_base_url)}, {"resolved", str(c->resolved_base_url)},
           {"label", str(c->wildcard_label)}, {"endpoint", str(c->resolved_endpoint)}});
  const json s = slotScript("transport_init");
  // Succeeds unless the script says otherwise; "returns": 0 simulates a failed start.
  return s.value("returns", 1);
}

void s_detach(std::uint64_t client) {
  {
    std::lock_guard lock(g_mu);
    // The flag is set before the queues are emptied, so a job taken out in between is released by
    // postNow. The two locks are held one after the other, not together.
    g_detached = true;
    journalLocked({{"slot", 2}, {"call", "transport_detach"}, {"client", client}});
  }
  std::lock_guard lock(g_postersMu);
  for (auto& p : posters()) p->clear();
}

// Answers a request with a scripted reply record. Returns 0, with no journal line and no reply,
// for null records, a client kind above 2 or a method above 1; otherwise the generated id, which
// the reply will carry.
std::uint64_t s_http(std::uint64_t client, const HttpRequestRecord* r, const SessionHeadersRecord* h) {
  if (!r || !h || r->client_kind > 2 || r->method > 1) return 0;
  const std::string name = str(r->name);
  json http = json::object();
  std::size_t nth = 0;  // how many requests of this name came before
  {
    std::lock_guard lock(g_mu);
    reloadScriptLocked();
    if (g_script.contains("http")) http = g_script["http"];
    // nth gets the count before the increment, so the first request of a name has 0. An attach
    // does not reset these counts.
    nth = g_httpCount[name]++;
  }
  // The lookup goes from the exact name to "*" and then to a built-in failure, so an unscripted
  // request still gets a reply and does not leave its caller waiting.
  json answer = http.contains(name) ? http[name] : http.value("*", json{{"failure_kind", 4}, {"failure", "no answer scripted"}, {"status", 0}});
  // A list answers the requests of that name in turn; its last entry answers the rest.
  if (answer.is_array()) answer = answer.empty() ? json::object() : answer[std::min(nth, answer.size() - 1)];
  json posts = json::array();
  json a = answer;
  // Kind and request are overwritten so that the answer is a reply to this very request. Other
  // posting keys, such as delay_ms, thread or never, keep their effect.
  a["kind"] = 0;
  a["request"] = "$id";
  posts.push_back(a);
  std::uint64_t id;
  {
    std::lock_guard lock(g_mu);
    id = g_nextId++;
    // The body as the service would read it (MessagePack), or null when it is none or unreadable.
    const std::string raw = str(r->body);
    json body = raw.empty() ? json(nullptr) : json::from_msgpack(raw, true, false);
    if (body.is_discarded()) body = nullptr;
    // Whether a token came is journaled, but not its text.
    journalLocked({{"slot", 3}, {"call", "http_request"}, {"name", name}, {"path", str(r->path)}, {"method", r->method},
                   {"kind", r->client_kind}, {"token_present", h->user_token.len != 0},
                   {"user_agent", str(h->user_agent)}, {"body", body}, {"returned", id}});
  }
  schedule(posts, id);
  return id;
}

// The texts of the inputs the core builds its labels and request headers from.
json inputLabels(const VpnInputsRecord& r) {
  return {{"auto", str(r.label_auto)}, {"direct", str(r.label_direct)}, {"fastest", str(r.label_fastest)},
          {"notAccelerated", str(r.label_not_accelerated)}};
}
json inputLocale(const VpnInputsRecord& r) {
  return {{"storeRegion", str(r.store_region)}, {"mccRegion", str(r.mcc_region)},
          {"localeCountry", str(r.locale_country)}, {"timezoneCountry", str(r.timezone_country)},
          {"appLocaleTag", str(r.app_locale_tag)}, {"deviceLocale", str(r.device_locale)}};
}

VpnInitRecord* s_vpn_init(std::uint64_t client, const VpnInitConfig* c) {
  if (!c) return nullptr;
  const json s = slotScript("vpn_init");
  json owned = json::array();
  for (std::uint64_t i = 0; c->owned_values && i < c->owned_count; ++i) owned.push_back(str(c->owned_values[i].key));
  // The hex is the record's own memory, so the texts in it show as addresses and lengths; their
  // contents are journaled separately.
  journal({{"slot", 13}, {"call", "vpn_init"}, {"client", client}, {"owned", owned},
           {"token_present", c->inputs.token.len != 0}, {"platform", str(c->inputs.platform)},
           {"label_auto", str(c->inputs.label_auto)}, {"labels", inputLabels(c->inputs)},
           {"locale", inputLocale(c->inputs)}, {"inputs_hex", hex(&c->inputs, sizeof c->inputs)}});
  // The call is already journaled at this point, and nothing has been allocated yet.
  if (s.value("fail", false)) return nullptr;
  Builder b;
  // The kind is 100 plus slot 13, and free slot 51 accepts it. The five parts are filled in place
  // inside this record, whereas a posted state part is a separate block behind a pointer.
  auto* r = b.make<VpnInitRecord>(113);
  const json snap = s.value("snapshot", json::object());
  fillView(b, r->view, snap.value("view", json::object()));
  fillPresence(r->presence, snap.value("connect", json::object()));
  fillCatalogue(b, r->catalogue, snap.value("catalog", json::object()));
  fillDetails(b, r->details, snap.value("auto", json::object()));
  fillRouting(r->routing, snap.value("routing", json::object()));
  b.commit(r);
  // Scheduled after commit with command id 0; records without a delay may arrive before the caller
  // has looked at the returned snapshot.
  schedule(s.value("posts", json::array()), 0);
  return r;
}

PrefSpecList* s_pref_specs() {
  const json s = slotScript("pref_specs");
  const json specs = s.value("specs", json::array());
  Builder b;
  // The kind is 100 plus slot 14, accepted by free slot 52. Without scripted specs the list keeps
  // a null pointer and count 0.
  auto* r = b.make<PrefSpecList>(114);
  if (!specs.empty()) {
    auto* items = static_cast<PrefSpec*>(b.raw(sizeof(PrefSpec) * specs.size()));
    for (std::size_t i = 0; i < specs.size(); ++i) {
      items[i].key = b.text(specs[i].value("key", std::string()));
      items[i].value_type = specs[i].value("type", 0u);
      items[i].role = specs[i].value("role", 0u);
    }
    r->entries = items;
    r->count = specs.size();
  }
  journal({{"slot", 14}, {"call", "pref_specs"}});
  return b.commit(r);
}

void s_update_inputs(const VpnInputsRecord* r) {
  if (!r) return;
  // "flags" covers four bytes starting at routing_override_available, so it depends on which
  // fields follow that one in the record.
  journal({{"slot", 15}, {"call", "update_inputs"}, {"token_present", r->token.len != 0},
           {"app_in_background", r->app_in_background}, {"flags", hex(&r->routing_override_available, 4)},
           {"labels", inputLabels(*r)}, {"locale", inputLocale(*r)}, {"is_pad", r->is_pad},
           {"hex", hex(r, sizeof *r)}});
}

void s_host_notify(std::uint64_t client, std::uint32_t kind, const std::uint8_t* text, std::uint64_t len) {
  journal({{"slot", 16}, {"call", "host_notify"}, {"kind", kind}, {"len", len}});
}

void s_host_reply(std::uint64_t client, std::uint64_t callId, const HostReplyRecord* r) {
  // A null record or a status above 2 is treated as status 2, so no reply is decoded and no
  // follow-up is scheduled.
  const std::uint32_t status = r && r->status <= 2 ? r->status : 2;
  json reply = nullptr;
  if (r && status == 0 && r->bytes && r->bytes_len) {
    auto env = mc::decode_envelope(std::span<const std::uint8_t>(r->bytes, r->bytes_len));
    // The journal shows {"ok": result} for a success envelope, {"error": code} for a failure and
    // "undecodable" for bytes that are no envelope.
    if (env) reply = env.value->success ? json{{"ok", mc::to_json(env.value->result)}} : json{{"error", env.value->error_code}};
    else reply = "undecodable";
  }
  json onReply;
  std::uint64_t commandId = 0;
  {
    std::lock_guard lock(g_mu);
    auto it = g_hostCalls.find(callId);
    const bool known = it != g_hostCalls.end();
    // Journaled before the check, so a reply to an unknown call still leaves a line, with "known"
    // false.
    journalLocked({{"slot", 17}, {"call", "host_reply"}, {"client", client}, {"call_id", callId}, {"status", status},
                   {"reply", reply}, {"known", known}});
    if (!known) return;
    onReply = it->second.first;
    commandId = it->second.second;
    // Removing the entry lets a host call be answered once; a second reply with the same id counts
    // as unknown.
    g_hostCalls.erase(it);
  }
  // The follow-up records run under the id of the command that caused the host call, so "$id" in
  // "on_reply" completes that command.
  if (status == 0) schedule(onReply, commandId);
}

BytesRecord* s_selected_node(std::uint32_t lane, const std::uint8_t* code, std::uint64_t codeLen, const std::uint8_t*,
                             std::uint64_t) {
  const json s = slotScript("selected_optimize_node");
  journal({{"slot", 20}, {"call", "selected_optimize_node"}, {"lane", lane}});
  // Null stands for no selected node, which is the answer unless the script names one, and also
  // for a lane above 3.
  if (!s.contains("node") || lane > 3) return nullptr;
  Builder b;
  // The kind is 100 plus slot 20; free slot 53 accepts it along with 162 from probe_stage.
  auto* r = b.make<BytesRecord>(120);
  r->bytes = b.text(s["node"].get<std::string>());
  return b.commit(r);
}

void s_sync_disconnected() { journal({{"slot", 21}, {"call", "sync_disconnected"}}); }
void s_set_connect_status(std::uint8_t running) { journal({{"slot", 22}, {"call", "set_connect_status"}, {"running", running}}); }
void s_reset_mode_state() { journal({{"slot", 23}, {"call", "reset_mode_state"}}); }

// Like the other command slots that check their arguments, it returns 0 for a null pointer or a
// value out of range before reaching command, so a refused call leaves no journal line and posts
// nothing.
std::uint64_t s_connect(std::uint64_t c, const ConnectArgs* a) {
  if (!a || a->source > 6 || a->kind > 1) return 0;
  return command("connect", 25, {{"source", a->source}, {"hex", hex(a, sizeof *a)}});
}
std::uint64_t s_disconnect(std::uint64_t c, const DisconnectArgs* a) {
  if (!a || a->source > 6 || a->reason > 7 || a->network_lock > 3 || a->further_mode > 3) return 0;
  return command("disconnect", 26, {{"source", a->source}, {"reason", a->reason}, {"hex", hex(a, sizeof *a)}});
}
std::uint64_t s_switch_mode(std::uint64_t c, const SwitchModeArgs* a) {
  // Modes 1 and 2 are accepted; 0 is refused as well as anything above 2.
  if (!a || a->source > 6 || (a->mode != 1 && a->mode != 2)) return 0;
  return command("switch_mode", 27, {{"mode", a->mode}, {"hex", hex(a, sizeof *a)}});
}
std::uint64_t s_select(std::uint64_t c, const SelectArgs* a) {
  if (!a || a->source > 6 || a->scope > 3) return 0;
  // The app, code and name are journaled as strings, so a script can branch on them with "by_app",
  // "by_code" or "by_name".
  return command("select", 28, {{"lane", a->scope}, {"app", str(a->app_name)}, {"code", str(a->region_code)},
                                {"name", str(a->region_name)}, {"hex", hex(a, sizeof *a)}});
}
std::uint64_t s_preload(std::uint64_t c) { return command("preload_info", 29, json::object()); }
std::uint64_t s_remove_app(std::uint64_t c, const std::uint8_t* app, std::uint64_t len, std::uint8_t block) {
  // A null pointer is read with length 0 and gives an empty name, whatever length was passed.
  return command("remove_app", 31, {{"app", std::string(reinterpret_cast<const char*>(app), app ? len : 0)}, {"block", block}});
}
std::uint64_t s_unblock_app(std::uint64_t c, const std::uint8_t* app, std::uint64_t len) {
  return command("unblock_app", 32, {{"app", std::string(reinterpret_cast<const char*>(app), app ? len : 0)}});
}
std::uint64_t s_clear_apps(std::uint64_t c, std::uint8_t all) { return command("clear_apps", 33, {{"block_all", all}}); }
std::uint64_t s_add_app(std::uint64_t c, const std::uint8_t* app, std::uint64_t len) {
  return command("add_app", 34, {{"app", std::string(reinterpret_cast<const char*>(app), app ? len : 0)}});
}
json names(const TavoText* n, std::uint64_t count) {
  json a = json::array();
  for (std::uint64_t i = 0; n && i < count; ++i) a.push_back(str(n[i]));
  return a;
}
std::uint64_t s_batch_auto(std::uint64_t c, const TavoText* n, std::uint64_t count) {
  // A null pointer and an empty list both give an empty "apps", so "null" and "count" record which
  // of them was passed.
  return command("batch_auto_apps", 35, {{"apps", names(n, count)}, {"null", n == nullptr}, {"count", count}});
}
std::uint64_t s_batch_delete(std::uint64_t c, const TavoText* n, std::uint64_t count) {
  return command("batch_delete_apps", 36, {{"apps", names(n, count)}, {"null", n == nullptr}, {"count", count}});
}
std::uint64_t s_app_prefs(std::uint64_t c, const AppPrefsArgs* a) {
  // At least one of the two settings has to be present; a call that changes neither is refused.
  if (!a || (!a->stopped_present && !a->discovery_present)) return 0;
  return command("set_app_prefs", 37, {{"hex", hex(a, sizeof *a)}});
}
std::uint64_t s_block_list(std::uint64_t c) { return command("block_list", 38, json::object()); }
std::uint64_t s_favorite(std::uint64_t c, std::uint32_t lane, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                         std::uint64_t, std::uint8_t fav) {
  if (lane > 3) return 0;
  return command("favorite_region", 39, {{"lane", lane}, {"favorite", fav}});
}
std::uint64_t s_clear_skeins(std::uint64_t c) { return command("clear_skeins_local", 40, json::object()); }
std::string bytesText(const std::uint8_t* p, std::uint64_t n) {
  return p && n ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}
std::uint64_t s_select_node(std::uint64_t c, std::uint32_t lane, const std::uint8_t* code, std::uint64_t codeLen,
                            const std::uint8_t* node, std::uint64_t nodeLen, const std::uint8_t* app, std::uint64_t appLen) {
  // Lanes 0 to 3 are valid. The texts may be null, in which case bytesText journals them as empty.
  if (lane > 3) return 0;
  return command("select_optimize_node", 41,
                 {{"lane", lane}, {"code", bytesText(code, codeLen)}, {"node", bytesText(node, nodeLen)},
                  {"app", bytesText(app, appLen)}});
}
std::uint64_t s_clear_node(std::uint64_t c, std::uint32_t lane, const std::uint8_t* code, std::uint64_t codeLen,
                           const std::uint8_t* app, std::uint64_t appLen) {
  if (lane > 3) return 0;
  return command("clear_optimize_node", 42,
                 {{"lane", lane}, {"code", bytesText(code, codeLen)}, {"app", bytesText(app, appLen)}});
}
std::uint64_t s_auto_optimize(std::uint64_t c, std::uint8_t on) { return command("set_auto_optimize", 43, {{"on", on}}); }
std::uint64_t s_refresh(std::uint64_t c, std::uint32_t kind, std::uint8_t flag) {
  if (kind > 8) return 0;
  return command("refresh", 45, {{"kind", kind}, {"flag", flag}});
}
std::uint64_t s_routing(std::uint64_t c, const RoutingFeaturesArg* a) {
  if (!a || a->tag > 2) return 0;
  return command("routing_apply_server", 46, {{"hex", hex(a, sizeof *a)}});
}
std::uint64_t s_clear_history(std::uint64_t c) { return command("clear_connection_history", 48, json::object()); }
std::uint64_t s_reset(std::uint64_t c) { return command("reset_to_defaults", 49, json::object()); }
std::uint64_t s_sync_rules(std::uint64_t c) { return command("sync_changed_vpn_rules", 50, json::object()); }

std::uint64_t s_select_endpoint(std::uint64_t c, std::int32_t force, const SessionHeadersRecord* h) {
  if (!h) return 0;
  // The headers must be there, but their contents are neither checked nor journaled.
  return command("select_endpoint", 10, {{"force", force}});
}
std::uint64_t s_probe_start(std::uint64_t c, const ProbeRequestRecord* r) {
  // Needs an endpoint text and a kind of at most 2. The endpoint is journaled as "target", so
  // "by_target" can script a different outcome for each probed address.
  if (!r || r->kind > 2 || !r->endpoint.len) return 0;
  return command("probe_start", 60, {{"kind", r->kind}, {"target", str(r->endpoint)}, {"token", str(r->token)},
                                     {"user_id", hex(r->user_id.ptr, r->user_id.len)}, {"domain", str(r->domain)},
                                     {"public_key", str(r->public_key)}, {"short_id", r->short_id}});
}
std::uint64_t s_switch_endpoint(std::uint64_t c, const SwitchEndpointRecord* e, const SessionHeadersRecord* h) {
  if (!e || !h) return 0;
  return command("switch_endpoint", 11, {{"type", e->type}, {"url", str(e->base_url)}, {"ip", str(e->ip)},
                                         {"port", e->port}, {"domain", str(e->domain)}});
}
EndpointListRecord* s_parse_endpoints(std::int32_t format, const std::uint8_t* bytes, std::uint64_t len) {
  const json s = slotScript("parse_endpoints");
  journal({{"slot", 12}, {"call", "parse_endpoints"}, {"format", format}, {"hex", hex(bytes, bytes ? len : 0)}});
  if (s.value("null", false)) return nullptr;
  Builder b;
  // Returned directly and not posted, but with the kind of a posted endpoint list, so free slots 5
  // and 7 take it.
  auto* r = b.make<EndpointListRecord>(3);
  r->success = s.value("ok", true);
  fillEndpoints(b, r->entries, s.value("endpoints", json::array()));
  return b.commit(r);
}
BytesRecord* s_probe_stage(std::uint64_t id) {
  const json s = slotScript("probe_stage");
  journal({{"slot", 62}, {"call", "probe_stage"}, {"probe", id}});
  // Null means there is no stage to report, which is the answer until the script supplies a
  // "text".
  if (!s.contains("text")) return nullptr;
  Builder b;
  auto* r = b.make<BytesRecord>(162);
  r->bytes = b.text(s["text"].get<std::string>());
  return b.commit(r);
}
// Journals the cancellation and nothing more; a probe reply already scheduled is still delivered.
void s_probe_cancel(std::uint64_t id) { journal({{"slot", 61}, {"call", "probe_cancel"}, {"probe", id}}); }
void s_clear_pool(std::uint32_t pool) { journal({{"slot", 9}, {"call", "clear_connection_pool"}, {"pool", pool}}); }

// Gives each free entry a function of its own, since the table's pointers carry no slot number.
// FREE_SLOT(f5, 5, 1, 3) calls freeSlot with slot 5 and kinds 1 and 3. A kind may belong to two
// slots: 1 and 3 to 5 and 7, 8 and 11 to 57 and 63, 6 and 12 to 55 and 64.
#define FREE_SLOT(fn, slot, ...) \
  void fn(void* r) { freeSlot(slot, {__VA_ARGS__}, r); }
FREE_SLOT(f4, 4, 0)
FREE_SLOT(f5, 5, 1, 3)
FREE_SLOT(f6, 6, 2)
FREE_SLOT(f7, 7, 1, 3)
FREE_SLOT(f8, 8, 4)
FREE_SLOT(f51, 51, 113)
FREE_SLOT(f52, 52, 114)
FREE_SLOT(f53, 53, 120, 162)
FREE_SLOT(f54, 54, 5)
FREE_SLOT(f55, 55, 6, 12)
FREE_SLOT(f56, 56, 7)
FREE_SLOT(f57, 57, 8, 11)
FREE_SLOT(f58, 58, 9)
FREE_SLOT(f59, 59, 10)
FREE_SLOT(f63, 63, 8, 11)
FREE_SLOT(f64, 64, 6, 12)

TavoOpTable makeTable() {
  // Value initialization leaves entries that are not assigned below null, so a new field in the
  // table needs a line here before it can be called.
  TavoOpTable t{};
  t.tavo_attach = &s_attach;
  t.transport_init = &s_init;
  t.transport_detach = &s_detach;
  t.http_request = &s_http;
  // The field names count record kinds while the f numbers are slot numbers, as they appear in the
  // journal: freeing a kind 0 record is logged as slot 4.
  t.free_kind0 = &f4;
  t.free_kind1 = &f5;
  t.free_kind2 = &f6;
  t.free_kind3 = &f7;
  t.free_kind4 = &f8;
  t.clear_connection_pool = &s_clear_pool;
  t.select_endpoint = &s_select_endpoint;
  t.switch_endpoint = &s_switch_endpoint;
  t.parse_endpoints = &s_parse_endpoints;
  t.probe_stage = &s_probe_stage;
  t.vpn_init = &s_vpn_init;
  t.pref_specs = &s_pref_specs;
  t.update_inputs = &s_update_inputs;
  t.host_notify = &s_host_notify;
  t.host_reply = &s_host_reply;
  t.selected_optimize_node = &s_selected_node;
  t.sync_disconnected = &s_sync_disconnected;
  t.set_connect_status = &s_set_connect_status;
  t.reset_mode_state = &s_reset_mode_state;
  t.connect = &s_connect;
  t.disconnect = &s_disconnect;
  t.switch_mode = &s_switch_mode;
  t.select = &s_select;
  t.preload_info = &s_preload;
  t.remove_app = &s_remove_app;
  t.unblock_app = &s_unblock_app;
  t.clear_apps = &s_clear_apps;
  t.add_app = &s_add_app;
  t.batch_auto_apps = &s_batch_auto;
  t.batch_delete_apps = &s_batch_delete;
  t.set_app_prefs = &s_app_prefs;
  t.block_list = &s_block_list;
  t.favorite_region = &s_favorite;
  t.clear_skeins_local = &s_clear_skeins;
  t.select_optimize_node = &s_select_node;
  t.clear_optimize_node = &s_clear_node;
  t.set_auto_optimize = &s_auto_optimize;
  t.refresh = &s_refresh;
  t.routing_apply_server = &s_routing;
  t.clear_connection_history = &s_clear_history;
  t.reset_to_defaults = &s_reset;
  t.sync_changed_vpn_rules = &s_sync_rules;
  t.free_init_record = &f51;
  t.free_pref_spec_list = &f52;
  t.free_bytes_record = &f53;
  t.free_kind5 = &f54;
  t.free_kind6 = &f55;
  t.free_kind7 = &f56;
  t.free_kind8 = &f57;
  t.free_kind9 = &f58;
  t.free_kind10 = &f59;
  t.probe_start = &s_probe_start;
  t.probe_cancel = &s_probe_cancel;
  t.free_kind11 = &f63;
  t.free_kind12 = &f64;
  return t;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const TavoOpTable* zq(void) {
  // Built on the first call, which C++ makes thread-safe for a local static. Every later call
  // returns the same pointer.
  static const TavoOpTable table = makeTable();
  return &table;
}
