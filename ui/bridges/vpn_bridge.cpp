/*
 * Starts the VPN side of the core and keeps it and the host informed of App's state. Attaching
 * sets the handlers on TavoVpn, sends the stored preferences and current inputs to the core and
 * installs the snapshot it returns. From then on, changes of sign-in, settings or background state
 * push the inputs again, to the core and to the host context. In the other direction, UI events of
 * the core become notices and an account reset becomes preference writes. The client id held by
 * TavoVpn gates the pushes: until initialization succeeds they do nothing.
 */
#include "ui/bridges/vpn_bridge.hpp"

#include <utility>

#include <cstring>

#include "ui/shell/logger.hpp"

namespace tavo::ui::bridges {

// Maps withdrawn country codes to their successors, so "ZR" gives "CD". The comparison is exact: a
// lowercase code, or one not in the table, comes back unchanged.
std::string modernCountryCode(const std::string& c) {
  static const std::pair<const char*, const char*> legacy[] = {
      {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}};
  for (const auto& [from, to] : legacy)
    if (c == from) return to;
  return c;
}

std::string widgetLocaleFor(const std::string& localeTag) {
  // Keeps what stands before the first '-': "pt-BR" gives "pt". Without a '-', find returns npos
  // and substr keeps the whole tag.
  const std::string language = localeTag.substr(0, localeTag.find('-'));
  for (const auto& l : supportedLanguages())
    if (language == l.language) return l.tag;
  // An empty tag or an unsupported language falls back to English.
  return "en";
}

methodcodec::MethodValue hostContextMap(const VpnInputs& in, bool useAppInitialIcons) {
  namespace mc = methodcodec;
  // Builds a map value from key and value pairs in the order written. Elements of an initializer
  // list are const, so the values are copied, not moved.
  auto map = [](std::initializer_list<std::pair<const char*, mc::MethodValue>> items) {
    mc::MethodMap m;
    for (const auto& [k, v] : items) m.emplace_back(mc::MethodValue(k), v);
    return mc::MethodValue(std::move(m));
  };
  const auto& l = in.locale;
  // The host looks these values up by key, so a renamed key is a change of its interface.
  auto inputs = map({{"token", in.token},
                     {"deviceId", in.deviceId},
                     {"userId", in.userId},
                     {"userEmail", in.userEmail},
                     {"locale", map({{"storeRegion", l.storeRegion},
                                     {"mccRegion", l.mccRegion},
                                     {"localeCountry", l.localeCountry},
                                     {"timezoneCountry", l.timezoneCountry},
                                     {"appLocaleTag", l.appLocaleTag},
                                     {"deviceLocale", l.deviceLocale}})},
                     {"isPad", in.isPad},
                     {"platform", in.platform},
                     {"appInBackground", in.appInBackground},
                     {"labels", map({{"auto", in.labels.autoLabel},
                                     {"direct", in.labels.direct},
                                     {"fastest", in.labels.fastest},
                                     {"notAccelerated", in.labels.notAccelerated}})},
                     {"routingOverrideAvailable", in.routingOverrideAvailable},
                     {"networkLockChecked", in.networkLockChecked},
                     {"socks5Enabled", in.socks5Enabled},
                     {"meshEnabled", in.meshEnabled}});
  return map({{"inputs", std::move(inputs)},
              {"widgetLocale", widgetLocaleFor(l.appLocaleTag)},
              {"useAppInitialIcons", useAppInitialIcons},
              {"localeTag", l.appLocaleTag}});
}

// The texts are written into the arena, so the record is usable only while that arena lives.
// Callers keep the arena in scope until the core's function has returned.
void writeInputsRecord(CallArena& a, const VpnInputs& in, VpnInputsRecord& r) {
  r.token = writeNativeString(a, in.token);
  r.device_id = writeNativeString(a, in.deviceId);
  r.user_id = in.userId;
  r.user_email = writeNativeString(a, in.userEmail);
  r.store_region = writeNativeString(a, in.locale.storeRegion);
  r.mcc_region = writeNativeString(a, in.locale.mccRegion);
  // The locale country is the one field rewritten on its way to the core, from a withdrawn code to
  // the current one.
  r.locale_country = writeNativeString(a, modernCountryCode(in.locale.localeCountry));
  r.timezone_country = writeNativeString(a, in.locale.timezoneCountry);
  r.app_locale_tag = writeNativeString(a, in.locale.appLocaleTag);
  r.device_locale = writeNativeString(a, in.locale.deviceLocale);
  r.is_pad = in.isPad ? 1 : 0;
  r.platform = writeNativeString(a, in.platform);
  r.app_in_background = in.appInBackground ? 1 : 0;
  r.label_auto = writeNativeString(a, in.labels.autoLabel);
  r.label_direct = writeNativeString(a, in.labels.direct);
  r.label_fastest = writeNativeString(a, in.labels.fastest);
  r.label_not_accelerated = writeNativeString(a, in.labels.notAccelerated);
  r.routing_override_available = 0;
  r.network_lock_checked = in.networkLockChecked ? 1 : 0;
  r.socks5_enabled = in.socks5Enabled ? 1 : 0;
  r.mesh_enabled = in.meshEnabled ? 1 : 0;
}

bool VpnBridge::attach() {
  // The handlers are set before vpnInit, so that records the core sends during initialization find
  // them in place. Two of them capture this bridge, which must therefore outlive their use by
  // TavoVpn.
  vpn_.setHostExecutor(deps_.hostExecutor);
  vpn_.setSnapshotSink(deps_.applyPart);
  vpn_.setUiEventHandler([this](const VpnUiEvent& e) { onVpnUiEvent(e); });
  vpn_.setPrefListHandler([this](std::vector<VpnPrefUpdate> u, std::function<void()> done) {
    onAccountReset(std::move(u), std::move(done));
  });
  auto snap = vpnInit(deps_.buildInputs());
  // On failure the handlers stay set, but no snapshot is installed and nothing is pushed.
  if (!snap) return false;
  deps_.installSnapshot(std::move(*snap));
  // The follow-up: a host that keeps the context gets it, and the core the inputs once more.
  if (pushHostContext()) pushInputs();
  return true;
}

std::vector<VpnPrefSpec> VpnBridge::readPrefSpecs() {
  std::vector<VpnPrefSpec> out;
  const TavoBindings* b = vpn_.transport().bindings();
  if (!b) return out;
  PrefSpecList* list = (*b)->pref_specs();
  // Keys are copied into strings inside the callback, because the list is freed once it has been
  // decoded.
  decodeAndFree(list, (*b)->free_pref_spec_list, [&out](void* p) {
    const auto* l = static_cast<const PrefSpecList*>(p);
    TavoList items{l->entries, l->count};
    const auto* e = listItems<PrefSpec>(items);
    // Testing e keeps a list without entries from being read.
    for (std::uint64_t i = 0; e && i < l->count; ++i) {
      const std::string key = readNativeString(e[i].key);
      const auto type = static_cast<std::int32_t>(e[i].value_type);
      const auto role = static_cast<std::int32_t>(e[i].role);
      // The ranges are checked before the casts, so that no unlisted number becomes an enumeration
      // value. A bad entry is logged and skipped, and the others are kept.
      if (type < 1 || type > 4 || role < 0 || role > 1) {
        logError("[TavoVpn] pref spec " + key + " has unknown type / role");
        continue;
      }
      out.push_back({key, static_cast<VpnPrefType>(type), static_cast<VpnPrefRole>(role)});
    }
    // The specs leave through out; this value only satisfies decodeAndFree, which hands back what
    // its callback returns.
    return 0;
  });
  return out;
}

std::optional<VpnSnapshot> VpnBridge::vpnInit(const VpnInputs& inputs) {
  // Set before the checks below, so the store is in place for write-backs even when initialization
  // stops early.
  vpn_.setPrefStore(&kv_);
  const TavoBindings* b = vpn_.transport().bindings();
  const std::uint64_t client = b ? vpn_.transport().attachOnce() : 0;
  if (!b || !client) {
    logError("[TavoVpn] init skipped: tavo_ffi unavailable or attach failed");
    return std::nullopt;
  }
  std::vector<VpnPrefUpdate> owned;
  for (const auto& spec : readPrefSpecs()) {
    // Only preferences the core owns are sent to it; specs with the other role are passed over.
    if (spec.role != VpnPrefRole::owned) continue;
    // The try covers one key, so a preference that can't be read is logged and left out while the
    // rest are still sent.
    try {
      std::optional<PrefValue> v;
      switch (spec.type) {
        case VpnPrefType::boolValue: if (auto x = kv_.read<bool>(spec.key)) v = *x; break;
        case VpnPrefType::intValue: if (auto x = kv_.read<std::int64_t>(spec.key)) v = *x; break;
        case VpnPrefType::stringValue: if (auto x = kv_.read<std::string>(spec.key)) v = *x; break;
        case VpnPrefType::stringList: if (auto x = kv_.read<StringList>(spec.key)) v = *x; break;
        case VpnPrefType::remove: break;
      }
      // A key with no stored value is left out rather than sent with a default. This also
      // guarantees that the value dereferenced in the loop below is present.
      if (v) owned.push_back({spec.key, spec.type, std::move(v)});
    } catch (const std::exception& e) {
      logError("[TavoVpn] Failed to read pref " + spec.key + ": ", e.what());
    }
  }
  VpnInitRecord* reply = nullptr;
  {
    // The arena lives for this block, which lasts until vpn_init has returned. The reply is the
    // core's own memory and is freed separately.
    CallArena arena;
    auto* prefs = arena.makeArray<PrefValueRecord>(owned.size());
    for (std::size_t i = 0; i < owned.size(); ++i) {
      auto& p = prefs[i];
      p.key = writeNativeString(arena, owned[i].key);
      const std::int32_t type = position(owned[i].type);
      std::memcpy(reinterpret_cast<std::uint8_t*>(&p) + 16, &type, sizeof type);
      const PrefValue& v = *owned[i].value;
      if (auto* x = std::get_if<bool>(&v)) p.bool_value = *x ? 1 : 0;
      else if (auto* x = std::get_if<std::int64_t>(&v)) p.int_value = *x;
      else if (auto* x = std::get_if<std::string>(&v)) p.text_value = writeNativeString(arena, *x);
      else if (auto* x = std::get_if<StringList>(&v)) {
        // A list becomes an array of texts with its length: {"a", "b"} gives two items and a count
        // of 2.
        auto* items = arena.makeArray<TavoText>(x->size());
        for (std::size_t k = 0; k < x->size(); ++k) items[k] = writeNativeString(arena, (*x)[k]);
        p.list_value = {items, x->size()};
      }
    }
    auto* rec = arena.make<VpnInitConfig>();
    // With nothing to send, the core gets a null pointer and a count of 0.
    rec->owned_values = owned.empty() ? nullptr : prefs;
    rec->owned_count = owned.size();
    writeInputsRecord(arena, inputs, rec->inputs);
    reply = (*b)->vpn_init(client, rec);
  }
  if (!reply) {
    logError("[TavoVpn] vpn_init failed");
    return std::nullopt;
  }
  // Copies the reply into App's own snapshot, then frees it with the core's function for this
  // record type.
  auto snap = decodeAndFree(reply, (*b)->free_init_record,
                            [](void* p) { return readSnapshotRecord(*static_cast<const VpnInitRecord*>(p)); });
  // Set only once the reply has been decoded. This opens the way for pushInputs and
  // pushHostContext, which return at once while the id is 0.
  vpn_.setClientId(client);
  return snap;
}

void VpnBridge::pushInputs() {
  const TavoBindings* b = vpn_.transport().bindings();
  // Changes that come before initialization are dropped here; attach sends the current inputs
  // itself.
  if (!b || !vpn_.clientId()) return;
  try {
    VpnInputs in = deps_.buildInputs();
    // The bridge's own flag replaces whatever buildInputs put there, so a change made by
    // setAppInBackground is what gets sent.
    in.appInBackground = appInBackground_;
    CallArena arena;
    auto* rec = arena.make<VpnInputsRecord>();
    writeInputsRecord(arena, in, *rec);
    (*b)->update_inputs(rec);
    // Passes the same inputs on, so that the core and the host context get the same state instead
    // of two separate readings.
    pushHostContext(in);
  } catch (const std::exception& e) {
    logError("[VpnInputsSync] push failed", e.what());
  }
}

// Uses the given inputs as they are, or builds fresh ones with the bridge's background flag. True
// means the sink took the context without throwing, and attach pushes the inputs again only then.
bool VpnBridge::pushHostContext(const std::optional<VpnInputs>& inputs) {
  if (!vpn_.clientId()) return false;
  try {
    VpnInputs in;
    if (inputs) {
      in = *inputs;
    } else {
      in = deps_.buildInputs();
      in.appInBackground = appInBackground_;
    }
    deps_.hostContextSink(hostContextMap(in, deps_.useAppInitialIcons()));
    return true;
  } catch (const std::exception& e) {
    logError("[VpnInputsSync] tavoHost.context.set failed", e.what());
    return false;
  }
}

void VpnBridge::setAppInBackground(bool v) {
  if (v == appInBackground_) return;
  // Stored before the push, because pushInputs reads it from here.
  appInBackground_ = v;
  pushInputs();
}

void VpnBridge::onVpnUiEvent(const VpnUiEvent& e) {
  switch (e.kind) {
    case VpnUiEventKind::connectionFailed: {
      UiNotice n;
      n.key = "connection_failed_message";
      // With the flag set, the core's own text is shown as a toast; without it, the fixed notice
      // appears for two seconds.
      if (e.flag) {
        std::string text = e.message;
        // The key is translated only when the core sent no text. If both are empty, the message
        // stays unset and the notice carries just its key.
        if (text.empty() && !e.messageKey.empty()) text = deps_.translate(e.messageKey);
        if (!text.empty()) n.message = text;
        n.presentation = "toast";
      } else {
        n.displaySeconds = 2;  // the fixed notice
      }
      deps_.postNotice(n);
      return;
    }
    case VpnUiEventKind::selectNodeFailed: {
      UiNotice n;
      n.key = "select_node_failed";
      n.displaySeconds = 2;
      deps_.postNotice(n);
      return;
    }
    case VpnUiEventKind::topTipOn:
      deps_.topTipOn();
      return;
  }
}

void VpnBridge::onAccountReset(std::vector<VpnPrefUpdate> updates, std::function<void()> done) {
  // The writes are synchronous here; each failure is reported and the others still run.
  for (const auto& u : updates) {
    try {
      if (!applyPrefWriteBack(kv_, u)) logError("[VpnBridge] ACCOUNT_RESET write failed: ", u.key);
    } catch (const std::exception& e) {
      logError("[VpnBridge] ACCOUNT_RESET write failed: ", e.what());
    }
  }
  // The token is cleared after the preference writes and before the reload, so that the reload
  // comes when both changes are made. The continuation runs last, even if some writes failed,
  // because the account reset is complete only once it is called.
  deps_.clearLoginToken();
  deps_.reloadAuth();
  if (done) done();
}

// The subscriptions are kept in subs_ and their callbacks hold the bridge by reference, so the
// bridge must outlive them. A change of sign-in or settings pushes the full inputs, without
// comparing old and new.
VpnInputsSync::VpnInputsSync(VpnBridge& bridge, Store<AuthState>& auth, Store<VpnSettingsState>& settings,
                             Store<UiPrefsState>& uiPrefs) {
  subs_.push_back(auth.subscribe([&bridge](const AuthState&) { bridge.pushInputs(); }));
  subs_.push_back(settings.subscribe([&bridge](const VpnSettingsState&) { bridge.pushInputs(); }));
  subs_.push_back(uiPrefs.subscribe(
      [&bridge, icons = uiPrefs.state().useAppInitialIcons](const UiPrefsState& s) mutable {
        // std::exchange stores the new value and returns the previous one. Going from false to
        // true compares true with false and pushes; the next change with true again returns here.
        // Starting from the current state keeps an unrelated first change from pushing.
        if (s.useAppInitialIcons == std::exchange(icons, s.useAppInitialIcons)) return;
        // Only the host context carries the icon setting, so the core is not sent its inputs
        // again.
        bridge.pushHostContext();
      }));
}

}  // namespace tavo::ui::bridges
