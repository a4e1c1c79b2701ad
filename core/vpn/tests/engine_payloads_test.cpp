// The core's tunnel payloads read by the engine's own readers, and the engine's answer read by
// the core: the node choice ("vpn.optimize"), the direct addresses ("vpn.direct") and the
// nodes in use ("vpn.auto.selected.get"). Bad payloads handed to the engine's C interface end
// with an error text and leave the engine's choice as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/ffi/domain.hpp"
#include "core/vpn/app_support.hpp"
#include "core/vpn/auto_node.hpp"
#include "core/vpn/optimize.hpp"
#include "engine/lifecycle/corvel.h"
#include "engine/lifecycle/payload.hpp"
#include "engine/lifecycle/rules_routing.hpp"
#include "engine/lifecycle/services.hpp"
#include "engine/rules/records.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "testing/service/standin.hpp"

namespace {

using tavo::ffi::OptimizePayload;
using Bytes = std::vector<uint8_t>;

// The core's encoders return their bytes in a std::string, while the engine's decoders take a byte
// span. The span points into the string, so the string must live through the decode call; a
// temporary does when it is made in the same expression, as for the empty address list below.
std::span<const uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An absent node must stay absent. Turned into an empty text, a nil on the wire would equal an
// empty name, and the round-trip comparison could no longer tell the two apart.
std::optional<std::string> text(const std::optional<corvel::rules::Text>& t) {
    if (!t) return std::nullopt;
    return std::string(t->view());
}

// The engine's record in the core's terms; the automatic flags must be present.
OptimizePayload as_core(const corvel::lifecycle::OptimizeNodeSelect& s) {
    OptimizePayload p;
    p.local = text(s.local);
    p.across = text(s.across);
    for (const auto& [app, node] : s.service) p.service.emplace_back(std::string(app.view()), text(node));
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. value_or(false)
    // below lets the copy go on, so the caller's comparison still runs.
    EXPECT_TRUE(s.auto_local.has_value());
    EXPECT_TRUE(s.auto_across.has_value());
    p.auto_local = s.auto_local.value_or(false);
    p.auto_across = s.auto_across.value_or(false);
    for (const auto& [app, flag] : s.auto_service) p.auto_service.emplace_back(std::string(app.view()), flag);
    return p;
}

TEST(EnginePayloads, TheEngineReadsEveryNodeChoiceTheCoreSends) {
    OptimizePayload pins;
    pins.local = "cn-1";
    pins.across = "us1";
    pins.service = {{"video", "jp-2"}, {"game", std::nullopt}};
    pins.auto_service = {{"video", false}, {"game", true}};
    OptimizePayload all_auto;
    all_auto.auto_local = all_auto.auto_across = true;
    OptimizePayload unicode;
    unicode.across = "香港-01";
    unicode.service = {{"视频", "hk 2"}};
    unicode.auto_service = {{"视频", false}};
    OptimizePayload many;
    // Forty entries do not fit MessagePack's one-byte array header, which ends at 15. The values
    // are mixed: app0, app3 and so on up to app39 have no node (14 of them), and the even ones
    // carry a true flag. So app1 goes out with n1 and false, app3 with nil and false.
    for (int i = 0; i < 40; ++i) {
        many.service.emplace_back("app" + std::to_string(i), i % 3 ? std::optional<std::string>("n" + std::to_string(i))
                                                                  : std::nullopt);
        many.auto_service.emplace_back("app" + std::to_string(i), i % 2 == 0);
    }
    const struct {
        const char* label;
        OptimizePayload payload;
    } cases[] = {{"nothing pinned", OptimizePayload{}},
                 {"pins in every scope", pins},
                 {"the engine chooses everywhere", all_auto},
                 {"non-ASCII names", unicode},
                 {"forty applications (array16)", many}};
    for (const auto& c : cases) {
        // Encode with the core, decode with the engine, bring the result back into the core's
        // record and compare. A field that one side drops shows up as a difference even when the
        // decode itself succeeds.
        const std::string bytes = tavo::ffi::encode_optimize_payload(c.payload);
        auto read = corvel::lifecycle::decode_optimize(span_of(bytes));
        ASSERT_TRUE(read.value) << c.label << ": " << read.error;
        EXPECT_EQ(as_core(*read.value), c.payload) << c.label;
    }
}

TEST(EnginePayloads, TheEngineReadsTheDirectAddressesTheCoreCollects) {
    // Nodes named by literals, URLs, host names and zone-scoped addresses: only the literals
    // go out, and the engine parses every one of them.
    auto region = [](std::string code, std::vector<std::string> addresses) {
        tavo::ffi::RegionEntry r;
        r.code = std::move(code);
        tavo::ffi::NodeGroup g;
        g.name = r.code + "-1";
        for (auto& a : addresses) {
            tavo::ffi::Node node;
            node.type = "vless";
            node.addr = std::move(a);
            g.nodes.push_back(std::move(node));
        }
        r.groups.push_back(std::move(g));
        return r;
    };
    const std::vector<tavo::ffi::RegionEntry> regions = {
        region("US", {"203.0.113.7:443", "vless://id@[2001:db8::9]:443?sni=x", "node.example.com:443", "https://x/path"}),
        region("JP", {" 198.51.100.1 ", "fe80::1%eth0", "203.0.113.7"})};
    const auto list = tavo::ffi::collect_direct_candidates(regions);
    EXPECT_EQ(list, (std::vector<std::string>{"198.51.100.1", "2001:db8::9", "203.0.113.7"}));
    const std::string bytes = tavo::ffi::encode_direct_addrs(list);
    auto read = corvel::lifecycle::decode_direct_addrs(span_of(bytes));
    ASSERT_TRUE(read.value) << read.error;
    ASSERT_EQ(read.value->size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ((*read.value)[i], *corvel::rules::IpAddr::parse(list[i])) << i;
    // The empty list (nothing to bypass) is a valid payload too.
    auto none = corvel::lifecycle::decode_direct_addrs(span_of(tavo::ffi::encode_direct_addrs({})));
    ASSERT_TRUE(none.value) << none.error;
    EXPECT_TRUE(none.value->empty());
}

TEST(EnginePayloads, TheCoreReadsTheNodesTheEngineReports) {
    using corvel::rules::AutoSelectedNodes;
    using corvel::rules::Text;
    AutoSelectedNodes some;
    some.local = Text("cn-1");
    some.service = {{Text("game"), std::nullopt}, {Text("video"), Text("jp-2")}};
    AutoSelectedNodes across_only;
    across_only.across = Text("us1");
    const struct {
        const char* label;
        AutoSelectedNodes nodes;
        tavo::ffi::AutoNodeReport want;
    } cases[] = {
        {"none yet", AutoSelectedNodes{}, {}},
        {"local and applications", some, {"cn-1", "", {{"game", ""}, {"video", "jp-2"}}}},
        {"across only", across_only, {"", "us1", {}}},
    };
    for (const auto& c : cases) {
        // The other direction: the engine writes and the core reads. The core's report has no
        // optional nodes, so an absent one arrives as an empty text, as for game, which is nullopt
        // here and "" in the wanted report.
        const Bytes bytes = corvel::rules::encode_auto_selected_nodes(c.nodes);
        auto report = tavo::ffi::parse_auto_node_reply(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(report) << c.label;
        EXPECT_EQ(*report, c.want) << c.label;
    }
}

// An engine with the real routing over a catalogue of one region "US" with nodes us1 and us2,
// served by the route-catalogue stand-in.
class EngineHandle : public ::testing::Test {
protected:
    void SetUp() override {
        corvel::lifecycle::set_services_factory(corvel::lifecycle::engine_services_factory());
        namespace r = corvel::rules;
        r::CatalogSections s;
        r::CatalogNodes n;
        n.uuid = {99, 1};
        n.global_usable = n.across_usable = true;
        n.serial = {r::SerialEntry{"us1", r::SocketAddr::v4({1, 1, 1, 1}, 443)},
                    r::SerialEntry{"us2", r::SocketAddr::v4({2, 2, 2, 2}, 443)}};
        // The across lane gets the same options as the global one, so both us1 and us2 can be used
        // there; the pin case below starts on us1 and moves to us2.
        n.global = {r::LaneOption{"US", {"us1@1.1.1.1:443", "us2@2.2.2.2:443"}, {}}};
        n.across = n.global;
        s.nodes = n;
        s.apps = r::CatalogApps{};
        s.dns = r::CatalogDns{"8.8.8.8", r::DirectMode::Local};
        s.geoip = r::Text("g");
        s.bypass = r::Text("b");
        s.direct = r::Text("d");
        s.proxy = r::Text("p");
        standin_.set_catalog(r::encode_catalog_sections(s, r::Layout::Map), "n1.a1.d1.g1.b1.di1.p1");
        // mkdtemp replaces the six X in place, so the template has to be a writable array. dir_
        // keeps the name because TearDown removes the directory by it.
        char tmpl[] = "/tmp/tavo_core_payloads_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        corvel::lifecycle::NoDnsEndpoint ep;
        ep.ip = *corvel::lifecycle::IpAddr::parse("127.0.0.1");
        ep.port = standin_.port();
        ep.domain = "localhost";
        route_ = corvel::lifecycle::encode_api_route({ep});
        headers_ = corvel::lifecycle::encode_header_map({{"user-agent", "t"}, {"authorization", "h.eyJkaWQiOjk5fQ.s"}});
        // The config holds pointers and lengths only. What they point to are members of the
        // fixture, so the bytes stay valid as long as the engine handle does and not just for this
        // call.
        const CorvelConfig cfg{route_.data(), route_.size(), dir_.c_str(), headers_.data(), headers_.size()};
        CorvelCallbacks cb{nullptr, nullptr, nullptr};
        ASSERT_EQ(corvel_new(&cfg, &cb, &h_), 0);
        tavo::msgpack::Writer sel;  // "US" in the global scope
        // The same four-element array that the core pushes as its rules, with the region in the
        // third place. The comma operator runs left to right, so the elements are written in this
        // order.
        sel.array_header(4), sel.str(""), sel.str(""), sel.str("US"), sel.map_header(0);
        const auto rules = sel.take();
        ASSERT_EQ(corvel_update_rules(h_, rules.data(), rules.size()), 0) << corvel_last_error(h_);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an ASSERT in SetUp failed, so the handle may still be
        // null. The engine goes first, before its services factory and its directory are taken
        // away.
        if (h_) corvel_destroy(h_);
        corvel::lifecycle::set_services_factory(nullptr);
        std::filesystem::remove_all(dir_);
    }
    // The engine's report as the core reads it.
    tavo::ffi::AutoNodeReport in_use() {
        // The C call must succeed and its bytes must be readable by the core. For an unreadable
        // answer an empty report is returned, so a caller fails on the node's value and does not
        // touch an empty optional.
        CorvelBuffer buf{};
        EXPECT_EQ(corvel_auto_selected_nodes(h_, &buf), 0);
        auto report = tavo::ffi::parse_auto_node_reply(std::string_view(reinterpret_cast<const char*>(buf.ptr), buf.len));
        EXPECT_TRUE(report);
        return report.value_or(tavo::ffi::AutoNodeReport{});
    }

    tavo::testing::ServiceStandin standin_;
    std::string dir_;
    Bytes route_, headers_;
    CorvelHandle* h_ = nullptr;
};

// A string header claiming 4 GiB, an array header claiming 2^32-1 elements, and nesting far
// past any reader's limit.
Bytes huge_str() { return {0xdb, 0xff, 0xff, 0xff, 0xff, 'a'}; }
Bytes huge_array() { return {0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0}; }
// 0x91 opens an array of one element, so the nesting grows by one with each byte and the innermost
// array has no element at all.
Bytes deep(size_t levels) { return Bytes(levels, 0x91); }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes written(void (*f)(tavo::msgpack::Writer&)) {
    tavo::msgpack::Writer w;
    f(w);
    return w.take();
}

TEST_F(EngineHandle, AWellFormedPinReachesTheEngineAndBadOnesChangeNothing) {
    // The engine starts on us1. The pin goes to us2, so a node that is still us2 after the bad
    // payloads shows that the pin is in force and not merely the starting choice.
    EXPECT_EQ(in_use().across, "us1");
    OptimizePayload pin;
    pin.across = "us2";
    const std::string good = tavo::ffi::encode_optimize_payload(pin);
    ASSERT_EQ(corvel_optimize(h_, reinterpret_cast<const uint8_t*>(good.data()), good.size(), 0), 0)
        << corvel_last_error(h_);
    EXPECT_EQ(in_use().across, "us2");

    const std::string prefix = "optimize: malformed node select payload: ";
    const struct {
        const char* label;
        Bytes payload;
        std::string error;  // after the prefix; empty: any reader text
    } cases[] = {
        {"empty", {}, ""},
        {"reserved byte", {0xc1}, ""},
        {"cut string", {0x81, 0xa5, 'l', 'o', 'c'}, ""},
        {"no service", bytes_of(std::string("\x81\xa5local\xa2n1")), "missing field `service`"},
        {"two-element array", written([](tavo::msgpack::Writer& w) { w.array_header(2), w.nil(), w.nil(); }),
         "invalid length 2, expected struct OptimizeNodeSelect with 6 elements"},
        {"service pair of one",
         written([](tavo::msgpack::Writer& w) {
             w.map_header(1), w.str("service"), w.array_header(1), w.array_header(1), w.str("a");
         }),
         "invalid length 1, expected a tuple of size 2"},
        {"number for a node",
         written([](tavo::msgpack::Writer& w) {
             w.map_header(2), w.str("across"), w.uint(7), w.str("service"), w.array_header(0);
         }),
         ""},
        {"text for a flag",
         written([](tavo::msgpack::Writer& w) {
             w.map_header(2), w.str("service"), w.array_header(0), w.str("auto_local"), w.str("yes");
         }),
         ""},
        {"a bare integer", {0x05}, ""},
        {"4 GiB string", huge_str(), ""},
        {"2^32-1 elements", huge_array(), ""},
        {"nested 100000 deep", deep(100000), ""},
    };
    for (const auto& c : cases) {
        // The empty case passes null with length 0. It must fail with some error text, but the
        // prefix of the reader's errors is not demanded there.
        const uint8_t* data = c.payload.empty() ? nullptr : c.payload.data();
        EXPECT_EQ(corvel_optimize(h_, data, c.payload.size(), 1), 1) << c.label;
        const std::string error = corvel_last_error(h_);
        if (c.payload.empty()) {
            EXPECT_FALSE(error.empty()) << c.label;
            continue;
        }
        // rfind with position 0 tests for a leading prefix. It is an ASSERT because the substr
        // call below would throw on an error text shorter than the prefix.
        ASSERT_EQ(error.rfind(prefix, 0), 0u) << c.label << ": " << error;
        if (!c.error.empty()) {
            EXPECT_EQ(error.substr(prefix.size()), c.error) << c.label;
        } else {
            EXPECT_GT(error.size(), prefix.size()) << c.label;
        }
    }
    // A length without bytes.
    EXPECT_EQ(corvel_optimize(h_, nullptr, 8, 0), 1);
    EXPECT_EQ(in_use().across, "us2");  // the pin outlived every refused payload
}

TEST_F(EngineHandle, DirectAddressesOnlyAsIpLiterals) {
    const std::string good = tavo::ffi::encode_direct_addrs({"198.51.100.1", "2001:db8::9"});
    ASSERT_EQ(corvel_direct_addrs(h_, reinterpret_cast<const uint8_t*>(good.data()), good.size()), 0)
        << corvel_last_error(h_);
    auto list = [](std::vector<std::string> items) {
        tavo::msgpack::Writer w;
        w.array_header(static_cast<uint32_t>(items.size()));
        for (const auto& i : items) w.str(i);
        return w.take();
    };
    const std::string invalid_ip = "direct_addrs: invalid ip: invalid IP address syntax";
    const struct {
        const char* label;
        Bytes payload;
        std::string error;  // exact; "malformed" for any "direct_addrs: malformed payload: " text
    } cases[] = {
        {"host name", list({"10.0.0.1", "node.example.com"}), invalid_ip},
        {"URL", list({"https://10.0.0.1/"}), invalid_ip},
        {"address with port", list({"10.0.0.1:443"}), invalid_ip},
        {"prefix", list({"10.0.0.0/8"}), invalid_ip},
        {"zone id", list({"fe80::1%eth0"}), invalid_ip},
        {"empty text", list({""}), invalid_ip},
        {"surrounding spaces", list({" 10.0.0.1"}), invalid_ip},
        {"a map", written([](tavo::msgpack::Writer& w) { w.map_header(0); }), "malformed"},
        {"a number in the list",
         written([](tavo::msgpack::Writer& w) { w.array_header(2), w.str("10.0.0.1"), w.uint(1); }), "malformed"},
        {"nil", {0xc0}, "malformed"},
        {"reserved byte", {0xc1}, "malformed"},
        {"cut list", {0x92, 0xa8, '1', '0', '.'}, "malformed"},
        {"4 GiB string", huge_str(), "malformed"},
        {"2^32-1 elements", huge_array(), "malformed"},
        {"nested 100000 deep", deep(100000), "malformed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(corvel_direct_addrs(h_, c.payload.data(), c.payload.size()), 1) << c.label;
        const std::string error = corvel_last_error(h_);
        // The word malformed in the table only selects the prefix check, since the reader's own
        // text differs by input. The other rows compare the whole error: a list that decodes but
        // holds something other than a bare address ends with one and the same message.
        if (c.error == "malformed") {
            EXPECT_EQ(error.rfind("direct_addrs: malformed payload: ", 0), 0u) << c.label << ": " << error;
        } else {
            EXPECT_EQ(error, c.error) << c.label;
        }
    }
    // A null pointer with a length and a null engine handle are both answered with 1. The second
    // call uses the good payload, so the handle alone is the reason for its failure.
    EXPECT_EQ(corvel_direct_addrs(h_, nullptr, 3), 1);
    EXPECT_EQ(corvel_direct_addrs(nullptr, reinterpret_cast<const uint8_t*>(good.data()), good.size()), 1);
}

}  // namespace
