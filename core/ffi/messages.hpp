// Core messages (the in-memory form of every reply) and their conversion into C records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/ffi/tavo_ffi.h"
#include "core/ffi/vpn_state.hpp"

namespace tavo::ffi {

struct PrefValue {
    uint8_t type = 0;  // 0 remove, 1 bool, 2 int, 3 string, 4 string list
    bool b = false;
    int64_t i = 0;
    std::string s;
    std::vector<std::string> list;

    static PrefValue remove() { return {}; }
    static PrefValue boolean(bool v) { PrefValue p; p.type = 1; p.b = v; return p; }
    static PrefValue integer(int64_t v) { PrefValue p; p.type = 2; p.i = v; return p; }
    static PrefValue text(std::string v) { PrefValue p; p.type = 3; p.s = std::move(v); return p; }
    static PrefValue texts(std::vector<std::string> v) { PrefValue p; p.type = 4; p.list = std::move(v); return p; }
    bool operator==(const PrefValue&) const = default;
};

struct PrefEntry {
    std::string key;
    PrefValue value;
};

struct ExchangeReplyMsg {
    uint64_t request_id = 0;
    uint32_t origin = 0;
    uint32_t client_kind = 0;
    uint32_t method = 0;
    std::string name, target;
    uint32_t status = 0;
    uint32_t failure_kind = 0;
    std::string failure_message;
    PairList headers;
    std::optional<std::pair<int32_t, std::string>> envelope;  // code, message
    bool unauthorised = false;
    // Shared with the exchange that read them: handed on to App without a copy.
    std::shared_ptr<const std::vector<uint8_t>> envelope_data, body;
    std::string api_host, timings;
    uint32_t duration_ms = 0;
};

struct LogMsg {
    uint64_t request_id = 0;
    uint8_t level = 1;
    uint8_t category = 0;
    std::string text;
};

struct BytesMsg {
    std::string bytes;
};

struct EndpointEntry {
    uint32_t type = 0;  // 0 https, 1 vless, 2 no_dns
    std::string base_url, ip;
    uint16_t port = 0;
    std::string domain;
    bool current = false;
    std::string host_text;
};

struct EndpointListMsg {
    uint64_t request_id = 0;
    bool success = false;
    std::vector<EndpointEntry> entries;
};

struct ResolvedEndpointMsg {
    std::optional<std::string> resolved_base_url, wildcard_label, resolved_endpoint;
};

struct CommandResultMsg {
    uint64_t request_id = 0;
    uint32_t outcome = 0;
    std::string text1, text2, text3;
    int32_t code = 0;
    bool flag = false;
    std::vector<std::pair<std::string, uint64_t>> values;
    int32_t code2 = 0;
    uint32_t stage = 0;
    // Work that starts once the result has gone to the client (never part of the record).
    std::function<void()> after;
};

struct HostCallMsg {
    uint64_t call_id = 0;
    std::string call;
};

struct StatePartMsg {
    StatePart part;
};

struct PrefWriteBackMsg {
    std::string key;
    PrefValue value;
};

struct UiEventMsg {
    uint32_t kind = 0;
    bool flag = false;
    std::string text1, text2;
};

struct PrefListMsg {
    std::vector<PrefEntry> entries;
};

struct ProbeStep {
    std::string stage;
    uint64_t seconds = 0;
    uint32_t nanos = 0;
};

struct ProbeReplyMsg {
    uint64_t session_id = 0;
    uint32_t outcome = 0;
    std::vector<ProbeStep> steps;
    std::string last_stage, error;
};

struct ApiSpeedTestEntry {
    uint32_t endpoint_type = 0;
    std::string key;
    std::optional<std::string> domain;
    bool wildcard = false, from_base_list = false, reused = false, selected = false;
    uint32_t result = 0;
    std::optional<uint32_t> latency_ms;
    uint32_t elapsed_ms = 0;
    std::optional<uint16_t> status;
    std::optional<std::string> error;
};

struct ApiSpeedTestMsg {
    uint32_t trigger = 0;
    bool flag = false;
    std::vector<ApiSpeedTestEntry> entries;
};

// The variant index is the reply kind.
using CoreMessage = std::variant<ExchangeReplyMsg, LogMsg, BytesMsg, EndpointListMsg, ResolvedEndpointMsg,
                                 CommandResultMsg, HostCallMsg, StatePartMsg, PrefWriteBackMsg, UiEventMsg,
                                 PrefListMsg, ProbeReplyMsg, ApiSpeedTestMsg>;

inline int32_t message_kind(const CoreMessage& m) { return static_cast<int32_t>(m.index()); }

// Converts (consumes) one message into its C record.
std::pair<int32_t, void*> reply_to_c_record(CoreMessage&& message);
// Releases a record of the given kind (as its free slot does).
void free_record_of_kind(int32_t kind, void* record);

// Records of the synchronous slots.
VpnInitRecord* build_init_record(const ViewPart& view, const PresencePart& presence, const CataloguePart& cat,
                                 const DetailsPart& details, const RoutingPart& routing, bool token_present,
                                 int64_t user_id, std::string email);
BytesRecord* build_bytes_record(std::string bytes);
EndpointListRecord* build_endpoint_list_record(EndpointListMsg&& msg);

// Free functions shared by records of equal payload size.
template <size_t Payload>
void free_record(void* record);

extern "C" {
void tavo_free_p16(void* r);
void tavo_free_p24(void* r);
void tavo_free_p32(void* r);
void tavo_free_p40(void* r);
void tavo_free_p48(void* r);
void tavo_free_p64(void* r);
void tavo_free_p72(void* r);
void tavo_free_p96(void* r);
void tavo_free_p208(void* r);
void tavo_free_p632(void* r);
}

}  // namespace tavo::ffi

namespace tavo::ffi {
struct PrefSpecRow {
    const char* key;
    uint32_t type;
    uint32_t role;
};
PrefSpecList* build_pref_spec_list(const PrefSpecRow* rows, size_t count);
}  // namespace tavo::ffi
