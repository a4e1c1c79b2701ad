#pragma once
// The tray's menu as the tray facility receives it: items with process-wide ids (1024 to
// 65534, then 1024 again), the signed-in menu (connect or disconnect, the modes with their
// node submenus, the window and quit items) and the signed-out menu. Every build makes a new
// menu from the VPN snapshot; a map from each item key to its action goes with it, so a
// clicked key is never taken apart to find its application or region.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/models.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::settings {

inline constexpr std::int64_t kCommandModifierMask = 1048576;

struct TrayMenuItem {
  std::int64_t id = 0;
  std::optional<std::string> key;
  std::string type = "normal";  // "normal", "separator", "submenu" or "checkbox"
  std::string label;
  std::optional<bool> checked;
  bool disabled = false;
  std::optional<std::vector<TrayMenuItem>> submenu;
  std::optional<std::string> rightText;
  std::optional<std::string> keyEquivalent;
  std::optional<std::int64_t> keyEquivalentModifierMask;
  bool closeOnClick = true;
};

// The next item id of the process.
std::int64_t nextTrayItemId();
void resetTrayItemIdsForTests(std::int64_t next = 1024);

// The facility's map of one item (keys in record order, unset ones left out) and of a menu
// ({"items": [...]}).
OrderedJson trayItemToJson(const TrayMenuItem& item);
OrderedJson trayMenuToJson(const std::vector<TrayMenuItem>& items);

// What a key of the menu asks for.
struct TrayAction {
  enum class Kind { connect, disconnect, globalMode, smartMode, toggleWindow, exitApp, globalNode, foreignNode, appNode, none };
  Kind kind = Kind::none;
  std::string app;   // appNode
  std::string code;  // globalNode, foreignNode, appNode
  bool operator==(const TrayAction&) const = default;
};

struct TrayMenu {
  std::vector<TrayMenuItem> items;
  std::map<std::string, TrayAction> actions;
};

using Translate = std::function<std::string(const std::string& key)>;

// The route label of a selection: "intelligent" reads "auto" unless connected with a
// non-empty fallback; "direct", "fastest" and "ready" read their texts; any other code the
// fallback. Codes compare without regard to case.
std::string routeModeLabel(const std::string& code, ConnectStatus state, const std::string& fallback,
                           const Translate& tr);

// windowLabel: the translated "display_window" or "hide_window".
TrayMenu buildTrayMenu(const VpnSnapshot& snapshot, const std::string& windowLabel, const Translate& tr);
// hintKey: "please_sign_in" for a rebuild, "please_log_in_first" for the first menu.
TrayMenu buildSignedOutTrayMenu(const std::string& hintKey, const std::string& windowLabel, const Translate& tr);

}  // namespace tavo::ui::settings
