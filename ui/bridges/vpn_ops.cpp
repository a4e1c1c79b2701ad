// The domain operations of TavoVpn: each command writes its record in the call's arena and
// calls its slot; the direct calls run at once.
#include "ui/bridges/vpn.hpp"

namespace tavo::ui::bridges {

namespace {
using Op = TavoVpn::Operation;
// Turns a lane into the 32-bit number the slots take; sendSelect, the favourite and node commands
// and nodeRegionDetail share it, so a lane has the same number in each of them.
std::uint32_t laneCode(OptimizeNodeSelectionScope l) { return static_cast<std::uint32_t>(position(l)); }

// Builds the pointer half of a pointer-and-count pair: the array and the texts it refers to are
// both written through the arena, so the result must not be used after that arena is gone. The
// count isn't returned, so callers pass items.size() beside it. An empty list asks for an array of
// zero and skips the loop.
TavoText* textList(CallArena& arena, const std::vector<std::string>& items) {
  auto* spans = arena.makeArray<TavoText>(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) spans[i] = writeNativeString(arena, items[i]);
  return spans;
}
}  // namespace

// The lambda holds its own copy of the request, so it doesn't depend on the caller's object once
// this function has returned. The record belongs to the arena handed in for the call, and the
// client id comes as an argument rather than from the member.
void TavoVpn::sendConnect(const ConnectRequest& r, Done done) {
  sendVpnCommand([r](const TavoBindings& b, std::uint64_t client, CallArena& arena) {
    auto* rec = arena.make<ConnectArgs>();
    rec->source = sourceCode(r.source);
    // The record has the six options in the same order as the request's flags, each written as
    // exactly 1 or 0; reordering either side changes what a flag means without a compile error.
    for (int i = 0; i < 6; ++i) rec->options[i] = r.flags[i] ? 1 : 0;
    rec->kind = 0;  // connect now
    return b->connect(client, rec);
  }, std::move(done));
}

void TavoVpn::sendDisconnect(const DisconnectRequest& r, Done done) {
  sendVpnCommand([r](const TavoBindings& b, std::uint64_t client, CallArena& arena) {
    auto* rec = arena.make<DisconnectArgs>();
    rec->source = sourceCode(r.source);
    rec->reason = stopReasonCode(r.reason);
    rec->flag8 = r.interrupt ? 1 : 0;
    // The stop mode isn't sent as its position, unlike statusAfter below: networkLockPolicyCode
    // picks the number first, and the cast only fits it to the unsigned field.
    rec->network_lock = static_cast<std::uint32_t>(networkLockPolicyCode(r.stopMode));
    rec->further_mode = static_cast<std::uint32_t>(position(r.statusAfter));
    rec->flag20 = r.force ? 1 : 0;
    return b->disconnect(client, rec);
  }, std::move(done));
}

void TavoVpn::sendSwitchMode(const SwitchModeRequest& r, Done done) {
  sendVpnCommand([r](const TavoBindings& b, std::uint64_t client, CallArena& arena) {
    auto* rec = arena.make<SwitchModeArgs>();
    rec->source = sourceCode(r.source);
    rec->mode = static_cast<std::uint32_t>(vpnModeWire(r.mode));
    rec->flag8 = 1;  // apply
    // Only this flag follows the request; flag8 is 1 for every switch sent from here.
    rec->flag9 = r.fromUser ? 1 : 0;
    return b->switch_mode(client, rec);
  }, std::move(done));
}

void TavoVpn::sendSelect(const SelectRequest& r, Done done) {
  sendVpnCommand([r](const TavoBindings& b, std::uint64_t client, CallArena& arena) {
    auto* rec = arena.make<SelectArgs>();
    rec->source = sourceCode(r.source);
    rec->scope = laneCode(r.lane);
    // The app id counts only in the app lane. With appId "a.b" the app lane sends "a.b", while any
    // other lane sends an empty text even if the request still carries an id.
    rec->app_name = writeNativeString(arena, r.lane == OptimizeNodeSelectionScope::app ? r.appId : std::string());
    rec->region_code = writeNativeString(arena, r.code);
    rec->region_name = writeNativeString(arena, r.name);
    rec->flag56 = 1;  // connect after selecting
    rec->flag57 = 0;  // no rollback
    return b->select(client, rec);
  }, std::move(done));
}

void TavoVpn::sendPreloadInfo(Done done) {
  sendVpnCommand([](const TavoBindings& b, std::uint64_t c, CallArena&) { return b->preload_info(c); }, std::move(done));
}

void TavoVpn::sendRemoveApp(const std::string& appId, bool block, Done done) {
  sendVpnCommand([appId, block](const TavoBindings& b, std::uint64_t c, CallArena& a) {
    // The slot takes the text as pointer and length, both from the same TavoText, which must be
    // written inside the lambda because the arena exists only there.
    const TavoText t = writeNativeString(a, appId);
    return b->remove_app(c, t.ptr, t.len, block ? 1 : 0);
  }, std::move(done));
}

void TavoVpn::sendUnblockApp(const std::string& appId, Done done) {
  sendVpnCommand([appId](const TavoBindings& b, std::uint64_t c, CallArena& a) {
    const TavoText t = writeNativeString(a, appId);
    return b->unblock_app(c, t.ptr, t.len);
  }, std::move(done));
}

void TavoVpn::sendClearApps(Done done) {
  sendVpnCommand([](const TavoBindings& b, std::uint64_t c, CallArena&) { return b->clear_apps(c, 0); }, std::move(done));
}

void TavoVpn::sendAddApp(const std::string& appId, Done done) {
  sendVpnCommand([appId](const TavoBindings& b, std::uint64_t c, CallArena& a) {
    const TavoText t = writeNativeString(a, appId);
    return b->add_app(c, t.ptr, t.len);
  }, std::move(done));
}

// The ids are copied into the lambda, and the array and its count are both taken from that copy,
// so they agree even if the caller changes its vector afterwards.
void TavoVpn::sendBatchAutoApps(const std::vector<std::string>& ids, Done done) {
  sendVpnCommand([ids](const TavoBindings& b, std::uint64_t c, CallArena& a) {
    return b->batch_auto_apps(c, textList(a, ids), ids.size());
  }, std::move(done));
}

void TavoVpn::sendBatchDeleteApps(const std::vector<std::string>& ids, Done done) {
  sendVpnCommand([ids](const TavoBindings& b, std::uint64_t c, CallArena& a) {
    return b->batch_delete_apps(c, textList(a, ids), ids.size());
  }, std::move(done));
}

void TavoVpn::sendSetAppPrefs(bool discovery, Done done) {
  sendVpnCommand([discovery](const TavoBindings& b, std::uint64_t c, CallArena& a) {
    auto* rec = a.make<AppPrefsArgs>();
    // Each preference is a pair of a present mark and a value. Here just discovery is marked
    // present, so a value of 0 for it means "off" and not "not given".
    rec->stopped_present = 0;
    rec->stopped = 0;
    rec->discovery_present = 1;
    rec->discovery = discovery ? 1 : 0;
    return b->set_app_prefs(c, rec);
  }, std::move(done));
}

void TavoVpn::sendBlockList(Done done) {
  sendVpnCommand([](const TavoBindings& b, std::uint64_t c, CallArena&) { return b->block_list(c); }, std::move(done));
}

void TavoVpn::sendFavoriteRegion(const std::string& appId, const std::string& code, bool favorite,
                                 OptimizeNodeSelectionScope lane, Done done) {
  // Capturing by value copies the strings behind the reference parameters too, so the texts are
  // still there when the lambda runs.
  sendVpnCommand([=](const TavoBindings& b, std::uint64_t c, CallArena& a) {
    const TavoText app = writeNativeString(a, appId), cd = writeNativeString(a, code);
    // The app comes before the code here, while the two optimize-node commands pass the code first
    // and the app last. All are pointer-and-length pairs, so a swap would still compile.
    return b->favorite_region(c, laneCode(lane), app.ptr, app.len, cd.ptr, cd.len, favorite ? 1 : 0);
  }, std::move(done));
}

void TavoVpn::sendClearSkeinsLocal(Done done) {
  sendVpnCommand([](const TavoBindings& b, std::uint64_t c, CallArena&) { return b->clear_skeins_local(c); },
                 std::move(done));
}

void TavoVpn::sendSelectOptimizeNode(const std::string& appId, OptimizeNodeSelectionScope lane, const std::string& node,
                                     const std::string& code, Done done) {
  sendVpnCommand([=](const TavoBindings& b, std::uint64_t c, CallArena& a) {
    const TavoText cd = writeNativeString(a, code), nd = writeNativeString(a, node), app = writeNativeString(a, appId);
    return b->select_optimize_node(c, laneCode(lane), cd.ptr, cd.len, nd.ptr, nd.len, app.ptr, app.len);
  }, std::move(done));
}

void TavoVpn::sendClearOptimizeNode(const std::string& appId, OptimizeNodeSelectionScope lane, const std::string& code,
                                    Done done) {
  sendVpnCommand([=](const TavoBindings& b, std::uint64_t c, CallArena& a) {
    const TavoText cd = writeNativeString(a, code), app = writeNativeString(a, appId);
    return b->clear_optimize_node(c, laneCode(lane), cd.ptr, cd.len, app.ptr, app.len);
  }, std::move(done));
}

void TavoVpn::sendSetAutoOptimize(bool on, Done done) {
  sendVpnCommand([on](const TavoBindings& b, std::uint64_t c, CallArena&) { return b->set_auto_optimize(c, on ? 1 : 0); },
                 std::move(done));
}

void TavoVpn::sendRoutingApplyServer(VpnRoutingPresence kind, const RoutingFeatures& f, Done done) {
  sendVpnCommand([kind, f](const TavoBindings& b, std::uint64_t c, CallArena& a) {
    auto* rec = a.make<RoutingFeaturesArg>();
    rec->tag = static_cast<std::uint32_t>(position(kind));
    // The given features count only for the kind "value"; for any other kind all four go out as
    // true. So {false, true, false, true} is sent as it is with "value", and as four trues
    // otherwise.
    const RoutingFeatures v = kind == VpnRoutingPresence::value ? f : RoutingFeatures{true, true, true, true};
    rec->features[0] = v.safe;
    rec->features[1] = v.fast;
    rec->features[2] = v.international;
    rec->features[3] = v.apps;
    return b->routing_apply_server(c, rec);
  }, std::move(done));
}

void TavoVpn::sendClearConnectionHistory(Done done) {
  sendVpnCommand([](const TavoBindings& b, std::uint64_t c, CallArena&) { return b->clear_connection_history(c); },
                 std::move(done));
}

void TavoVpn::sendResetToDefaults(Done done) {
  sendVpnCommand([](const TavoBindings& b, std::uint64_t c, CallArena&) { return b->reset_to_defaults(c); },
                 std::move(done));
}

void TavoVpn::sendSyncChangedVpnRules(Done done) {
  sendVpnCommand([](const TavoBindings& b, std::uint64_t c, CallArena&) { return b->sync_changed_vpn_rules(c); },
                 std::move(done));
}

// Runs at once on the caller's thread, with no completion callback. False means there were no
// usable bindings and nothing was called; true says only that the slot was called.
bool TavoVpn::sendHostNotification(std::uint32_t kind) {
  const TavoBindings* b = usableBindings();
  if (!b) return false;
  CallArena arena;
  const TavoText empty = writeNativeString(arena, "");
  (*b)->host_notify(clientId_, kind, empty.ptr, empty.len);
  return true;
}

// A direct query that needs no client id. Without usable bindings the answer is nullopt.
std::optional<std::string> TavoVpn::nodeRegionDetail(OptimizeNodeSelectionScope lane, const std::string& code,
                                                     const std::string& appId) {
  const TavoBindings* b = usableBindings();
  if (!b) return std::nullopt;
  BytesRecord* rec = nullptr;
  {
    // The inner scope ends the arena as soon as the slot returns, since the input texts serve this
    // one call; the record pointer is declared outside so that it can still be decoded afterwards.
    CallArena arena;
    const TavoText cd = writeNativeString(arena, code), app = writeNativeString(arena, appId);
    rec = (*b)->selected_optimize_node(laneCode(lane), cd.ptr, cd.len, app.ptr, app.len);
  }
  // The record is released through the bindings' own free slot, so the reader has to take the text
  // out of it first; nothing may keep a pointer into the record.
  return decodeAndFree(rec, (*b)->free_bytes_record,
                       [](void* p) { return readNativeString(static_cast<const BytesRecord*>(p)->bytes); });
}

// Like the two calls below, this goes straight to the slot without a client id or a result, and
// does nothing when there are no usable bindings. The pointer leads to the bindings handle, hence
// the extra dereference before the arrow.
void TavoVpn::syncTunnelStopped() {
  if (const TavoBindings* b = usableBindings()) (*b)->sync_disconnected();
}

void TavoVpn::syncConnectStatus(bool running) {
  if (const TavoBindings* b = usableBindings()) (*b)->set_connect_status(running ? 1 : 0);
}

void TavoVpn::syncMode() {
  if (const TavoBindings* b = usableBindings()) (*b)->reset_mode_state();
}

}  // namespace tavo::ui::bridges
