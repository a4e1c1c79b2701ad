// Table slots 25-50: the named domain operations.
#pragma once

#include <cstdint>
#include <string>

#include "core/ffi/domain.hpp"
#include "core/ffi/tavo_ffi.h"

namespace tavo::ffi {
uint64_t op_connect(uint64_t client, const ConnectArgs* a);
uint64_t op_disconnect(uint64_t client, const DisconnectArgs* a);
uint64_t op_preload_info(uint64_t client);
uint64_t op_switch_mode(uint64_t client, const SwitchModeArgs* a);
uint64_t op_select(uint64_t client, const SelectArgs* a);
// `on` is bit 0 of the switch value.
uint64_t op_set_app_acceleration(uint64_t client, std::string app, bool on);
uint64_t op_set_app_prefs(uint64_t client, const AppPrefsArgs* a);
uint64_t op_select_optimize_node(uint64_t client, uint32_t scope, std::string code, std::string node, std::string app);
uint64_t op_clear_optimize_node(uint64_t client, uint32_t scope, std::string code, std::string app);
uint64_t op_set_auto_optimize(uint64_t client, bool on);
uint64_t op_clear_skeins_local(uint64_t client);
uint64_t op_refresh(uint64_t client, uint32_t kind, uint8_t flag);
// The name text and the work of refresh kind 0-8 (the flag matters only for kind 2); the host's
// notifications start the same jobs.
const char* refresh_name(uint32_t kind);
JobBody refresh_body(uint32_t kind, uint8_t flag);
uint64_t op_routing(uint64_t client, const RoutingFeaturesArg* arg, bool server);
uint64_t op_clear_connection_history(uint64_t client);
uint64_t op_reset_to_defaults(uint64_t client);
uint64_t op_route_next(uint64_t client);
// Pushes the routing rules when selections changed while connected; always Done.
uint64_t op_sync_changed_vpn_rules(uint64_t client);
}  // namespace tavo::ffi
