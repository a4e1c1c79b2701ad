/*
 * Copies the core's C records into C++ values and carries commands, host calls, state parts and
 * stored settings between the core and the application. The transport hands each VPN record to
 * dispatchVpnRecord, which decodes and frees it by kind and then acts on the copy. A command's
 * callback waits in pending_ under the id the core returned until the matching result arrives.
 * Single preference writes and preference lists share one serial queue, so they are applied in the
 * order they were dispatched. Callbacks that may run late hold a weak copy of alive_ to notice
 * that the client is gone.
 */
#include "ui/bridges/vpn.hpp"

#include <cstring>

#include "ui/shell/logger.hpp"

namespace tavo::ui::bridges {

namespace {
TextMap readTextMap(const TavoList& l) {
  TextMap m;
  const auto* pairs = listItems<StringPairRecord>(l);
  // A null item pointer makes the list read as empty whatever its count says; the other list loops
  // here use the same test.
  for (std::uint64_t i = 0; pairs && i < l.count; ++i)
    m[readNativeString(pairs[i].name)] = readNativeString(pairs[i].value);  // later keys win
  return m;
}
// This reader and the next need four readable bytes at b; any non-zero byte counts as true.
FlagQuad quad(const std::uint8_t* b) { return {b[0] != 0, b[1] != 0, b[2] != 0, b[3] != 0}; }
RoutingFeatures features(const std::uint8_t* b) { return {b[0] != 0, b[1] != 0, b[2] != 0, b[3] != 0}; }
// Codes above 2 read as absent, and so does a negative wire value, which is a large number once
// unsigned.
Tristate tristate(std::uint32_t code) { return code <= 2 ? static_cast<Tristate>(code) : Tristate::absent; }

VpnRegion readRegion(const RegionRecord& r) {
  VpnRegion g;
  g.code = readNativeString(r.code);
  g.name = readNativeString(r.name);
  g.transName = readNativeString(r.trans_name);
  g.usable = r.usable != 0;
  g.selectable = r.selectable != 0;
  g.isSelect = r.is_select != 0;
  g.isFavorite = r.is_favorite != 0;
  const auto* groups = listItems<NodeGroupRecord>(r.node_groups);
  for (std::uint64_t i = 0; groups && i < r.node_groups.count; ++i) {
    VpnIngress in;
    in.name = readNativeString(groups[i].name);
    const auto* nodes = listItems<NodeRecord>(groups[i].nodes);
    for (std::uint64_t k = 0; nodes && k < groups[i].nodes.count; ++k) {
      const auto& n = nodes[k];
      VpnNode node;
      node.type = readNativeString(n.type);
      node.addr = readNativeString(n.addr);
      // Fields with a present flag are copied only when it is set; otherwise the node keeps its
      // default for them.
      if (n.domains_present) node.domains = readTextList(n.domains);
      if (n.short_ids_present) {
        std::vector<std::uint64_t> ids;
        const auto* v = listItems<std::uint64_t>(n.short_ids);
        for (std::uint64_t j = 0; v && j < n.short_ids.count; ++j) ids.push_back(v[j]);
        node.shortIds = std::move(ids);
      }
      if (n.pub_key_present) node.publicKey = readNativeString(n.pub_key);
      in.nodes.push_back(std::move(node));
    }
    g.ingress.push_back(std::move(in));
  }
  g.laneFlags = {r.selectable_now != 0, r.locked != 0};
  if (r.distance_rank_present) g.distanceRank = r.distance_rank;
  return g;
}

// With flags given, each region's lane flags are also filed under its code. If two regions share a
// code, the list keeps both but the map holds the flags of the later one.
std::vector<VpnRegion> readRegions(const TavoList& l, LaneFlagMap* flags) {
  std::vector<VpnRegion> out;
  const auto* items = listItems<RegionRecord>(l);
  for (std::uint64_t i = 0; items && i < l.count; ++i) {
    out.push_back(readRegion(items[i]));
    if (flags) (*flags)[out.back().code] = out.back().laneFlags;
  }
  return out;
}

const char* const kNotInitialized = "not initialized";
}  // namespace

// Codes 0 to 5 are cast as they are; anything else, such as 6 or -1, becomes failed.
VpnOutcome outcomeFromWire(std::int64_t code) {
  return code >= 0 && code <= 5 ? static_cast<VpnOutcome>(code) : VpnOutcome::failed;
}
VpnConnectPhase phaseFromWire(std::int64_t code) {
  return code >= 1 && code <= 4 ? static_cast<VpnConnectPhase>(code) : VpnConnectPhase::none;
}

// The answer for a command that never reached the core or that the core refused. Its request id is
// 0, under which sendVpnCommand never files a callback.
VpnCommandResult notInitializedResult() {
  VpnCommandResult r;
  r.requestId = 0;
  r.outcome = VpnOutcome::failed;
  r.detail = kNotInitialized;
  r.phase = VpnConnectPhase::vpnInfo;
  r.wirePhase = 1;
  return r;
}

VpnCommandResult readCommandResult(const CommandResultRecord& x) {
  VpnCommandResult r;
  r.requestId = x.request_id;
  // The cast to a signed 32-bit value comes before the widening, so 0xFFFFFFFF is seen as -1 and
  // not as 4294967295.
  r.outcome = outcomeFromWire(static_cast<std::int32_t>(x.outcome));
  r.detail = readNativeString(x.text1);
  r.message = readNativeString(x.text2);
  r.messageKey = readNativeString(x.text3);
  r.code = x.code;
  r.handled = x.flag != 0;
  const auto* items = listItems<CommandValueRecord>(x.values);
  for (std::uint64_t i = 0; items && i < x.values.count; ++i)
    r.items.push_back({readNativeString(items[i].name), static_cast<std::int64_t>(items[i].value)});
  r.reserved = x.code2;
  r.phase = phaseFromWire(static_cast<std::int32_t>(x.stage));
  // The raw codes are kept beside the mapped ones, because the mapping folds every unknown code
  // into one value.
  r.wireOutcome = static_cast<std::int32_t>(x.outcome);
  r.wirePhase = static_cast<std::int32_t>(x.stage);
  // The outcome range here is one wider than in outcomeFromWire: 6 is read as failed without a
  // warning, while 7 is read as failed and logged.
  if (r.wireOutcome < 0 || r.wireOutcome > 6 || r.wirePhase < 0 || r.wirePhase > 4)
    logWarn("[TavoVpn] command " + std::to_string(r.requestId) + " ended with outcome " +
            std::to_string(r.wireOutcome) + " at phase " + std::to_string(r.wirePhase) + ", read as " +
            toText(r.outcome) + " at " + toText(r.phase));
  return r;
}

VpnViewPart readViewPart(const ViewPartRecord& r) {
  VpnViewPart v;
  v.mode = vpnModeFromWire(static_cast<std::int32_t>(r.effective_mode));
  v.globalCode = readNativeString(r.global_code);
  v.globalName = readNativeString(r.global_name);
  v.localCode = readNativeString(r.local_code);
  v.localName = readNativeString(r.local_name);
  v.foreignCode = readNativeString(r.foreign_code);
  v.foreignName = readNativeString(r.foreign_name);
  v.appCodes = readTextMap(r.app_select_codes);
  v.appNames = readTextMap(r.app_select_names);
  v.globalUsable = r.global_usable != 0;
  v.localUsable = r.local_usable != 0;
  v.acrossUsable = r.across_usable != 0;
  v.appLimit = r.app_limit;
  v.recentGlobal = readTextList(r.recent_global);
  v.recentForeign = readTextList(r.recent_foreign);
  v.autoOptimizeNode = r.auto_optimize_node != 0;
  if (r.paused_until_present) v.autoOptimizePausedUntil = r.paused_until;
  v.globalAutoCode = readNativeString(r.display1);
  v.localAutoCode = readNativeString(r.display2);
  v.foreignAutoCode = readNativeString(r.display3);
  v.appAutoCodes = readTextMap(r.text_pairs);
  // A learn mode outside 0 to 2 falls back to active.
  const auto learn = static_cast<std::int32_t>(r.effective_learn_mode);
  v.appLearnMode = learn >= 0 && learn <= 2 ? static_cast<AppLearnMode>(learn) : AppLearnMode::active;
  // Bytes 268-271: discovery, auto apply, usable, partially usable; 272-275 kept as they are.
  const auto* b = reinterpret_cast<const std::uint8_t*>(&r) + 268;
  // These flags are read by fixed offset and not by field name, so the offset has to follow any
  // change in the layout of ViewPartRecord.
  v.appDiscovery = b[0] != 0;
  v.appAutoApply = b[1] != 0;
  v.appUsable = b[2] != 0;
  v.appPartialUsable = b[3] != 0;
  v.furtherFlags = quad(b + 4);
  v.globalLaneFlags = quad(r.view_word1);
  v.foreignLaneFlags = quad(r.view_word2);
  v.globalShortcutCodes = readTextList(r.quick_global);
  v.foreignShortcutCodes = readTextList(r.quick_foreign);
  v.viewCounter = static_cast<std::int64_t>(r.value64);
  return v;
}

VpnConnectPart readConnectPart(const PresencePartRecord& r) {
  VpnConnectPart c;
  const auto s = static_cast<std::int32_t>(r.connect_status);
  // Any status other than 1 and 2, negative ones included, counts as disconnected.
  c.status = s == 1 ? ConnectStatus::connecting : s == 2 ? ConnectStatus::connected : ConnectStatus::disconnected;
  if (r.connected_since_present) c.connectedAt = r.connected_since;
  c.connectFlag1 = r.status_flags[0] != 0;
  c.connectFlag2 = r.status_flags[1] != 0;
  c.tunnelFlag = r.status_flags[2] != 0;
  c.topTipCounter = static_cast<std::int64_t>(r.status_revision);
  return c;
}

// Beside each region list this fills a map of lane flags by region code, and for the applications
// one such map per name, so that flags can be looked up without walking the lists.
VpnCatalogPart readCatalogPart(const CataloguePartRecord& r) {
  VpnCatalogPart c;
  c.globalRegions = readRegions(r.global_regions, &c.globalLaneFlags);
  c.localRegions = readRegions(r.local_regions, &c.localLaneFlags);
  c.foreignRegions = readRegions(r.foreign_regions, &c.foreignLaneFlags);
  const auto* apps = listItems<AppRecord>(r.apps);
  for (std::uint64_t i = 0; apps && i < r.apps.count; ++i) {
    const auto& a = apps[i];
    VpnApp app;
    app.name = readNativeString(a.text1);
    app.display = readNativeString(a.text2);
    app.flag32 = a.flag1 != 0;
    if (a.text3_present) app.text33 = readNativeString(a.text3);
    app.flag56 = a.flag2 != 0;
    app.flag57 = a.flag3 != 0;
    LaneFlagMap regionFlags;
    app.regions = readRegions(a.regions, &regionFlags);
    app.list80 = readTextList(a.text_list1);
    if (a.text4_present) app.text96 = readNativeString(a.text4);
    app.list120 = readTextList(a.text_list2);
    if (a.value1_present) app.value136 = a.value1;
    if (a.value2_present) app.value152 = a.value2;
    if (a.text5_present) app.text168 = readNativeString(a.text5);
    app.flags = quad(a.derived);
    // Both maps are keyed by app.name and so must be filled before app is moved into c.apps.
    // Applications with the same name share one entry, which the later one overwrites.
    c.appFlags[app.name] = app.flags;
    c.appRegionFlags[app.name] = std::move(regionFlags);
    c.apps.push_back(std::move(app));
  }
  const auto* idx = listItems<std::uint32_t>(r.display_order);
  // The indexes point into c.apps, which is complete by now and in record order. With three
  // applications and the order 2, 5, 0, the 5 is dropped and 2, 0 remain.
  for (std::uint64_t i = 0; idx && i < r.display_order.count; ++i)
    if (idx[i] < c.apps.size()) c.quickAppIndexes.push_back(idx[i]);
  return c;
}

AutoNodeDisplay readAutoNodePart(const DetailsPartRecord& r) {
  AutoNodeDisplay d;
  d.globalAuto = readOptionalString(r.text1);
  d.localAuto = readOptionalString(r.text2);
  d.foreignAuto = readOptionalString(r.text3);
  d.appAuto = readTextMap(r.pairs);
  return d;
}

// The record's server side becomes service and its local side becomes user, each with its own
// tristate.
RoutingFeaturesPart readRoutingPart(const RoutingPartRecord& r) {
  RoutingFeaturesPart p;
  p.effective = features(r.effective);
  p.service = {tristate(r.server_state), features(r.server)};
  p.user = {tristate(r.local_state), features(r.local)};
  return p;
}

// Uses the same part readers as the single state parts in dispatchVpnRecord, so a part is read
// alike whether it comes alone or in a full snapshot.
VpnSnapshot readSnapshotRecord(const VpnInitRecord& r) {
  VpnSnapshot s;
  s.view = readViewPart(r.view);
  s.connect = readConnectPart(r.presence);
  s.catalog = readCatalogPart(r.catalogue);
  s.autoNode = readAutoNodePart(r.details);
  s.routing = readRoutingPart(r.routing);
  return s;
}

VpnPrefUpdate readPrefRecord(const PrefValueRecord& r) {
  VpnPrefUpdate u;
  u.key = readNativeString(r.key);
  // The type is a signed 32-bit value at offset 16.
  std::int32_t type = 0;
  // Copying the four bytes avoids reading an int32 through a byte pointer, which would raise
  // alignment and aliasing problems.
  std::memcpy(&type, reinterpret_cast<const std::uint8_t*>(&r) + 16, sizeof type);
  switch (type) {
    case 1: u.type = VpnPrefType::boolValue; u.value = PrefValue(r.bool_value != 0); break;
    case 2: u.type = VpnPrefType::intValue; u.value = PrefValue(static_cast<std::int64_t>(r.int_value)); break;
    case 3: u.type = VpnPrefType::stringValue; u.value = PrefValue(readNativeString(r.text_value)); break;
    case 4: u.type = VpnPrefType::stringList; u.value = PrefValue(readTextList(r.list_value)); break;
    // Every type outside 1 to 4 ends here without a value, and applyPrefWriteBack then removes the
    // key.
    default: u.type = VpnPrefType::remove; break;
  }
  return u;
}

// Answers what the store answers, or false without touching the store when the value is missing or
// is not of the announced type. A removal returns before that check because it carries no value.
bool applyPrefWriteBack(KeyValueStore& kv, const VpnPrefUpdate& u) {
  const PrefValue* v = u.value ? &*u.value : nullptr;
  bool matches = false;
  switch (u.type) {
    case VpnPrefType::remove: return kv.remove(u.key);
    case VpnPrefType::boolValue: matches = v && std::holds_alternative<bool>(*v); break;
    case VpnPrefType::intValue: matches = v && std::holds_alternative<std::int64_t>(*v); break;
    case VpnPrefType::stringValue: matches = v && std::holds_alternative<std::string>(*v); break;
    case VpnPrefType::stringList: matches = v && std::holds_alternative<StringList>(*v); break;
  }
  if (!matches) {
    logError("[TavoVpn] PREF " + u.key + ": value does not match " + toText(u.type));
    return false;
  }
  // matches can only be true when v is non-null, so the dereference holds.
  return kv.write(u.key, *v);
}

// The codes are written out because they have a gap: 4 is not produced and system is 5. The return
// after the switch gives a value outside the enum the code of system.
std::uint32_t sourceCode(VpnCommandSource s) {
  switch (s) {
    case VpnCommandSource::homeA: return 0;
    case VpnCommandSource::homeB: return 1;
    case VpnCommandSource::tv: return 2;
    case VpnCommandSource::tray: return 3;
    case VpnCommandSource::system: return 5;
  }
  return 5;
}

// Codes 5 and 6 are not produced; a value outside the enum is sent as 0, the code of user.
std::uint32_t stopReasonCode(VpnStopReason r) {
  switch (r) {
    case VpnStopReason::user: return 0;
    case VpnStopReason::tv: return 1;
    case VpnStopReason::tray: return 2;
    case VpnStopReason::logout: return 3;
    case VpnStopReason::deleteAccount: return 4;
    case VpnStopReason::appExit: return 7;
  }
  return 0;
}

// The handler captures this, and the destructor clears it through transport_, so the transport
// must outlive this object.
TavoVpn::TavoVpn(TavoTransport& transport) : transport_(transport) {
  transport_.setVpnHandler([this](std::int64_t kind, void* record) { return dispatchVpnRecord(kind, record); });
}

// Late callbacks test whether their weak copy of alive_ has expired, which takes the release of
// the shared pointer itself and not just a change of its value. Commands still in pending_ are
// dropped without a call to their callbacks.
TavoVpn::~TavoVpn() {
  *alive_ = false;
  transport_.setVpnHandler(nullptr);
}

// A client id of 0 means there is no VPN client yet, so commands fail even though the transport
// may already have its bindings.
const TavoBindings* TavoVpn::usableBindings() const { return clientId_ ? transport_.bindings() : nullptr; }

// Runs op at once and files done under the id it returns. Without a usable client, or when the
// core answers id 0, done is called with notInitializedResult before this method returns, so
// callers must be ready for an immediate answer.
void TavoVpn::sendVpnCommand(const Operation& op, Done done) {
  if (const TavoBindings* b = usableBindings()) {
    std::uint64_t id = 0;
    {
      // The inner block ends the arena as soon as op has returned, so the argument records built
      // in it must not be needed after the call.
      CallArena arena;
      id = op(*b, clientId_, arena);
    }
    if (id) {
      // The callback is filed only after op returns. A result dispatched earlier would find no
      // entry and be dropped, so op itself must not lead to a dispatch.
      pending_[id] = std::move(done);
      return;
    }
    logError("[TavoVpn] command rejected by core");
  }
  if (done) done(notInitializedResult());
}

void TavoVpn::refreshVpn(VpnRefresh kind, bool flag, Done done) {
  const auto code = static_cast<std::uint32_t>(position(kind));
  sendVpnCommand([code, flag](const TavoBindings& b, std::uint64_t client, CallArena&) {
    return b->refresh(client, code, flag ? 1 : 0);
  }, std::move(done));
}

// Answers true for every kind it takes on, also when decoding gave nothing or nobody is there to
// receive the value. On false the record has not been touched, and freeing it stays with the
// caller. The range test relies on the six kinds being consecutive.
bool TavoVpn::dispatchVpnRecord(std::int64_t kind, void* record) {
  const TavoBindings* b = transport_.bindings();
  if (kind < TAVO_KIND_COMMAND_RESULT || kind > TAVO_KIND_PREF_LIST || !b) return false;
  const auto& t = b->table();
  switch (kind) {
    case TAVO_KIND_COMMAND_RESULT: {
      auto r = decodeAndFree(record, t.free_kind5,
                             [](void* p) { return readCommandResult(*static_cast<const CommandResultRecord*>(p)); });
      if (!r) return true;
      auto it = pending_.find(r->requestId);
      if (it == pending_.end()) return true;
      auto done = std::move(it->second);
      // The entry leaves the map before done runs, so done may send further commands, and a second
      // result with the same id finds nothing to call.
      pending_.erase(it);
      if (done) done(std::move(*r));
      return true;
    }
    case TAVO_KIND_HOST_CALL: {
      std::optional<std::pair<std::uint64_t, Bytes>> call;
      // The decoder sets this before it copies the bytes. If the copy throws, call is still empty,
      // but the core can be answered under the right id.
      std::uint64_t id = 0;
      try {
        call = decodeAndFree(record, t.free_kind6, [&id](void* p) {
          const auto* h = static_cast<const HostCallRecord*>(p);
          id = h->call_id;
          return std::make_pair(h->call_id, readNativeBytes(h->call));
        });
      } catch (const std::exception& e) {
        logError("[TavoVpn] host call copy failed, replying UNAVAILABLE: ", e.what());
        replyHostCall(id, HostReply{});
        return true;
      }
      if (call) handleHostCall(call->first, std::move(call->second));
      return true;
    }
    case TAVO_KIND_STATE_PART: {
      auto part = decodeAndFree(record, t.free_kind7, [](void* p) -> std::optional<VpnStatePart> {
        const auto* s = static_cast<const StatePartRecord*>(p);
        switch (s->tag) {
          case 0: if (s->view) return VpnStatePart(readViewPart(*s->view)); break;
          case 1: if (s->presence) return VpnStatePart(readConnectPart(*s->presence)); break;
          case 2: if (s->catalogue) return VpnStatePart(readCatalogPart(*s->catalogue)); break;
          case 3: if (s->details) return VpnStatePart(readAutoNodePart(*s->details)); break;
          case 4: if (s->routing) return VpnStatePart(readRoutingPart(*s->routing)); break;
          default:
            logError("[TavoVpn] unknown state part: " + std::to_string(s->tag));
            return std::nullopt;
        }
        // Only a known tag with a null pointer gets here, by the break of its case; an unknown tag
        // has already returned an empty part.
        throw RecordDecodeError("state part " + std::to_string(s->tag) + " without its pointer");
      });
      // There are two levels to test: the outer optional is empty when decoding failed, the inner
      // one when the tag was unknown.
      if (part && *part && snapshotSink_) snapshotSink_(**part);
      return true;
    }
    case TAVO_KIND_PREF_WRITE_BACK: {
      auto u = decodeAndFree(record, t.free_kind8,
                             [](void* p) { return readPrefRecord(static_cast<const PrefWriteBackRecord*>(p)->value); });
      if (u)
        enqueueSerial([this, upd = *u](std::function<void()> next) {
          writePrefFromCore(upd);
          next();
        });
      return true;
    }
    case TAVO_KIND_UI_EVENT: {
      auto ev = decodeAndFree(record, t.free_kind9, [](void* p) {
        const auto* e = static_cast<const UiEventRecord*>(p);
        VpnUiEvent v;
        const auto k = static_cast<std::int32_t>(e->kind);
        // Kinds other than 3 and 4 are all reported as connectionFailed.
        v.kind = k == 3 ? VpnUiEventKind::selectNodeFailed : k == 4 ? VpnUiEventKind::topTipOn
                                                                   : VpnUiEventKind::connectionFailed;
        v.flag = e->flag != 0;
        v.message = readNativeString(e->text1);
        v.messageKey = readNativeString(e->text2);
        return v;
      });
      if (!ev) return true;
      if (!uiEventHandler_) {
        logWarn("[TavoVpn] UI event dropped (no receiver): " + toText(ev->kind));
        return true;
      }
      uiEventHandler_(*ev);
      return true;
    }
    case TAVO_KIND_PREF_LIST: {
      auto list = decodeAndFree(record, t.free_kind10, [](void* p) {
        const auto* l = static_cast<const PrefListRecord*>(p);
        std::vector<VpnPrefUpdate> out;
        const auto* items = listItems<PrefValueRecord>(l->values);
        for (std::uint64_t i = 0; items && i < l->values.count; ++i) out.push_back(readPrefRecord(items[i]));
        return out;
      });
      if (list)
        enqueueSerial([this, updates = std::move(*list)](std::function<void()> next) mutable {
          // The receiver is looked up when the job runs, not when the record arrives, so one
          // installed while the job waits still gets the list.
          if (!prefListHandler_) {
            logError("[TavoVpn] ACCOUNT_RESET dropped (no receiver)");
            next();
            return;
          }
          try {
            // The handler has to call next when its work is done, even if that is later; until
            // then every job behind it waits. If it calls next and then throws, the second call
            // from the catch does nothing, because runSerial lets next work only once.
            prefListHandler_(std::move(updates), next);
          } catch (const std::exception& e) {
            logError("[TavoVpn] account reset failed: ", e.what());
            next();
          }
        });
      return true;
    }
  }
  return false;
}

void TavoVpn::handleHostCall(std::uint64_t callId, Bytes bytes) {
  if (!hostExecutor_) {
    logError("[TavoVpn] host call " + std::to_string(callId) + " without executor");
    replyHostCall(callId, HostReply{});
    return;
  }
  // Exactly one answer per call id, also when the executor answers twice or throws.
  auto answered = std::make_shared<bool>(false);
  std::weak_ptr<bool> alive = alive_;
  try {
    // The executor may keep this callback and answer after handleHostCall has returned. That is
    // why answered is shared, and why alive is tested before this is used.
    hostExecutor_(std::move(bytes), [this, callId, answered, alive](HostReply r) {
      if (*answered || alive.expired()) return;
      *answered = true;
      replyHostCall(callId, r);
    });
  } catch (const std::exception& e) {
    logError("[TavoVpn] host call " + std::to_string(callId) + " failed: ", e.what());
    // An executor that answered and then threw must not cause a second reply.
    if (!*answered) {
      *answered = true;
      replyHostCall(callId, HostReply{});
    }
  }
}

void TavoVpn::replyHostCall(std::uint64_t callId, const HostReply& reply) {
  const TavoBindings* b = transport_.bindings();
  if (!b) return;
  CallArena arena;
  auto* r = arena.make<HostReplyRecord>();
  r->status = static_cast<std::uint32_t>(position(reply.status));
  // Bytes are passed on only with status ok; with any other status they are left out.
  if (reply.status == VpnHostStatus::ok) {
    const TavoText t = writeNativeBytes(arena, reply.bytes.data(), reply.bytes.size());
    r->bytes = t.ptr;
    r->bytes_len = t.len;
  }
  // Answered as the client the core posted the call to: the transport's, also before vpn_init.
  (*b)->host_reply(transport_.attachedClient(), callId, r);
}

// On an idle queue the job starts, and may even finish, before this returns.
void TavoVpn::enqueueSerial(std::function<void(std::function<void()>)> job) {
  serial_.push_back(std::move(job));
  runSerial();
}

// Runs one job at a time. If B is queued while A runs, the call made for B sees serialRunning_ and
// returns; A's next then clears the flag and starts B from inside that call. Jobs that finish at
// once therefore nest one level deeper for each job waiting.
void TavoVpn::runSerial() {
  if (serialRunning_ || serial_.empty()) return;
  serialRunning_ = true;
  // Taken off the queue before it runs, since the job may add others or finish within its own
  // call.
  auto job = std::move(serial_.front());
  serial_.pop_front();
  std::weak_ptr<bool> alive = alive_;
  // Without this flag, a second next from A would clear serialRunning_ while B is still running
  // and start C beside it.
  auto once = std::make_shared<bool>(false);
  job([this, alive, once] {
    if (*once || alive.expired()) return;
    *once = true;
    serialRunning_ = false;
    runSerial();
  });
}

void TavoVpn::writePrefFromCore(const VpnPrefUpdate& u) {
  if (!prefStore_) {
    logError("[TavoVpn] PREF " + u.key + " dropped: store not attached");
    return;
  }
  // The exception stops here so that the queued job still reaches its next and the queue moves on.
  try {
    applyPrefWriteBack(*prefStore_, u);
  } catch (const std::exception& e) {
    logError("[TavoVpn] Failed to write pref " + u.key + ": ", e.what());
  }
}

}  // namespace tavo::ui::bridges
