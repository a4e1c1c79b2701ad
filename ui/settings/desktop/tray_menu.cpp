/*
 * Builds the tray menu as plain data from a VPN snapshot and turns it into JSON. The builders fill
 * two things side by side: the items to draw, and a map from item key to the action a click stands
 * for. Node choices are first gathered as entries, then sorted and turned into checkbox items, and
 * their actions are registered in that last step. Ids come from a shared counter and differ from
 * one build to the next, while keys are made from fixed names and codes, so clicks are matched by
 * key.
 */
#include "ui/settings/desktop/tray_menu.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace tavo::ui::settings {

namespace {

// Atomic because the counter is shared by all menus built in the process; nextTrayItemId()
// advances it.
std::atomic<std::int64_t> g_nextId{1024};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
// Codes are compared without regard to case throughout, so a stored code in another case still
// checks its entry.
bool sameCode(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

TrayMenuItem normalItem(std::string key, std::string label) {
  TrayMenuItem it;
  it.id = nextTrayItemId();
  it.key = std::move(key);
  it.label = std::move(label);
  return it;
}
TrayMenuItem checkboxItem(bool checked, std::string key, std::string label) {
  TrayMenuItem it = normalItem(std::move(key), std::move(label));
  it.type = "checkbox";
  it.checked = checked;
  return it;
}
TrayMenuItem submenuItem(std::string key, std::string label, std::string rightText, std::vector<TrayMenuItem> sub) {
  TrayMenuItem it = normalItem(std::move(key), std::move(label));
  it.type = "submenu";
  it.rightText = std::move(rightText);
  it.submenu = std::move(sub);
  it.closeOnClick = false;
  return it;
}
// Has no key, so it can never be matched to an action.
TrayMenuItem separator() {
  TrayMenuItem it;
  it.id = nextTrayItemId();
  it.type = "separator";
  it.disabled = true;
  return it;
}

struct NodeEntry {
  std::string key, label, sortName;
  bool checked = false;
  // The default puts ordinary regions behind the automatic entry (group 1) and the direct one
  // (group 2).
  int group = 10000;
  bool favourite = false;
  TrayAction action;
};

// Sorts by favourite, then group, then name without case. A favourite Japan, Auto, Direct, france
// and Germany come out in that order: a favourite stands even before Auto. The sort is stable, so
// equal names keep their catalog order. If two entries share a key, the later one's action wins.
std::vector<TrayMenuItem> nodeList(std::vector<NodeEntry> entries, std::map<std::string, TrayAction>& actions) {
  std::stable_sort(entries.begin(), entries.end(), [](const NodeEntry& a, const NodeEntry& b) {
    if (a.favourite != b.favourite) return a.favourite;
    if (a.group != b.group) return a.group < b.group;
    return lower(a.sortName) < lower(b.sortName);
  });
  std::vector<TrayMenuItem> out;
  for (auto& e : entries) {
    actions[e.key] = e.action;
    out.push_back(checkboxItem(e.checked, e.key, e.label));
  }
  return out;
}

bool hasCode(const std::vector<VpnRegion>& regions, const char* code) {
  return std::any_of(regions.begin(), regions.end(), [&](const VpnRegion& r) { return sameCode(r.code, code); });
}

void addRegions(std::vector<NodeEntry>& entries, const std::vector<VpnRegion>& regions, const std::string& prefix,
                const std::string& selection, TrayAction base) {
  for (const auto& r : regions) {
    NodeEntry e;
    e.key = prefix + r.code;
    // The label prefers transName, but sorting goes by name, so the shown labels may not look
    // alphabetical.
    e.label = r.transName.empty() ? r.name : r.transName;
    e.sortName = r.name;
    e.checked = sameCode(r.code, selection);
    e.favourite = r.isFavorite;
    // Kind and application are the same for the whole list; only the code differs from entry to
    // entry.
    e.action = base;
    e.action.code = r.code;
    entries.push_back(std::move(e));
  }
}

NodeEntry autoEntry(const std::string& key, std::string label, const std::string& selection, TrayAction action) {
  NodeEntry e;
  e.key = key;
  e.label = std::move(label);
  e.sortName = "Auto";
  e.group = 1;
  e.checked = sameCode("intelligent", selection);
  action.code = "intelligent";
  e.action = std::move(action);
  return e;
}

// The fallback is for a missing key only; a stored empty string is returned as it is.
std::string valueOr(const TextMap& m, const std::string& k, const std::string& fallback) {
  auto it = m.find(k);
  return it == m.end() ? fallback : it->second;
}

}  // namespace

// Hands out 1024 to 65534 and then starts over: after 65534, (65534 + 1) % 65535 is 0, which is
// lifted to 1024. Ids can therefore repeat after a full round. A failed exchange reloads v, so two
// threads do not receive the same step of the counter.
std::int64_t nextTrayItemId() {
  std::int64_t v = g_nextId.load();
  for (;;) {
    std::int64_t next = (v + 1) % 65535;
    if (next <= 1024) next = 1024;
    if (g_nextId.compare_exchange_weak(v, next)) return v;
  }
}

void resetTrayItemIdsForTests(std::int64_t next) { g_nextId = next; }

OrderedJson trayItemToJson(const TrayMenuItem& it) {
  OrderedJson m = OrderedJson::object();
  m["id"] = it.id;
  // Optional fields are written only when set, so the reader can tell an absent key or check mark
  // from an empty or false one.
  if (it.key) m["key"] = *it.key;
  m["type"] = it.type;
  m["label"] = it.label;
  if (it.checked) m["checked"] = *it.checked;
  m["disabled"] = it.disabled;
  // Nested menus have the same shape as the top one, an object with "items"; a submenu that is set
  // but empty still gives an empty list.
  if (it.submenu) m["submenu"] = trayMenuToJson(*it.submenu);
  if (it.rightText) m["rightText"] = *it.rightText;
  if (it.keyEquivalent) m["keyEquivalent"] = *it.keyEquivalent;
  if (it.keyEquivalentModifierMask) m["keyEquivalentModifierMask"] = *it.keyEquivalentModifierMask;
  m["closeOnClick"] = it.closeOnClick;
  m["showSubmenu"] = true;
  m["refreshTimestamp"] = false;
  return m;
}

OrderedJson trayMenuToJson(const std::vector<TrayMenuItem>& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& it : items) list.push_back(trayItemToJson(it));
  OrderedJson m = OrderedJson::object();
  m["items"] = std::move(list);
  return m;
}

// Turns a selection code into the text to show. "intelligent" becomes the fallback name only while
// connected and when that name is known, and the word for automatic otherwise. A code with no case
// of its own, such as a region's, shows the fallback.
std::string routeModeLabel(const std::string& code, ConnectStatus state, const std::string& fallback,
                           const Translate& tr) {
  const std::string c = lower(code);
  if (c == "intelligent") return fallback.empty() || state != ConnectStatus::connected ? tr("auto") : fallback;
  if (c == "direct") return tr("direct");
  if (c == "fastest") return tr("fastest");
  if (c == "ready") return tr("home_app_not_accelerated");
  return fallback;
}

namespace {

// Shared by both menus, so showing the window and quitting work signed out as well.
void windowAndQuit(TrayMenu& menu, const std::string& windowLabel, const Translate& tr) {
  TrayMenuItem window = normalItem("toggle_window", windowLabel);
  window.keyEquivalent = "h";
  window.keyEquivalentModifierMask = kCommandModifierMask;
  menu.items.push_back(std::move(window));
  menu.actions["toggle_window"] = {TrayAction::Kind::toggleWindow, {}, {}};
  TrayMenuItem quit = normalItem("exit_app", tr("quit_tavo"));
  quit.keyEquivalent = "q";
  quit.keyEquivalentModifierMask = kCommandModifierMask;
  menu.items.push_back(std::move(quit));
  menu.actions["exit_app"] = {TrayAction::Kind::exitApp, {}, {}};
}

}  // namespace

// Puts together, from top to bottom, the connection item, the modes the routing features allow,
// the foreign and application submenus of the advance mode, and the window items. A snapshot
// without a mode counts as global.
TrayMenu buildTrayMenu(const VpnSnapshot& snap, const std::string& windowLabel, const Translate& tr) {
  TrayMenu menu;
  const ConnectStatus state = snap.connect.status;
  const bool connected = state == ConnectStatus::connected;
  const VpnMode mode = snap.view.mode.value_or(VpnMode::global);
  const RoutingFeatures& f = snap.routing.effective;
  const auto& view = snap.view;
  const auto& autoNode = snap.autoNode;

  if (connected) {
    TrayMenuItem it = normalItem("disconnect", tr("disconnect"));
    it.rightText = tr("on");
    menu.items.push_back(std::move(it));
    menu.actions["disconnect"] = {TrayAction::Kind::disconnect, {}, {}};
  } else {
    TrayMenuItem it = normalItem("connect", tr("connect"));
    it.rightText = tr("off");
    menu.items.push_back(std::move(it));
    menu.actions["connect"] = {TrayAction::Kind::connect, {}, {}};
  }
  menu.items.push_back(separator());

  // The automatically chosen name replaces the stored one only while connected and when it is not
  // empty.
  auto laneName = [&](const std::optional<std::string>& autoName, const std::string& stored) {
    return connected && autoName && !autoName->empty() ? *autoName : stored;
  };
  const std::string globalName = laneName(autoNode.globalAuto, view.globalName);
  const std::string foreignName = laneName(autoNode.foreignAuto, view.foreignName);

  if (f.safe) {
    // Registered for both forms below, since the item is a submenu in global mode and a plain
    // checkbox otherwise.
    menu.actions["global_mode"] = {TrayAction::Kind::globalMode, {}, {}};
    if (mode == VpnMode::global) {
      std::vector<NodeEntry> entries;
      const std::string sel = view.globalCode.empty() ? "intelligent" : view.globalCode;
      // Skipped when the catalog brings its own "intelligent" region, which addRegions would list
      // a second time.
      if (!hasCode(snap.catalog.globalRegions, "intelligent")) {
        const bool checked = sameCode(sel, "intelligent");
        entries.push_back(autoEntry("global_node_intelligent",
                                    checked ? routeModeLabel(sel, state, globalName, tr) : tr("auto"), sel,
                                    {TrayAction::Kind::globalNode, {}, {}}));
      }
      addRegions(entries, snap.catalog.globalRegions, "global_node_", sel, {TrayAction::Kind::globalNode, {}, {}});
      // Not made by submenuItem, which turns closeOnClick off; this item keeps the default.
      TrayMenuItem it = normalItem("global_mode", tr("home_safe_mode"));
      it.type = "submenu";
      it.checked = true;
      // Passes disconnected on purpose of the label: an automatic selection then reads as
      // automatic here even while connected, and the chosen node's name appears on the entry
      // inside the submenu.
      it.rightText = routeModeLabel(sel, ConnectStatus::disconnected, globalName, tr);
      it.submenu = nodeList(std::move(entries), menu.actions);
      menu.items.push_back(std::move(it));
    } else {
      menu.items.push_back(checkboxItem(false, "global_mode", tr("home_safe_mode")));
    }
  }
  if (f.fast) {
    menu.items.push_back(checkboxItem(mode == VpnMode::advance, "smart_mode", tr("home_fast_mode")));
    menu.actions["smart_mode"] = {TrayAction::Kind::smartMode, {}, {}};
  }
  // Indents the two submenu titles beneath the fast mode item.
  const std::string ideographicSpace = "\xE3\x80\x80";
  if (f.fast && f.international && mode == VpnMode::advance) {
    const std::string sel = view.foreignCode.empty() ? "intelligent" : view.foreignCode;
    std::vector<NodeEntry> entries;
    entries.push_back(autoEntry("foreign_node_intelligent", tr("auto"), sel, {TrayAction::Kind::foreignNode, {}, {}}));
    addRegions(entries, snap.catalog.foreignRegions, "foreign_node_", sel, {TrayAction::Kind::foreignNode, {}, {}});
    menu.items.push_back(submenuItem("advance_foreign_title", ideographicSpace + tr("advance_foreign_title"),
                                     routeModeLabel(sel, state, foreignName, tr), nodeList(std::move(entries), menu.actions)));
  }
  if (f.fast && f.apps && mode == VpnMode::advance) {
    // Display names: while connected with automatic names known, those of automatically
    // routed applications replace the stored ones.
    TextMap names = view.appNames;
    if (connected && !autoNode.appAuto.empty()) {
      for (const auto& [app, name] : autoNode.appAuto) {
        // An application with no stored code counts as "ready" and takes the automatic name; one
        // set to "direct" or to a region keeps its stored name.
        const std::string sel = lower(valueOr(view.appCodes, app, "ready"));
        if (sel == "intelligent" || sel == "ready") names[app] = name;
      }
    }
    std::vector<TrayMenuItem> apps;
    for (const auto& app : snap.catalog.apps) {
      // The application's name is part of the key, so the same region code under two applications
      // gives two separate actions.
      const std::string prefix = "app_node_" + app.name + "_";
      const std::string sel = valueOr(view.appCodes, app.name, "ready");
      const TrayAction base{TrayAction::Kind::appNode, app.name, {}};
      std::vector<NodeEntry> entries;
      if (!hasCode(app.regions, "intelligent")) entries.push_back(autoEntry(prefix + "intelligent", tr("auto"), sel, base));
      // Direct is offered only with flag57 set, and only if the regions do not already include it.
      if (app.flag57 && !hasCode(app.regions, "direct")) {
        NodeEntry e;
        e.key = prefix + "direct";
        e.label = tr("direct");
        e.sortName = "Direct";
        e.group = 2;
        e.checked = sameCode(sel, "direct");
        e.action = base;
        e.action.code = "direct";
        entries.push_back(std::move(e));
      }
      addRegions(entries, app.regions, prefix, sel, base);
      if (entries.empty()) continue;
      auto nodes = nodeList(std::move(entries), menu.actions);
      const std::string display = valueOr(names, app.name, tr("home_app_not_accelerated"));
      apps.push_back(submenuItem("advance_app_" + app.name, app.name, routeModeLabel(sel, state, display, tr), std::move(nodes)));
    }
    TrayMenuItem it = submenuItem("advance_app_title", ideographicSpace + tr("home_apps_tab"),
                                  std::to_string(snap.catalog.apps.size()), std::move(apps));
    // While learning is stopped the submenu stays in the menu but is disabled.
    it.disabled = view.appLearnMode == AppLearnMode::stopped;
    menu.items.push_back(std::move(it));
  }
  menu.items.push_back(separator());
  windowAndQuit(menu, windowLabel, tr);
  return menu;
}

// The hint is a disabled item with no action. No VPN action is registered either, so a VPN key
// clicked against this menu finds nothing to run.
TrayMenu buildSignedOutTrayMenu(const std::string& hintKey, const std::string& windowLabel, const Translate& tr) {
  TrayMenu menu;
  TrayMenuItem login = normalItem("login", tr(hintKey));
  login.disabled = true;
  menu.items.push_back(std::move(login));
  menu.items.push_back(separator());
  windowAndQuit(menu, windowLabel, tr);
  return menu;
}

}  // namespace tavo::ui::settings
