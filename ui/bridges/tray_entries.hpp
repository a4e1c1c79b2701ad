#pragma once
// The VPN side of the desktop tray menu: what the menu reads of the VPN settings and the labels
// of region entries. The tray controller (ui/settings/desktop) picks the regions and folds
// rebuild requests.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/shell/models.hpp"
#include "ui/shell/text.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::bridges {

class TrayVpnReader {
 public:
  struct App {
    std::string name;
    std::string code;  // the application's region choice
    std::vector<VpnRegion> regions;
  };
  // snapshot may throw or be absent: every reading then answers its default.
  explicit TrayVpnReader(std::function<const VpnSnapshot&()> snapshot) : snapshot_(std::move(snapshot)) {}
  VpnMode mode() const;
  std::string globalCode() const;
  std::string foreignCode() const;
  std::vector<VpnRegion> globalRegions() const;
  std::vector<VpnRegion> foreignRegions() const;
  std::vector<App> apps() const;

 private:
  template <class T, class F>
  T read(T fallback, F f) const;
  std::function<const VpnSnapshot&()> snapshot_;
};

using Translate = std::function<std::string(const std::string& key)>;
std::string regionLabel(const std::string& code, const std::vector<VpnRegion>& regions, const Translate& tr);
std::string appEntryLabel(const std::string& code, const std::vector<VpnRegion>& appRegions, const Translate& tr);

}  // namespace tavo::ui::bridges
