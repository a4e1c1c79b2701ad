#pragma once
// The business endpoint switch of the debug tools: the endpoints the core knows (the one in
// use marked), a choice from a dialog, and the switch through the core. One load at a time;
// choosing the endpoint in use sends nothing.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/bridges/transport.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui::diagnostics {

using bridges::BusinessEndpoint;

struct BusinessEndpointChoice {
  BusinessEndpoint endpoint;
  bool isCurrent = false;
};

// "HTTPS", "VLESS" or "NO_DNS".
std::string endpointKindName(const BusinessEndpoint& e);
// The base address for HTTPS; "domain (ip:port)" for the other two.
std::string endpointDescription(const BusinessEndpoint& e);
// "Current:\n[Current] KIND\ndescription", or "Current:\nNone".
std::string currentEndpointText(const std::vector<BusinessEndpointChoice>& list);

struct EndpointSwitchDeps {
  // The core's endpoint selection (refresh flag) and switch; both answer an empty or failed
  // selection while the transport is not ready.
  Hook<void(bool refresh, std::function<void(std::vector<BusinessEndpointChoice>)>)> fetch;
  Hook<void(const BusinessEndpoint&, std::function<void(bool)>)> apply;
  // The endpoint dialog: the list, then the chosen entry (nothing when cancelled).
  Hook<void(const std::vector<BusinessEndpointChoice>&,
            std::function<void(std::optional<BusinessEndpointChoice>)>)>
      choose;
  Hook<void()> showOverlay, hideOverlay;
  Hook<std::string(const std::string&)> translate;
  Hook<void(const std::string& text, const std::string& kind)> notify;
  Hook<bool()> mounted;
  Hook<void()> changed;  // the list or the loading flag changed
};

class EndpointSwitch {
 public:
  explicit EndpointSwitch(EndpointSwitchDeps deps) : d_(std::move(deps)) {}
  const std::vector<BusinessEndpointChoice>& endpoints() const { return endpoints_; }
  bool loading() const { return loading_; }
  // The panel's row text.
  std::string rowLabel() const { return loading_ ? "Loading Business Endpoints..." : "Switch Business Endpoint"; }
  void load(bool refresh, std::function<void()> done = {});
  // The panel's variant (keeps the list, reloads after a switch).
  void switchEndpoint(std::function<void()> done = {});
  // The TV variant: loads each time under the overlay and keeps nothing.
  void switchEndpointTv(std::function<void()> done = {});

 private:
  void applyChoice(std::optional<BusinessEndpointChoice> choice, bool reload, std::function<void()> done);
  void changed() { d_.changed(); }
  EndpointSwitchDeps d_;
  std::vector<BusinessEndpointChoice> endpoints_;
  bool loading_ = false;
};

}  // namespace tavo::ui::diagnostics
