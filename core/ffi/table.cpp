// The exported operation table. Every entry catches everything: nothing crosses the C boundary.
#include "core/ffi/api_ops.hpp"
#include "core/ffi/domain.hpp"
#include "core/ffi/ops.hpp"
#include "core/vpn/region_actions.hpp"
#include "core/ffi/runtime.hpp"
#include "core/ffi/tavo_ffi.h"
#include "core/ffi/text.hpp"
#include "core/ffi/transport_hooks.hpp"

namespace tavo::ffi {
namespace {

// Runs f and turns a thrown exception into fallback, since a C caller has no way to catch one. The
// result type is whatever f returns. The fallback parameter takes no part in template deduction,
// so a uint64_t{0} or a typed null pointer is converted to that type. It is built before the try
// block is entered, so callers pass plain zeros and null pointers, which cannot throw.
template <typename F>
auto guarded(F&& f, decltype(f()) fallback) noexcept -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        return fallback;
    }
}

// Counterpart for calls without a result. A caught exception is dropped, so the caller gets no
// sign that the work stopped part way.
template <typename F>
void guarded_void(F&& f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

// Gate for the request, select and switch entries: while the context is null they answer 0 and
// never reach the hooks. The check is made anew on each call, so nothing about the transport state
// is cached here.
bool transport_started() { return transport_context() != nullptr; }

extern "C" {

// A 0 from this entry can mean that the implementation threw, so the host cannot treat 0 as proof
// of a successful attach.
uint64_t s_attach(const AttachRecord* r) { return guarded([&] { return tavo_attach_impl(r); }, uint64_t{0}); }
uint8_t s_transport_init(uint64_t c, const TransportConfigRecord* r) {
    return guarded([&] { return transport_init_impl(c, r); }, uint8_t{0});
}
void s_detach(uint64_t c) { guarded_void([&] { transport_detach_impl(c); }); }
// Two paths give 0 here: no transport context yet, or an exception on the way. The literal 0 in
// the conditional takes the type of the hook's result, so both branches agree.
uint64_t s_http_request(uint64_t c, const HttpRequestRecord* r, const SessionHeadersRecord* h) {
    return guarded([&] { return transport_started() ? transport_hooks()->http_request(c, r, h) : 0; }, uint64_t{0});
}
void s_clear_pool(uint32_t kind) { guarded_void([&] { clear_connection_pool_impl(kind); }); }
uint64_t s_select_endpoint(uint64_t c, int32_t force, const SessionHeadersRecord* h) {
    return guarded([&] { return transport_started() ? transport_hooks()->select_endpoint(c, force, h) : 0; },
                   uint64_t{0});
}
uint64_t s_switch_endpoint(uint64_t c, const SwitchEndpointRecord* e, const SessionHeadersRecord* h) {
    return guarded([&] { return transport_started() ? transport_hooks()->switch_endpoint(c, e, h) : 0; },
                   uint64_t{0});
}
// A null from the parser hook is replaced by a record built from a default EndpointListMsg, so
// unparsable input can still yield a record that has to be freed. Null is left for the case where
// parsing or building throws. The lambda names its return type so that both return statements
// agree.
EndpointListRecord* s_parse_endpoints(int32_t format, const uint8_t* bytes, uint64_t len) {
    return guarded(
        [&]() -> EndpointListRecord* {
            EndpointListRecord* r = transport_hooks()->parse_endpoints(format, bytes, len);
            if (r != nullptr) return r;
            return build_endpoint_list_record(EndpointListMsg{});
        },
        static_cast<EndpointListRecord*>(nullptr));
}
VpnInitRecord* s_vpn_init(uint64_t c, const VpnInitConfig* cfg) {
    return guarded([&] { return vpn_init_impl(c, cfg); }, static_cast<VpnInitRecord*>(nullptr));
}
PrefSpecList* s_pref_specs() { return guarded([&] { return pref_specs_impl(); }, static_cast<PrefSpecList*>(nullptr)); }
void s_update_inputs(const VpnInputsRecord* r) { guarded_void([&] { update_inputs_impl(r); }); }
void s_host_notify(uint64_t c, uint32_t kind, const uint8_t* t, uint64_t n) {
    guarded_void([&] { host_notify_impl(c, kind, t, n); });
}
void s_host_reply(uint64_t client, uint64_t id, const HostReplyRecord* r) {
    guarded_void([&] { host_reply_impl(client, id, r); });
}
// Holds index 18 in the table. Dropping it would shift each later slot down by one and break hosts
// that call by position.
uint64_t s_reserved18() { return 0; }
void s_subscribe_events(uint64_t c) { guarded_void([&] { subscribe_events_impl(c); }); }
// Unlike the command entries below, this one hands the raw pointer and length pairs on instead of
// converting them with read_text first.
BytesRecord* s_selected_optimize_node(uint32_t scope, const uint8_t* code, uint64_t cl, const uint8_t* app,
                                      uint64_t al) {
    return guarded([&] { return selected_optimize_node_impl(scope, code, cl, app, al); },
                   static_cast<BytesRecord*>(nullptr));
}
void s_sync_disconnected() { guarded_void([] { sync_disconnected_impl(); }); }
void s_set_connect_status(uint8_t running) { guarded_void([&] { set_connect_status_impl(running); }); }
void s_reset_mode_state() { guarded_void([] { reset_mode_state_impl(); }); }
void s_mark_state_ready() { guarded_void([] { mark_state_ready_impl(); }); }

// The expression is placed inside the lambda, so converting arguments with read_text or
// read_text_list is guarded too, not just the operation itself. The expansion contains the return
// statement, so it must be the last thing in a function.
#define TAVO_OP(expr) return guarded([&] { return (expr); }, uint64_t{0})

uint64_t s_connect(uint64_t c, const ConnectArgs* a) { TAVO_OP(op_connect(c, a)); }
uint64_t s_disconnect(uint64_t c, const DisconnectArgs* a) { TAVO_OP(op_disconnect(c, a)); }
uint64_t s_switch_mode(uint64_t c, const SwitchModeArgs* a) { TAVO_OP(op_switch_mode(c, a)); }
uint64_t s_select(uint64_t c, const SelectArgs* a) { TAVO_OP(op_select(c, a)); }
uint64_t s_preload_info(uint64_t c) { TAVO_OP(op_preload_info(c)); }
// Only the lowest bit of the flag counts: 1 and 3 switch on, 0 and 2 switch off. Entries that test
// for non-zero, such as s_set_auto_optimize, would take 2 as on.
uint64_t s_set_app_acceleration(uint64_t c, const uint8_t* p, uint64_t n, uint8_t on) {
    TAVO_OP(op_set_app_acceleration(c, read_text(p, n), (on & 1) != 0));
}
uint64_t s_remove_app(uint64_t c, const uint8_t* p, uint64_t n, uint8_t mode) {
    TAVO_OP(op_remove_app(c, read_text(p, n), mode));
}
uint64_t s_unblock_app(uint64_t c, const uint8_t* p, uint64_t n) { TAVO_OP(op_unblock_app(c, read_text(p, n))); }
uint64_t s_clear_apps(uint64_t c, uint8_t mode) { TAVO_OP(op_clear_apps(c, mode)); }
uint64_t s_add_app(uint64_t c, const uint8_t* p, uint64_t n) { TAVO_OP(op_add_app(c, read_text(p, n))); }
uint64_t s_batch_auto_apps(uint64_t c, const TavoText* t, uint64_t n) {
    TAVO_OP(op_batch_auto_apps(c, read_text_list(t, n)));
}
uint64_t s_batch_delete_apps(uint64_t c, const TavoText* t, uint64_t n) {
    TAVO_OP(op_batch_delete_apps(c, read_text_list(t, n)));
}
uint64_t s_set_app_prefs(uint64_t c, const AppPrefsArgs* a) { TAVO_OP(op_set_app_prefs(c, a)); }
uint64_t s_block_list(uint64_t c) { TAVO_OP(op_block_list(c)); }
// The app pair comes before the code pair here, while the optimize-node entries take code first.
// Both pairs have the same C types, so swapped arguments would compile without a warning.
uint64_t s_favorite_region(uint64_t c, uint32_t scope, const uint8_t* app, uint64_t app_len, const uint8_t* code,
                           uint64_t code_len, uint8_t favorite) {
    TAVO_OP(op_favorite_region(c, scope, read_text(app, app_len), read_text(code, code_len), favorite != 0));
}
uint64_t s_clear_skeins_local(uint64_t c) { TAVO_OP(op_clear_skeins_local(c)); }
uint64_t s_select_optimize_node(uint64_t c, uint32_t scope, const uint8_t* code, uint64_t cl, const uint8_t* node,
                                uint64_t nl, const uint8_t* app, uint64_t al) {
    TAVO_OP(op_select_optimize_node(c, scope, read_text(code, cl), read_text(node, nl), read_text(app, al)));
}
uint64_t s_clear_optimize_node(uint64_t c, uint32_t scope, const uint8_t* code, uint64_t cl, const uint8_t* app,
                               uint64_t al) {
    TAVO_OP(op_clear_optimize_node(c, scope, read_text(code, cl), read_text(app, al)));
}
uint64_t s_set_auto_optimize(uint64_t c, uint8_t on) { TAVO_OP(op_set_auto_optimize(c, on != 0)); }
uint64_t s_route_next(uint64_t c) { TAVO_OP(op_route_next(c)); }
uint64_t s_refresh(uint64_t c, uint32_t kind, uint8_t flag) { TAVO_OP(op_refresh(c, kind, flag)); }
// Shares op_routing with s_routing_set_override; the last argument alone tells the two apart, true
// here and false there.
uint64_t s_routing_apply_server(uint64_t c, const RoutingFeaturesArg* a) { TAVO_OP(op_routing(c, a, true)); }
uint64_t s_routing_set_override(uint64_t c, const RoutingFeaturesArg* a) { TAVO_OP(op_routing(c, a, false)); }
uint64_t s_clear_connection_history(uint64_t c) { TAVO_OP(op_clear_connection_history(c)); }
uint64_t s_reset_to_defaults(uint64_t c) { TAVO_OP(op_reset_to_defaults(c)); }
uint64_t s_sync_changed_vpn_rules(uint64_t c) { TAVO_OP(op_sync_changed_vpn_rules(c)); }

uint64_t s_probe_start(uint64_t c, const ProbeRequestRecord* r) {
    return guarded([&] { return transport_hooks()->probe_start(c, r); }, uint64_t{0});
}
void s_probe_cancel(uint64_t s) { guarded_void([&] { transport_hooks()->probe_cancel(s); }); }
// Takes the same kind of 64-bit value as s_probe_cancel. A returned record goes back through slot
// 53, and null must be expected because an exception ends that way.
BytesRecord* s_probe_stage(uint64_t s) {
    return guarded([&] { return transport_hooks()->probe_stage(s); }, static_cast<BytesRecord*>(nullptr));
}

}  // extern "C"

// Filled by position, so the order must match TavoOpTable exactly. The compiler rejects a wrong
// signature but not two swapped entries of equal type, and all free slots share one type. The
// number in each tavo_free_p name equals the arena offset of the record released there: 208 for
// ExchangeReplyRecord in slot 4, 632 for VpnInitRecord in slot 51. An entry left off the end would
// silently become null.
const TavoOpTable kTable = {
    s_attach, s_transport_init, s_detach, s_http_request,
    tavo_free_p208, tavo_free_p32, tavo_free_p16, tavo_free_p32, tavo_free_p72,
    s_clear_pool, s_select_endpoint, s_switch_endpoint, s_parse_endpoints,
    s_vpn_init, s_pref_specs, s_update_inputs, s_host_notify, s_host_reply, s_reserved18, s_subscribe_events,
    s_selected_optimize_node, s_sync_disconnected, s_set_connect_status, s_reset_mode_state, s_mark_state_ready,
    s_connect, s_disconnect, s_switch_mode, s_select, s_preload_info, s_set_app_acceleration, s_remove_app,
    s_unblock_app, s_clear_apps, s_add_app, s_batch_auto_apps, s_batch_delete_apps, s_set_app_prefs, s_block_list,
    s_favorite_region, s_clear_skeins_local, s_select_optimize_node, s_clear_optimize_node, s_set_auto_optimize,
    s_route_next, s_refresh, s_routing_apply_server, s_routing_set_override, s_clear_connection_history,
    s_reset_to_defaults, s_sync_changed_vpn_rules,
    tavo_free_p632, tavo_free_p16, tavo_free_p16,
    tavo_free_p96, tavo_free_p24, tavo_free_p48, tavo_free_p64, tavo_free_p40, tavo_free_p16,
    s_probe_start, s_probe_cancel, s_probe_stage,
    tavo_free_p64, tavo_free_p24,
};

}  // namespace
}  // namespace tavo::ffi

// Hands out the address of static storage: it is the same on each call, stays valid while the
// library is loaded and must not be freed. The attribute keeps the symbol visible even when the
// build hides symbols by default.
extern "C" __attribute__((visibility("default"))) const TavoOpTable* zq(void) { return &tavo::ffi::kTable; }
