// Values the domain hands to the service calls: session header texts, the user agent,
// and the UI events of the VPN flow.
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
// A named service operation as the transport takes it: POST with a MessagePack body, GET
// without one; no host, port, retries or timeouts of its own, client kind 0.
transport::HttpCall build_api_call(std::string name, std::string path, uint8_t method, std::string body,
                                   transport::Pairs query = {});
// The session headers of the domain's service calls, from the inputs and the cached agent.
transport::SessionHeaders domain_session_headers(DomainContext& ctx);
// The send step of every named service operation: waits for the transport, resolves the user
// agent, fills the session headers and runs the request job. No reply when the transport
// never becomes ready.
asio::awaitable<std::optional<transport::ExchangeReply>> send_with_session_headers(
    std::shared_ptr<DomainContext> ctx, std::optional<uint64_t> client, transport::HttpCall call);
// Sends a UI event to exactly that client, or routed to the newest active client.
bool post_ui_event(bool only_this_client, uint64_t client, UiEventMsg event);

}  // namespace tavo::ffi
