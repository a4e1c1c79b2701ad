// Fuzzes the parsers of outside input: cached region and application texts, routing-feature
// texts, host reply envelopes and the UTF-8 reading of App's texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ffi/domain.hpp"
#include "core/ffi/text.hpp"

using namespace tavo::ffi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
        case 0:
            if (auto r = parse_region_cache_entry(rest)) (void)write_region_cache_json(*r);
            break;
        case 1:
            if (auto a = parse_app_cache_entry(rest)) (void)write_app_cache_json({*a});
            break;
        case 2: {
            (void)judge_host_reply("getAppsVisitTimes", HostReply{0, rest}, 0);
            (void)host_reply_outcome(HostReply{0, rest});
            break;
        }
        case 3:
            (void)lossy_utf8(data + 1, size - 1);
            break;
        default:
            (void)parse_routing_features(rest);
            break;
    }
    return 0;
}
