// Values the domain hands to the service calls: session header texts, the user agent,
// and the small services the VPN flow uses (UI events, the pending rules value).
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/ffi/domain.hpp"

namespace tavo::ffi {

// "{app locale tag},{device locale}" with every "_" replaced by "-".
std::string accept_language_value(const VpnInputs& inputs);
// "Store/XX;MCC/...;Locale/XX;Timezone/XX" from the first four locale texts.
std::string client_region_header(const VpnInputs& inputs);
// The cached user agent, else asked from the host ("userAgent") and cached when a text.
asio::awaitable<std::optional<std::string>> resolve_user_agent(std::shared_ptr<DomainContext> ctx);
// Sends a UI event to exactly that client, or routed to the newest active client.
bool post_ui_event(bool only_this_client, uint64_t client, UiEventMsg event);
void clear_pending_value(DomainContext& ctx);

}  // namespace tavo::ffi
