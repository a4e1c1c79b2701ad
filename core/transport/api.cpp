/*
 * Starts transport work for a client and delivers the replies through the transport's sink. Each
 * start function checks its arguments, takes a request id, spawns a detached job on the
 * transport's executor and returns the id at once; 0 means refused and nothing was started. The
 * reply comes later from the job, addressed to the client in its CallContext. domain_call differs:
 * its caller awaits it and gets the reply as well.
 */
#include "core/transport/api.hpp"

namespace tavo::transport {

std::string_view host_method_name(std::uint32_t kind) {
  // The position is the kind, so kind 4 is "rules.set"; inserting a name in the middle would
  // renumber those after it. A kind past the end gets an empty view.
  static constexpr std::string_view names[] = {
      "tunnel.start",          "tunnel.stop",         "tunnel.status",        "tunnel.connectTime",
      "rules.set",             "vpn.optimize",        "vpn.route.next",       "vpn.auto.selected.get",
      "vpn.direct",            "setNetworkLock",      "getAppLearnMode",      "setAppLearnMode",
      "getAppsLearnList",      "setAppsLearnList",    "getAppsVisitTimes",    "clearAppsVisitTimes",
      "userAgent",             "vpn.baseUrl.get",     "vpn.catalog.etag.get", "vpn.catalog.seed.set"};
  return kind < std::size(names) ? names[kind] : std::string_view();
}

namespace {
// Takes its arguments by value: the coroutine outlives the start call, and its shared_ptr keeps
// the transport alive until the reply is sent.
asio::awaitable<void> raw_job(std::shared_ptr<Transport> t, CallContext ctx, HttpCall call) {
  auto reply = co_await run_download(t, ctx, std::move(call));
  t->sink().send_to_client(ctx.client, std::move(reply));
}

asio::awaitable<void> select_job(std::shared_ptr<Transport> t, CallContext ctx, bool force) {
  auto reply = co_await t->select_endpoint(ctx, force);
  t->sink().send_to_client(ctx.client, std::move(reply));
}

asio::awaitable<void> switch_job(std::shared_ptr<Transport> t, CallContext ctx, Endpoint e) {
  auto reply = co_await t->switch_endpoint(ctx, std::move(e));
  // A switch may yield no reply, and then the client is sent nothing.
  if (reply) t->sink().send_to_client(ctx.client, std::move(*reply));
}
}  // namespace

std::uint64_t start_raw_request(const std::shared_ptr<Transport>& t, std::uint64_t client, HttpCall call,
                                SessionHeaders headers) {
  if (!t || (call.client_kind != 0 && call.client_kind != 2) || call.method > 1) return 0;
  CallContext ctx{std::move(headers), client, t->next_request_id()};
  // Copied out first, because ctx is moved into the job on the next line.
  auto id = ctx.request_id;
  asio::co_spawn(t->executor(), raw_job(t, std::move(ctx), std::move(call)), asio::detached);
  return id;
}

std::uint64_t start_select_endpoint(const std::shared_ptr<Transport>& t, std::uint64_t client, bool force,
                                    SessionHeaders headers) {
  if (!t) return 0;
  CallContext ctx{std::move(headers), client, t->next_request_id()};
  auto id = ctx.request_id;
  asio::co_spawn(t->executor(), select_job(t, std::move(ctx), force), asio::detached);
  return id;
}

std::uint64_t start_switch_endpoint(const std::shared_ptr<Transport>& t, std::uint64_t client,
                                    std::int32_t type, Endpoint endpoint, SessionHeaders headers) {
  // The range check comes before the cast, so only 0 to 2 become an EndpointType; the result
  // replaces whatever type the endpoint came with.
  if (!t || type < 0 || type > 2) return 0;
  endpoint.type = static_cast<EndpointType>(type);
  CallContext ctx{std::move(headers), client, t->next_request_id()};
  auto id = ctx.request_id;
  asio::co_spawn(t->executor(), switch_job(t, std::move(ctx), std::move(endpoint)), asio::detached);
  return id;
}

asio::awaitable<ExchangeReply> domain_call(std::shared_ptr<Transport> t, CallContext ctx, HttpCall call) {
  auto res = co_await t->send(ctx, build_http_request(call), build_call_options(call, 4));
  // The client is served before the reply is moved out to the caller; the other way round, it
  // would be sent a moved-from reply.
  t->sink().send_to_client(ctx.client, res.reply);
  co_return std::move(res.reply);
}

}  // namespace tavo::transport
