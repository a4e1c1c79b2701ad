// Public interface of corvel_rules, the engine's routing rules:
//  - records.hpp        route configuration, catalogue, seed and node-choice records (MessagePack, both
//  layouts)
//  - compiled_rules.hpp rule compilation and lookups (names, regexps, prefixes, geoip, name lists)
//  - catalog.hpp        selection words and message, catalogue projection, section merge, etag texts
//  - caches.hpp         route cache (route.bin/check.sum) and catalogue store (catalog.bin/.etag/.seed)
//  - storage.hpp        file-store interface and the private atomic POSIX store
//  - applied_rules.hpp  applied-rules snapshot and apply_rules
//  - node_select.hpp    optimise, route_next, current nodes, re-application
//  - route_decision.hpp per-flow route decision, routing state and caches, engine context
//  - rebuild.hpp        rebuild_cache and rebuild_routing
//  - mesh_route.hpp     mesh route search
//  - services.hpp       route reply decoding and the DNS-side tests over the applied rules
//  - log.hpp            log sink the engine installs
#pragma once

#include "engine/rules/applied_rules.hpp"
#include "engine/rules/caches.hpp"
#include "engine/rules/catalog.hpp"
#include "engine/rules/compiled_rules.hpp"
#include "engine/rules/log.hpp"
#include "engine/rules/mesh_route.hpp"
#include "engine/rules/node_select.hpp"
#include "engine/rules/rebuild.hpp"
#include "engine/rules/records.hpp"
#include "engine/rules/route_decision.hpp"
#include "engine/rules/services.hpp"
#include "engine/rules/storage.hpp"
