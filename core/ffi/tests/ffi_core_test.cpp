// Unit tests of the core's pieces: text reading, settings, routing features, view derivation,
// the part queue, the method-call codec, cached JSON forms, write-back, account reset and
// the transport configuration rules.
#include <gtest/gtest.h>

#include "core/ffi/api_ops.hpp"
#include "core/ffi/domain.hpp"
#include "core/ffi/runtime.hpp"
#include "core/ffi/secrets.hpp"
#include "core/ffi/session_values.hpp"
#include <pthread.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include "core/ffi/tests/fake_app.hpp"
#include "core/ffi/text.hpp"
#include "core/ffi/transport_hooks.hpp"
#include "core/ffi/vpn_flow.hpp"
#include "core/vpn/rule_push.hpp"
#include "lib/async/clock.hpp"
#include "lib/methodcodec/codec.hpp"
#include "testing/wait/eventually.hpp"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <future>
#include <set>
#include <span>
#include <thread>

using namespace tavo::ffi;

namespace {

// Checks how many replacement characters a bad sequence costs. E2 82 is the start of a valid
// sequence, so the two bytes give one. A0 cannot follow ED, and C0 cannot start a sequence, so
// those inputs give one for each byte: three for the surrogate, two for the overlong form.
TEST(FfiText, LossyUtf8ReplacesInvalidSequences) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"\xFF" "A", "\xEF\xBF\xBD" "A"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated sequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.out) << c.in;
    }
    // A null pointer reads as empty even though the length says 3.
    EXPECT_EQ(lossy_utf8(nullptr, 3), "");
}

// The setting is a plain decimal number with an optional plus sign. A unit, a minus sign, an empty
// or missing text and a number too large for the type give the default instead of a partly read
// value.
TEST(FfiRuntime, MinimumStackSetting) {
    struct Case {
        const char* in;
        size_t out;
    } cases[] = {
        {"+4194304", 4194304}, {"4194304", 4194304}, {"4M", kDefaultStack}, {"-1", kDefaultStack},
        {"", kDefaultStack},   {"+", kDefaultStack},  {nullptr, kDefaultStack},
        {"999999999999999999999999", kDefaultStack},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_min_stack(c.in), c.out) << (c.in ? c.in : "(null)");
}

TEST(FfiTransportConfig, BaseUrlRule) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://api.example.com", true},     {"http://api.example.com", true},
        {"https://api.example.com?x=1", true}, {"https://api.example.com#f", true},
        {"https://api.example.com/", false},   {"https://api.example.com/v1", false},
        {"ftp://api.example.com", false},      {"https://[::1]", true},
        {"https://[fe80::1%25en0]:8443", true}, {"https://host:8443", true},
        {"https://host:port", false},          {"https://user@host:80", true},
        {"https://", false},                   {"https://a\\b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_base_url(c.url).has_value(), c.ok) << c.url;
}

// The arguments fill f[0] to f[3]. In the JSON form these are safe, fast, international and apps,
// so safe and fast are one pair, international and apps the other.
RoutingFeatures feat(uint8_t s, uint8_t f, uint8_t i, uint8_t a) {
    RoutingFeatures r;
    r.f = {s, f, i, a};
    return r;
}

TEST(FfiRoutingFeatures, ParseAndMerge) {
    // A missing text and an unreadable text both mean that every feature is on, so bad stored data
    // cannot switch a feature off.
    EXPECT_EQ(parse_routing_features(std::nullopt), feat(1, 1, 1, 1));
    EXPECT_EQ(parse_routing_features(std::string("not json")), feat(1, 1, 1, 1));
    // "apps":false is the one flag that goes off. The number 1 leaves fast on, and the two keys
    // that are missing stay on.
    EXPECT_EQ(parse_routing_features(std::string(R"({"apps":false,"fast":1})")), feat(1, 1, 1, 0));
    auto all = feat(1, 1, 1, 1);
    // Without the override the server value (normalised) holds.
    EXPECT_EQ(merge_routing_features(all, feat(1, 1, 1, 0), false), all);
    // The first argument is the server's value, the second the local one. The server's first pair
    // 0,0 is normalised to 1,1; the local value plays no part while the override is false.
    EXPECT_EQ(merge_routing_features(feat(0, 0, 1, 1), all, false), all);
    // With it: apps off, international on.
    EXPECT_EQ(merge_routing_features(all, feat(1, 1, 1, 0), true), feat(1, 1, 1, 0));
    // A pair switched fully off locally falls back to the server's.
    EXPECT_EQ(merge_routing_features(all, feat(0, 0, 1, 1), true), all);
    // Fixes the key order and shows which slot each key comes from: the second slot is 0 and
    // "fast" is false.
    EXPECT_EQ(routing_features_json(feat(1, 0, 1, 1)), R"({"safe":true,"fast":false,"international":true,"apps":true})");
}

TEST(FfiRoutingFeatures, OverrideFlagsNormalisePerPair) {
    // A pair with both flags off turns both on; a pair with one on is kept.
    for (int bits = 0; bits < 16; ++bits) {
        // The four low bits stand for the four flags. 5 gives s=1, f=0, i=1, a=0, so both pairs
        // have a flag on and are kept; 4 gives 0,0,1,0, where the first pair is off and becomes
        // 1,1.
        const uint8_t s = bits & 1, f = (bits >> 1) & 1, i = (bits >> 2) & 1, a = (bits >> 3) & 1;
        const bool first_off = !s && !f, second_off = !i && !a;
        const RoutingFeatures want =
            feat(first_off ? 1 : s, first_off ? 1 : f, second_off ? 1 : i, second_off ? 1 : a);
        EXPECT_EQ(normalise_routing_features(feat(s, f, i, a)), want) << bits;
    }
    // Two results written out by hand, so the test does not rest on the loop's own formula alone.
    EXPECT_EQ(normalise_routing_features(feat(1, 0, 0, 0)), feat(1, 0, 1, 1));
    EXPECT_EQ(normalise_routing_features(feat(0, 0, 1, 0)), feat(1, 1, 1, 0));
}

// The store is a list and may hold a key twice; the first entry wins. The key is compared byte for
// byte, without trimming, folding case or accepting a prefix.
TEST(FfiPrefs, StoredValueIsFoundByItsExactKeyFirstEntryFirst) {
    const std::vector<PrefEntry> stored = {{"mode", PrefValue::integer(1)},
                                           {"mode", PrefValue::integer(0)},
                                           {"global.select.code", PrefValue::text("JP")},
                                           {"cache.app", PrefValue::texts({"x"})}};
    struct Case {
        const char* key;
        std::optional<int64_t> integer;
        std::optional<std::string> text;
    } cases[] = {
        {"mode", 1, std::nullopt},                  // the first of two entries
        {"Mode", std::nullopt, std::nullopt},       // case differs
        {"mode ", std::nullopt, std::nullopt},      // trailing blank
        {"mod", std::nullopt, std::nullopt},        // a prefix
        {"global.select.code", std::nullopt, "JP"},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = find_pref(stored, c.key);
        SCOPED_TRACE(c.key);
        // A row with neither value expects that nothing is found, so a found entry of the wrong
        // type cannot slip through as a pass.
        if (!c.integer && !c.text) {
            EXPECT_FALSE(v);
            continue;
        }
        ASSERT_TRUE(v);
        if (c.integer) {
            EXPECT_EQ(v->i, *c.integer);
        }
        if (c.text) {
            EXPECT_EQ(v->s, *c.text);
        }
    }
    // The type is the caller's to check: a list under a text key is still returned.
    auto list = find_pref(stored, "cache.app");
    ASSERT_TRUE(list);
    // 4 is the number for a list of texts. A reader of a text key must compare the type before it
    // uses v->s.
    EXPECT_EQ(list->type, 4);
    // An empty store gives no value and no failure, as on a first start.
    EXPECT_FALSE(find_pref({}, "mode"));
}

// Makes a missing body and an empty body look the same. The test below therefore checks
// r.call.body itself where that difference matters.
std::vector<uint8_t> body_of(const ApiRequest& r) {
    if (!r.call.body) return {};
    return std::vector<uint8_t>(r.call.body->begin(), r.call.body->end());
}

// The bodies are MessagePack: 0x81 opens a map of one entry and 0xa1 a text of one byte. A number
// takes the shortest form that holds it: -1 fits in the single byte ff, -33 needs the int8 form d0
// df, and 200 is written as the unsigned cc c8 even though it was given as a signed value.
TEST(FfiApiCall, RequestBodiesAreOneMapInTheShortestForms) {
    using B = std::vector<uint8_t>;
    const std::string s32(32, 'x');
    // 32 is the first length that no longer fits the short text form, which ends at 31 bytes, so
    // the header becomes d9 followed by the length.
    B str8 = {0x81, 0xa1, 'k', 0xd9, 32};
    str8.insert(str8.end(), s32.begin(), s32.end());
    BodyMap map;
    map.emplace_back(BodyValue("a"), BodyValue(true));
    BodyValue map_value;
    map_value.v = std::move(map);
    BodyValue f32;
    // Set through v so that the value stays a 32-bit float. The plain 1.5 in the table is a double
    // and takes the 64-bit form, with the same key but eight value bytes.
    f32.v = 1.5f;
    BodyValue binary;
    binary.v = BodyBinary{"\x01\x02"};
    struct Case {
        const char* label;
        std::vector<BodyField> fields;
        B body;
    } cases[] = {
        {"no fields: no body at all", {}, {}},
        {"text", {{"name", "Mail"}}, {0x81, 0xa4, 'n', 'a', 'm', 'e', 0xa4, 'M', 'a', 'i', 'l'}},
        {"order kept", {{"b", true}, {"a", BodyValue()}}, {0x82, 0xa1, 'b', 0xc3, 0xa1, 'a', 0xc0}},
        {"negative fixint", {{"k", int64_t(-1)}}, {0x81, 0xa1, 'k', 0xff}},
        {"int8", {{"k", int64_t(-33)}}, {0x81, 0xa1, 'k', 0xd0, 0xdf}},
        {"non-negative signed as unsigned", {{"k", int64_t(200)}}, {0x81, 0xa1, 'k', 0xcc, 0xc8}},
        {"uint32", {{"k", uint64_t(70000)}}, {0x81, 0xa1, 'k', 0xce, 0x00, 0x01, 0x11, 0x70}},
        {"float 32", {{"k", f32}}, {0x81, 0xa1, 'k', 0xca, 0x3f, 0xc0, 0x00, 0x00}},
        {"float 64", {{"k", 1.5}}, {0x81, 0xa1, 'k', 0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}},
        {"str8", {{"k", s32}}, str8},
        {"binary", {{"k", binary}}, {0x81, 0xa1, 'k', 0xc4, 0x02, 0x01, 0x02}},
        {"text array", {{"apps", string_array_value({"a", "b"})}}, {0x81, 0xa4, 'a', 'p', 'p', 's', 0x92, 0xa1, 'a', 0xa1, 'b'}},
        {"empty array", {{"apps", string_array_value({})}}, {0x81, 0xa4, 'a', 'p', 'p', 's', 0x90}},
        {"map", {{"k", map_value}}, {0x81, 0xa1, 'k', 0x81, 0xa1, 'a', 0xc3}},
    };
    for (const auto& c : cases) {
        // The operation is the same for every row, so method, name and path must not move while
        // the body varies.
        const ApiRequest r = api_request(ApiOp::addApp, c.fields);
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(r.formed);
        EXPECT_EQ(r.call.method, 1);
        EXPECT_EQ(r.call.name, "addApp");
        EXPECT_EQ(r.call.path, "/api/proxy/app/add");
        EXPECT_EQ(body_of(r), c.body);
        if (c.body.empty()) {
            EXPECT_FALSE(r.call.body);  // zero bytes, not an empty map
        }
    }
    // A value the encoder refuses leaves the request unformed with no body at all, wherever
    // it sits (the limit lowered to 3 stands in for 2^32 - 1).
    test_seam::set_body_length_limit(3);
    BodyMap long_key;
    long_key.emplace_back(BodyValue("long"), BodyValue(true));
    BodyValue long_key_value;
    long_key_value.v = std::move(long_key);
    BodyValue long_binary;
    long_binary.v = BodyBinary{"1234"};
    const struct {
        const char* label;
        std::vector<BodyField> fields;
    } refused[] = {
        {"field name", {{"abc", 1.5}, {"long", true}}},
        {"text after a good field", {{"k", "abc"}, {"k", "abcd"}}},
        {"binary", {{"k", long_binary}}},
        {"array", {{"k", string_array_value({"a", "b", "c", "d"})}}},
        {"text inside an array", {{"k", string_array_value({"abcd"})}}},
        {"map key", {{"k", long_key_value}}},
        {"too many fields", {{"a", 1.0}, {"b", 1.0}, {"c", 1.0}, {"d", 1.0}}},
    };
    // The limit counts bytes for texts, names and binaries, and elements for arrays and the field
    // map. Each row has one length of 4 against the limit of 3: "long", "abcd", "1234", or four
    // items.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.label);
        const ApiRequest r = api_request(ApiOp::addApp, c.fields);
        EXPECT_FALSE(r.formed);
        // In the second row the first field was already acceptable. Its bytes must not remain as
        // half a body that could be sent.
        EXPECT_FALSE(r.call.body);
    }
    EXPECT_TRUE(api_request(ApiOp::addApp, {{"abc", "abc"}}).formed);  // at the limit
    // The limit is shared by the whole process, so it must go back up or bodies in later tests
    // would be refused. The same fields that failed above then form a request.
    test_seam::set_body_length_limit(std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(api_request(ApiOp::addApp, refused[0].fields).formed);

    // A read request carries its parameters in the query and has no body; method 0 here against 1
    // for the writing operation above.
    const ApiRequest get = api_get(ApiOp::getNodeRegions, {{"mode", "foreign"}});
    EXPECT_EQ(get.call.method, 0);
    EXPECT_FALSE(get.call.body);
    EXPECT_EQ(get.call.path, "/api/proxy/node/regions");
    EXPECT_EQ(get.call.query, (tavo::transport::Pairs{{"mode", "foreign"}}));
    // Every named operation has its own row.
    std::set<std::string> names, paths;
    // Walks the enum by number, so it relies on values without gaps and on reportConnected being
    // the last. An operation added after it is not covered until this bound moves.
    for (int op = 0; op <= static_cast<int>(ApiOp::reportConnected); ++op) {
        names.insert(api_op_row(static_cast<ApiOp>(op)).name);
        paths.insert(api_op_row(static_cast<ApiOp>(op)).path);
    }
    // A set drops duplicates, so two rows with the same name or path would make the count fall
    // below 20.
    EXPECT_EQ(names.size(), 20u);
    EXPECT_EQ(paths.size(), 20u);
    EXPECT_EQ(api_op_row(ApiOp::getBlockList).method, 0);
    EXPECT_EQ(std::string(api_op_row(ApiOp::reportConnected).path), "/api/regions/action/connected");
}

// Follows a reply through two steps: classify_reply turns it into an outcome, and user_error_code
// turns that into the command result a client receives. The expected columns keep the optional
// code, the HTTP status and the final number apart, because they differ when no code exists.
TEST(FfiApiCall, WhatCameBackAndTheCommandResultItGives) {
    using tavo::transport::ExchangeReply;
    using tavo::transport::FailureKind;
    // Builds a reply that has an envelope only when a message is given; {} leaves it out, which is
    // not the same as an envelope with an empty message.
    auto reply = [](FailureKind kind, uint16_t status, std::optional<std::string> msg) {
        ExchangeReply r;
        r.failure_kind = kind;
        r.status = status;
        if (msg) r.envelope = tavo::transport::Envelope{*msg, nullptr, 0};
        return std::optional<ExchangeReply>(r);
    };
    // A failed exchange gets a status of its own: a timeout gives 408 as code, as HTTP status and
    // as result number. Where no code exists the result number is -1, and the key then depends on
    // the status: 502 without a message gives the retry key, 399 gives none.
    struct Case {
        const char* label;
        std::optional<ExchangeReply> reply;
        std::optional<int32_t> code;
        uint32_t http_status;
        ApiFailure failure;
        std::string message;
        int32_t numeric;  // of the command result
        const char* key;
    } cases[] = {
        {"no response (transport gone)", std::nullopt, 500, 500, ApiFailure::other, "", 500, "network_unstable_retry"},
        {"timeout", reply(FailureKind::timed_out, 0, {}), 408, 408, ApiFailure::timeout, "", 408, "network_unstable_retry"},
        {"refused connection", reply(FailureKind::connection_failed, 0, {}), 503, 503, ApiFailure::connect, "", 503,
         "network_connect_failed_check_settings"},
        {"no host", reply(FailureKind::not_addressable, 0, {}), std::nullopt, 0, ApiFailure::invalid_request, "", -1, ""},
        {"other failure", reply(FailureKind::other, 0, {}), 500, 500, ApiFailure::other, "", 500, "network_unstable_retry"},
        {"502 without envelope", reply(FailureKind::none, 502, {}), std::nullopt, 502, ApiFailure::none, "", -1,
         "network_unstable_retry"},
        {"399 without envelope", reply(FailureKind::none, 399, {}), std::nullopt, 399, ApiFailure::none, "", -1, ""},
        {"envelope with a message", reply(FailureKind::none, 500, "busy"), std::nullopt, 500, ApiFailure::none, "busy",
         -1, ""},
        {"three spaces are no message", reply(FailureKind::none, 500, "   "), std::nullopt, 500, ApiFailure::none, "", -1,
         "network_unstable_retry"},
        {"a byte-order mark is no message", reply(FailureKind::none, 500, "\xEF\xBB\xBF "), std::nullopt, 500,
         ApiFailure::none, "", -1, "network_unstable_retry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ApiOutcome o = classify_reply(c.reply);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.http_status, c.http_status);
        EXPECT_EQ(o.failure, c.failure);
        EXPECT_EQ(o.message, c.message);
        // No row holds a decoded body, so none may count as a success, not even the one that
        // arrived with status 399.
        EXPECT_FALSE(o.decoded);
        EXPECT_FALSE(o.succeeded());
        // The request id passes through unchanged, and failures share outcome 6. A real message
        // goes to text2 and leaves the key empty; a message made of blanks or a byte-order mark
        // counts as none, so the key is used.
        const CommandResultMsg r = user_error_code(o, 77);
        EXPECT_EQ(r.request_id, 77u);
        EXPECT_EQ(r.outcome, 6u);
        EXPECT_EQ(r.code, c.numeric);
        EXPECT_EQ(r.text2, c.message);
        EXPECT_EQ(r.text3, c.key);
        EXPECT_EQ(r.text1, "");
    }
    // A request that could not be formed: nothing sent, invalid request.
    const ApiOutcome unformed = unformed_outcome();
    EXPECT_EQ(unformed.failure, ApiFailure::invalid_request);
    // No code at all, which differs from code 0, the value that means success.
    EXPECT_FALSE(unformed.code);
    EXPECT_EQ(unformed.http_status, 0u);
    // Decoded envelopes: code 0 succeeds whatever the message; another code fails with it.
    ApiOutcome done;
    done.code = 0;
    done.decoded = true;
    done.message = "welcome";
    done.http_status = 200;
    // "welcome" is dropped: a successful result carries no message text.
    const CommandResultMsg ok = user_error_code(done, 5);
    EXPECT_EQ(ok.outcome, 0u);
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(ok.text2, "");
    // The copy keeps decoded and the status 200, so the service's own code is what makes this one
    // a failure.
    ApiOutcome refused = done;
    refused.code = 20001;
    refused.message = "not yours";
    const CommandResultMsg no = user_error_code(refused, 6);
    EXPECT_EQ(no.outcome, 6u);
    EXPECT_EQ(no.code, 20001);
    EXPECT_EQ(no.text2, "not yours");
    EXPECT_EQ(no.text3, "");
    refused.message.clear();
    refused.http_status = 200;
    EXPECT_EQ(user_error_code(refused, 6).text3, "");  // the service's code stands for itself
}

// A flat list of texts is read two at a time.
TEST(FfiPrefs, PairsAndDeclaredTypes) {
    // The later "3" replaces the "1" of the same key at the key's first place, and the last text,
    // which has no partner, is dropped. Two entries remain, a then b.
    auto m = pairs_to_map({"a", "1", "b", "2", "a", "3", "odd"});
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], (std::pair<std::string, std::string>{"a", "3"}));
    EXPECT_EQ(flatten_pairs(m), (std::vector<std::string>{"a", "3", "b", "2"}));
    // The numbers are the type codes of the preference records: 1 is a boolean and 4 a list of
    // texts. 0 means that the key is not declared, and write_pref refuses such a key.
    EXPECT_EQ(declared_pref_type("com.tavo.cc/appAutoApply"), 1);
    EXPECT_EQ(declared_pref_type("cache.app"), 4);
    EXPECT_EQ(declared_pref_type("com.tavo.cc/token"), 0);  // input keys are not owned
    EXPECT_EQ(declared_pref_type("unknown"), 0);
}

// Defaults to a usable region that is no favourite and has no distance rank; an absent rank is not
// the same as rank 0.
RegionEntry region(const std::string& code, bool fav = false, std::optional<int64_t> rank = std::nullopt,
                   bool usable = true) {
    RegionEntry r;
    r.code = code;
    r.is_favorite = fav;
    r.distance_rank = rank;
    r.usable = usable;
    return r;
}

// Token, email and user id together make the inputs of a signed-in user. An empty VpnInputs serves
// as the signed-out counterpart in the tests below.
VpnInputs signed_in_inputs() {
    VpnInputs in;
    in.token = "t";
    in.email = "e@x";
    in.user_id = 5;
    return in;
}

// derive_view_state computes the effective values from the stored choice and the features. With
// the first flag off mode 0 becomes 1, and with the second flag off mode 2 becomes 0; a mode whose
// feature is on stays as it is.
TEST(FfiDerive, EffectiveFlagsFollowTheFeatures) {
    struct Case {
        RoutingFeatures f;
        uint8_t mode;
        uint8_t eff_mode;
    } cases[] = {
        {feat(0, 1, 1, 1), 0, 1},
        {feat(1, 0, 1, 1), 2, 0},
        {feat(1, 1, 1, 1), 1, 1},
        {feat(1, 1, 1, 1), 2, 2},
    };
    for (const auto& c : cases) {
        // A new state for each row, because the derivation writes its results into the state.
        VpnState s = build_default_vpn_state("Auto");
        s.effective_features = c.f;
        s.mode = c.mode;
        derive_view_state(s, VpnInputs{});
        EXPECT_EQ(s.effective_mode, c.eff_mode);
    }
    VpnState s = build_default_vpn_state("Auto");
    // The stored choice stays 1 throughout. With the apps flag off the effective mode is 2, and it
    // returns to 1 when the flag does, which works because the derivation leaves app_learn_mode
    // alone.
    s.app_learn_mode = 1;
    s.effective_features = feat(1, 1, 0, 0);
    derive_view_state(s, signed_in_inputs());
    EXPECT_EQ(s.effective_learn_mode, 2);
    EXPECT_FALSE(s.effective_discovery);
    EXPECT_FALSE(s.foreign_available);
    s.effective_features = feat(1, 1, 1, 1);
    derive_view_state(s, signed_in_inputs());
    EXPECT_EQ(s.effective_learn_mode, 1);  // restored
    EXPECT_TRUE(s.foreign_available);
    // The return value is a mask of the parts that changed. The same inputs a second time give 0,
    // so a repeated derivation causes no messages.
    EXPECT_EQ(derive_view_state(s, signed_in_inputs()), 0u);  // nothing changed
}

TEST(FfiDerive, QuickConnectListsAndRegionFlags) {
    VpnState s = build_default_vpn_state("Auto");
    s.global_code = "jp";
    // The position in this list matters below: index 0 is us, 4 is de and 5 is sg. The list also
    // holds "fastest" as a favourite, to show that it stays out of the quick list.
    s.global_regions = {region("us", true, 5), region("jp", true, 9), region("fastest", true),
                        region("intelligent"), region("de", true, 1), region("sg", false, std::nullopt, false)};
    s.recent_global = {"sg", "us"};
    uint64_t mask = derive_view_state(s, signed_in_inputs());
    // Compared after masking, so further bits may be set without failing the test.
    EXPECT_EQ(mask & kPartView, kPartView);
    EXPECT_EQ(mask & kPartCatalogue, kPartCatalogue);
    // The current region jp leads despite its rank of 9. The favourites follow by distance, de
    // with 1 before us with 5. Then come the recent ones that are not listed yet, which is sg
    // alone, as us is already there.
    EXPECT_EQ(s.quick_global, (std::vector<std::string>{"jp", "de", "us", "sg"}));
    // Index 5 is sg and index 0 is us. Slot 0 is 1 for both although sg is not usable, and it
    // drops to 0 for us once the user is signed out below. Slot 2 is 1 for the favourite us and 0
    // for sg.
    EXPECT_EQ(s.global_regions[5].derived, (std::array<uint8_t, 3>{1, 0, 0}));
    EXPECT_EQ(s.global_regions[0].derived, (std::array<uint8_t, 3>{1, 0, 1}));
    // Signed out: nothing selectable, recents never listed.
    derive_view_state(s, VpnInputs{});
    EXPECT_EQ(s.quick_global, (std::vector<std::string>{"jp", "de", "us"}));
    EXPECT_EQ(s.global_regions[0].derived[0], 0);
    EXPECT_FALSE(s.global_available);
    // Some code words pass without a matching entry in the list, as "intelligent" and "ready" do
    // here, and those are compared exactly. Other codes are looked up among the regions without
    // regard to case and must be usable.
    EXPECT_TRUE(is_region_code_usable({}, false, "intelligent"));
    EXPECT_FALSE(is_region_code_usable({}, true, "Intelligent"));  // a case variant is looked up
    EXPECT_TRUE(is_region_code_usable({region("INTELLIGENT")}, true, "Intelligent"));
    EXPECT_TRUE(is_region_code_usable({}, true, "ready"));
    EXPECT_FALSE(is_region_code_usable({}, true, " direct"));        // not trimmed
    EXPECT_FALSE(is_region_code_usable({region("HK", false, std::nullopt, false)}, true, "hk"));
    EXPECT_TRUE(is_region_code_usable({region("HK")}, true, "hk"));
    EXPECT_TRUE(is_region_code_usable({region("\xC3\x89T\xC3\x89")}, true, "\xC3\xA9t\xC3\xA9"));  // Unicode case
}

// Newest use first: 30 is at index 2 and 10 at index 0. The application without a time comes last.
// The result holds indexes, so the list itself keeps its order.
TEST(FfiDerive, DisplayOrder) {
    std::vector<AppEntry> apps(3);
    apps[0].last_used_at = 10;
    apps[2].last_used_at = 30;
    EXPECT_EQ(app_display_order(apps), (std::vector<uint32_t>{2, 0, 1}));
}

TEST(FfiParts, QueueOrderIsTagThenClient) {
    DomainContext ctx;
    VpnState s = build_default_vpn_state("Auto");
    // The subscribers are a set, so they are visited as 2, 5 although they are given as 5, 2.
    s.subscribers = {5, 2};
    queue_state_parts(ctx, s, 0);
    EXPECT_TRUE(ctx.queue.empty());
    // The mask is 64 bits wide and has a byte for each part. This value has bits 0, 8 and 32 set,
    // which select parts 0, 1 and 4.
    queue_state_parts(ctx, s, 0x100000101ULL);
    std::vector<std::pair<uint64_t, size_t>> order;
    for (const auto& [client, part] : ctx.queue) order.emplace_back(client, part.index());
    // Grouped by part first, then by client: both clients get part 0 before either gets part 1.
    // Three parts for two clients make six entries.
    EXPECT_EQ(order, (std::vector<std::pair<uint64_t, size_t>>{{2, 0}, {5, 0}, {2, 1}, {5, 1}, {2, 4}, {5, 4}}));
    ctx.queue.clear();
    queue_state_parts(ctx, s, 0x200000000ULL);  // bit 33 alone selects part 4
    ASSERT_EQ(ctx.queue.size(), 2u);
    EXPECT_EQ(ctx.queue.front().second.index(), 4u);
}

// A call is the method name as a coded string followed by one argument. "tunnel.status" has 13
// letters, so 07 0d, the name and 00 for null make 16 bytes. "tunnel.stop" with the integer 5
// takes 2 + 11 + 5 = 18.
TEST(FfiCodec, MethodCallAndEnvelopes) {
    std::string call = encode_host_call("tunnel.status", CodecValue());
    EXPECT_EQ(call, std::string("\x07\x0dtunnel.status\x00", 16));
    std::string stop = encode_host_call("tunnel.stop", CodecValue(static_cast<int64_t>(5)));
    EXPECT_EQ(stop, std::string("\x07\x0btunnel.stop\x03\x05\x00\x00\x00", 18));
    // The first member of the reply says what the host did: 0 it answered, 1 it does not implement
    // the method, 2 no answer could be had. The bytes are looked at only for 0. Only a well-formed
    // success gets log level 1; the other rows get 3.
    struct Case {
        HostReply reply;
        uint8_t level;
        const char* text;
    } cases[] = {
        {{0, std::string("\x00\x00", 2)}, 1, "Ok"},
        {{0, std::string("\x01\x07\x01" "E\x00\x00", 6)}, 3, "Error"},
        {{0, "zz"}, 3, "Malformed"},
        {{0, std::string("\x00\x07\x05" "ab", 5)}, 3, "Malformed"},  // cut short
        {{0, ""}, 3, "Malformed"},
        {{1, ""}, 3, "NotImplemented"},
        {{2, ""}, 3, "Unavailable"},
    };
    for (const auto& c : cases) {
        auto [level, text] = host_reply_outcome(c.reply);
        EXPECT_EQ(level, c.level);
        EXPECT_EQ(text, c.text);
    }
    // Two of the known words and one unknown. The comparison respects case, so "Stopped" gives 0,
    // which stands for no usable answer.
    EXPECT_EQ(parse_learn_mode_answer("pause"), 1);
    EXPECT_EQ(parse_learn_mode_answer("stopped"), 2);
    EXPECT_EQ(parse_learn_mode_answer("Stopped"), 0);
}

TEST(FfiCacheJson, WrittenFormIsCompactInTableOrder) {
    RegionEntry r;
    r.code = "hk";
    r.name = "Hong\nKong \xc3\xa9/\x01";
    // Left negative on purpose: the rank is signed and must come back with its sign.
    r.distance_rank = -3;
    Node n;
    n.type = "vless";
    n.addr = "1.2.3.4:443";
    // -5 is stored as its unsigned bit pattern, and the writer must turn it back: the expected
    // text has "short_id":[7,-5] and not a number near 2^64.
    n.short_ids = std::vector<uint64_t>{7, static_cast<uint64_t>(int64_t{-5})};  // the service's ids are signed
    r.groups = {NodeGroup{"main", {n}}};
    EXPECT_EQ(write_region_cache_json(r),
              "{\"code\":\"hk\",\"name\":\"Hong\\nKong \xc3\xa9/\\u0001\",\"trans_name\":\"\",\"usable\":false,"
              "\"selectable\":false,\"is_select\":false,\"is_favorite\":false,\"nodes\":[{\"name\":\"main\",\"ingress\":"
              "[{\"type\":\"vless\",\"addr\":\"1.2.3.4:443\",\"short_id\":[7,-5]}]}],\"distance_rank\":-3}");
    auto back = parse_region_cache_entry(write_region_cache_json(r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->groups, r.groups);  // no pub_key written, none read back
    // The optional rank survives the way out and back with its sign.
    EXPECT_EQ(back->distance_rank, -3);
}

// The reader accepts an object or an array whose items are taken by position. It is strict about
// the rest: a comma after the value, a repeated key, a wrong type or a fraction in the rank
// rejects the whole text, while a key it does not know is skipped.
TEST(FfiCacheJson, StoredTextsAreReadByTheRecordRules) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } regions[] = {
        {"object", R"({"code":"hk"})", true},
        {"array by position", R"(["hk","Hong Kong","",true])", true},
        {"white space around", " \t{\"code\":\"hk\"}\n", true},
        {"trailing comma", R"({"code":"hk"},)", false},
        {"repeated key", R"({"code":"hk","code":"jp"})", false},
        {"not an object", R"("hk")", false},
        {"empty", "  ", false},
        {"code of another type", R"({"code":5})", false},
        {"rank with a fraction", R"({"code":"hk","distance_rank":1.5})", false},
        {"rank beyond 64 bits", R"({"code":"hk","distance_rank":9223372036854775808})", false},
        {"unknown keys skipped", R"({"code":"hk","later":{"x":[1,2,{"y":null}]}})", true},
        {"deep unknown value", "{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}", false},
    };
    // An unknown key is skipped, but not at any depth: 5000 nested arrays are refused, so skipping
    // cannot go arbitrarily deep.
    for (const auto& c : regions) EXPECT_EQ(parse_region_cache_entry(c.text).has_value(), c.ok) << c.name;
    // The code is trimmed while it is read, and a rank that is not in the text stays absent
    // instead of becoming 0.
    auto rank = parse_region_cache_entry(R"({"code":" hk "})");
    ASSERT_TRUE(rank.has_value());
    EXPECT_EQ(rank->code, "hk");
    EXPECT_FALSE(rank->distance_rank.has_value());

    // Items by position: the first is the name, the second the icon address. The rest is missing
    // and keeps its defaults, so select stays empty.
    auto pair = parse_app_cache_entry(R"(["Mail","icon.png"])");
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->name, "Mail");
    EXPECT_EQ(pair->favicon_url, "icon.png");
    EXPECT_FALSE(pair->select.has_value());
    // " jp " is trimmed to "jp". recent ends up empty: the blank entry goes, and so does "jp",
    // which already stands among the favourites. A null for select reads as not set.
    auto trimmed = parse_app_cache_entry(R"({"name":"Mail","favorites":[" jp "],"recent":["jp","  "],"select":null})");
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_EQ(trimmed->favorites, std::vector<std::string>{"jp"});
    EXPECT_TRUE(trimmed->recent.empty());
    EXPECT_FALSE(trimmed->select.has_value());
    // No applications give an empty list of texts and not one empty text.
    EXPECT_TRUE(write_app_cache_json({}).empty());
}

// Writes a region and an application and compares what is read back as a whole, so a field that
// gets lost on the way in either direction makes the comparison fail.
TEST(FfiCacheJson, RegionAndApplicationRoundTrip) {
    RegionEntry r = region("hk", true, 3);
    r.name = "Hong Kong";
    Node n;
    n.type = "vless";
    n.addr = "1.2.3.4:443";
    n.short_ids = std::vector<uint64_t>{7};
    r.groups = {NodeGroup{"main", {n}}};
    auto back = parse_region_cache_entry(write_region_cache_json(r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, r);
    EXPECT_FALSE(parse_region_cache_entry(R"({"code":"hk"} trailing)").has_value());
    EXPECT_FALSE(parse_region_cache_entry(R"({"code":5})").has_value());
    auto trimmed = parse_region_cache_entry(R"({"code":" hk ","name":""})");
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_EQ(trimmed->code, "hk");

    AppEntry a;
    a.name = "Mail";
    a.select = "jp";
    // The region sits inside the application, so the nested form is covered too.
    a.regions = {r};
    a.favorites = {"jp"};
    a.last_used_at = 123;
    a.display = false;
    auto texts = write_app_cache_json({a});
    ASSERT_EQ(texts.size(), 1u);
    // rfind with position 0 looks only at the start of the text. It pins the first keys and their
    // order without repeating the rest of the record.
    EXPECT_EQ(texts[0].rfind(R"({"name":"Mail","favicon_url":"","selectable":false,"select":"jp",)", 0), 0u);
    auto app = parse_app_cache_entry(texts[0]);
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(*app, a);
}

// ---- in-process tests with the runtime -----------------------------------------------

struct CountingHooks : UnstartedTransport {
    // The hooks may be called on a thread of the runtime, so both methods take this lock before
    // they write.
    std::mutex m;
    std::vector<uint64_t> generations;
    int pool0_clears = 0;
    void apply_configuration(const TransportConfig&, uint64_t generation) override {
        std::lock_guard<std::mutex> lk(m);
        generations.push_back(generation);
    }
    void clear_pool(uint32_t kind, bool with_log) override {
        std::lock_guard<std::mutex> lk(m);
        // Counts the clears of pool 0 that also ask for a log line; other pools and silent clears
        // do not move it.
        if (kind == 0 && with_log) ++pool0_clears;
    }
};

// Base of the tests that drive the linked-in library through its function table. start() attaches
// a client whose records land in inbox, and the client is noted in attached so that TearDown can
// detach it.
class FfiInProcess : public ::testing::Test {
protected:
    const TavoOpTable* t = zq();
    fake::Inbox inbox{t};
    std::vector<uint64_t> attached;
    // The domain lives as long as the process: every case starts from the state a fresh
    // library would load, so cases do not depend on the ones that ran before them.
    void SetUp() override {
        // There is no domain before the first vpn_init of the process, and then nothing needs
        // resetting.
        auto ctx = domain();
        if (!ctx) return;
        {
            // Each part of the domain has its own mutex. They are taken one after another and not
            // nested, so the reset cannot lock them in an order that conflicts with other code.
            std::lock_guard<std::mutex> lk(ctx->state_m);
            ctx->state = build_default_vpn_state("Auto");
        }
        {
            std::lock_guard<std::mutex> lk(ctx->memo_m);
            ctx->memo.clear();
        }
        {
            std::lock_guard<std::mutex> lk(ctx->pending_m);
            ctx->pending_writebacks.clear();
        }
        {
            std::lock_guard<std::mutex> lk(ctx->manual_m);
            ctx->manual.clear();
        }
    }
    // Detach before the inbox goes: background jobs may still be sending to the client.
    void TearDown() override {
        // Some tests have detached their client already, so this also passes ids that are gone.
        for (uint64_t c : attached) t->transport_detach(c);
    }
    // Without the domain the client is merely attached: it gets messages, but vpn_init is not
    // called for it. The tests that need just the transport use this form.
    uint64_t start(bool with_domain = true) {
        uint64_t c = fake::attach_callback(t, &inbox);
        attached.push_back(c);
        if (with_domain) {
            fake::PrefHolder prefs;
            fake::InputsHolder in;
            // The init record belongs to the caller and is not needed here, so it is freed at
            // once.
            t->free_init_record(fake::vpn_init(t, c, prefs, in));
        }
        return c;
    }
};

TEST_F(FfiInProcess, TransportInitGenerationsAndSecondaryClients) {
    auto hooks = std::make_shared<CountingHooks>();
    // The hooks are installed for the whole process. The shared pointer keeps them readable here
    // as well as in the library.
    install_transport_hooks(hooks);
    TransportConfigRecord cfg{};
    // This test counts on being the first in its process to initialise the transport: the refusal
    // here, the uninitialised state below and the generations 1 and 2 would not hold after an
    // earlier transport_init.
    EXPECT_EQ(t->transport_init(1, &cfg), 0);  // before any attach
    uint64_t main_client = start(false);
    fake::Inbox other(t);
    // This inbox is a local of the test and is destroyed before TearDown runs, so its client is
    // not in attached and has to be detached by hand at the end.
    uint64_t secondary = fake::attach_callback(t, &other, true);
    int woken = 0;
    EXPECT_FALSE(transport_initialised());
    // Registered too early, so the function is kept and runs when the first init succeeds.
    on_transport_initialised([&] { ++woken; });
    EXPECT_EQ(woken, 0);
    EXPECT_EQ(t->transport_init(main_client, &cfg), 1);
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(transport_initialised());
    on_transport_initialised([&] { ++woken; });  // already set: runs at once
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(t->transport_init(secondary, &cfg), 1);  // changes nothing
    EXPECT_EQ(t->transport_init(main_client, &cfg), 1);
    // Three calls succeeded but only the two of the main client reached the hooks; the secondary
    // client's call was accepted without applying a configuration.
    EXPECT_EQ(hooks->generations, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(transport_generation(), 2u);
    // The second configuration raises the generation but does not wake the waiting functions
    // again: they run once.
    EXPECT_EQ(woken, 2);
    // A null configuration is refused with 0, even from the main client.
    EXPECT_EQ(t->transport_init(main_client, nullptr), 0);
    t->transport_detach(secondary);  // before its inbox goes
}

// Counts the clears of pool 0 that follow a network notice. The texts are compared with the one
// before, and an empty text is a case of its own.
TEST_F(FfiInProcess, NetworkChangeClearsTheBusinessPoolOnlyWhenTheTextChanges) {
    auto hooks = std::make_shared<CountingHooks>();
    install_transport_hooks(hooks);
    uint64_t c = start();
    std::string wifi = "wifi", cell = "cell";
    // Sends s as notice number 4, with pointer and length and no terminator; an empty string goes
    // out with length 0.
    auto notify = [&](const std::string& s) {
        t->host_notify(c, 4, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    // An empty text clears the pool each time, also when the one before was empty: three notices,
    // three clears.
    notify("");
    notify("");
    notify("");
    EXPECT_EQ(hooks->pool0_clears, 3);
    // The first "wifi" differs from the empty text and makes it 4; the second is the same and
    // changes nothing.
    notify(wifi);
    notify(wifi);
    EXPECT_EQ(hooks->pool0_clears, 4);
    // Two real changes, to "cell" and back, bring the count from 4 to 6. Only the last text is
    // compared, so a network seen earlier counts as new.
    notify(cell);
    notify(wifi);
    EXPECT_EQ(hooks->pool0_clears, 6);
}

TEST_F(FfiInProcess, TypeMismatchIsLoggedAndNothingIsWritten) {
    uint64_t c = start();
    auto ctx = domain();
    ASSERT_TRUE(ctx);
    // Runs the function on the library's runtime and waits for its value, so the three writes are
    // made when this returns. It hands back a value, hence the return true.
    run_on_core_runtime([&] {
        write_pref(*ctx, ReplyTarget{true, c, 9}, "com.tavo.cc/appAutoApply", PrefValue::integer(1));
        // The token is an input key and not a declared preference, so even a removal is refused
        // and logged as declared=none.
        write_pref(*ctx, ReplyTarget{true, c, 9}, "com.tavo.cc/token", PrefValue::remove());
        // A removal fits a declared key whatever its type, so this is the one write of the three
        // that goes out.
        write_pref(*ctx, ReplyTarget{true, c, 9}, "com.tavo.cc/autoOptimizePausedUntil", PrefValue::remove());
        return true;
    });
    fake::Received log{};
    ASSERT_TRUE(inbox.wait_for(
        [](const fake::Received& r) {
            return r.kind == 1 && fake::str(static_cast<LogRecord*>(r.record)->text) ==
                                      "[VpnPersist] pref type mismatch: com.tavo.cc/appAutoApply\n declared=bool\t "
                                      "written=int";
        },
        &log));
    EXPECT_EQ(static_cast<LogRecord*>(log.record)->level, 3u);
    // The 9 of the ReplyTarget reaches the log record, which ties the line to its request.
    EXPECT_EQ(static_cast<LogRecord*>(log.record)->request_id, 9u);
    ASSERT_TRUE(inbox.wait_for(
        [](const fake::Received& r) {
            return r.kind == 1 && fake::str(static_cast<LogRecord*>(r.record)->text) ==
                                      "[VpnPersist] pref type mismatch: com.tavo.cc/token\n declared=none\t written=none";
        },
        nullptr));
    fake::Received wb{};
    // Kind 8 is a preference write-back. The permitted write was made last, so the refused ones
    // had their chance to appear before it.
    ASSERT_TRUE(inbox.wait_kind(8, &wb));
    EXPECT_EQ(fake::str(static_cast<PrefWriteBackRecord*>(wb.record)->value.key), "com.tavo.cc/autoOptimizePausedUntil");
    // Type 0 marks a removal: the record names the key and carries no value to store.
    EXPECT_EQ(static_cast<PrefWriteBackRecord*>(wb.record)->value.type, 0);
    int writebacks = 0;
    for (const auto& r : inbox.snapshot()) writebacks += r.kind == 8;
    EXPECT_EQ(writebacks, 1);
}

TEST_F(FfiInProcess, UndeliveredWriteBacksWaitForTheNextClient) {
    uint64_t c = start();
    auto ctx = domain();
    // The client leaves first, so the writes below are addressed to somebody who is gone.
    t->transport_detach(c);
    run_on_core_runtime([&] {
        write_pref(*ctx, ReplyTarget{true, c, 0}, "appLimit", PrefValue::integer(3));
        // The same key again: the later value replaces the waiting one, so the next client is sent
        // 4 and not 3 followed by 4.
        write_pref(*ctx, ReplyTarget{true, c, 0}, "appLimit", PrefValue::integer(4));
        return true;
    });
    fake::Inbox next(t);
    // Attaching is enough to get what was waiting; this client does not call vpn_init.
    uint64_t next_client = fake::attach_callback(t, &next);
    fake::Received wb{};
    ASSERT_TRUE(next.wait_kind(8, &wb));
    EXPECT_EQ(fake::str(static_cast<PrefWriteBackRecord*>(wb.record)->value.key), "appLimit");
    EXPECT_EQ(static_cast<PrefWriteBackRecord*>(wb.record)->value.int_value, 4);
    t->mark_state_ready();
    int writebacks = 0;
    for (const auto& r : next.snapshot()) writebacks += r.kind == 8;
    // Exactly one record for the two writes, which shows that the waiting entries are kept by key.
    EXPECT_EQ(writebacks, 1);
    t->transport_detach(next_client);  // before its inbox goes
}

// Sends two replies to a client, one plain and one marked unauthorised. The second must bring,
// besides the reply, a list of reset account keys, a request to stop the tunnel and a log line
// that gives the reason.
TEST_F(FfiInProcess, UnauthorisedReplyResetsTheAccountKeysAndStopsTheTunnel) {
    uint64_t c = start();
    TransportContext* tc = transport_context();
    ExchangeReplyMsg ok;
    ok.request_id = 4;
    EXPECT_TRUE(emit_to_client(*tc, c, ok));
    t->mark_state_ready();
    for (const auto& r : inbox.snapshot()) EXPECT_NE(r.kind, 10);  // a plain reply triggers nothing
    ExchangeReplyMsg bad;
    bad.request_id = 5;
    bad.status = 401;
    // Set next to the status 401; the plain reply before it has neither and sets off nothing.
    bad.unauthorised = true;
    EXPECT_TRUE(emit_to_client(*tc, c, bad));
    fake::Received list{}, stop{};
    // Kind 10 is a list of preference values in one record, so the client gets the six keys
    // together.
    ASSERT_TRUE(inbox.wait_kind(10, &list));
    auto* pl = static_cast<PrefListRecord*>(list.record);
    ASSERT_EQ(pl->values.count, 6u);
    auto* v = static_cast<const PrefValueRecord*>(pl->values.ptr);
    const char* keys[] = {"com.tavo.cc/token",      "com.tavo.cc/userId",      "user.email",
                          "com.tavo.cc/netToken",   "com.tavo.cc/vlessUserId", "com.tavo.cc/inviteDeadline"};
    // 3 is a text and 2 an integer: these keys are overwritten with a value of their type. The 0
    // at the fifth place stands for a removal. The order follows keys above.
    uint8_t types[] = {3, 2, 3, 3, 0, 2};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(fake::str(v[i].key), keys[i]);
        EXPECT_EQ(v[i].type, types[i]);
    }
    // Kind 6 is a call to the host. The test does not answer it; it needs just the method name.
    ASSERT_TRUE(inbox.wait_kind(6, &stop));
    EXPECT_EQ(fake::call_method(static_cast<HostCallRecord*>(stop.record)), "tunnel.stop");
    ASSERT_TRUE(inbox.wait_for(
        [](const fake::Received& r) {
            return r.kind == 1 && fake::str(static_cast<LogRecord*>(r.record)->text) ==
                                      "[NativeGateway] tunnel.stop requested from VpnHost reason=unauthorized_401";
        },
        nullptr));
}

TEST_F(FfiInProcess, ConnectStatusSlots) {
    uint64_t c = start();
    (void)c;
    auto ctx = domain();
    // The argument is a yes or no and not the status itself: 1 gives status 2, connected, and 0
    // gives status 0. Status 1 in between belongs to a running attempt.
    t->set_connect_status(1);
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        EXPECT_EQ(ctx->state.presence.status, 2);
    }
    uint64_t generation;
    {
        // The tracker has its own mutex, apart from the one of the state, so the two are read in
        // separate blocks.
        std::lock_guard<std::mutex> lk(ctx->coord_m);
        generation = ctx->tracker.generation;
    }
    t->set_connect_status(0);
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        EXPECT_EQ(ctx->state.presence.status, 0);
        ctx->state.presence.status = 1;  // an attempt in progress owns the status
    }
    {
        std::lock_guard<std::mutex> lk(ctx->coord_m);
        // Going from connected to disconnected raises the generation by one, so work that
        // remembers the old number can tell that the connection it belonged to is over.
        EXPECT_EQ(ctx->tracker.generation, generation + 1);
    }
    t->set_connect_status(1);
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // Still 1: while an attempt is running, the host's report does not replace the status.
        EXPECT_EQ(ctx->state.presence.status, 1);
    }
    // Unlike set_connect_status, this ends in 0 even though an attempt held the status.
    t->sync_disconnected();
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        EXPECT_EQ(ctx->state.presence.status, 0);
    }
    // Resetting the mode when it is already none publishes nothing.
    size_t before = inbox.snapshot().size();
    t->reset_mode_state();
    EXPECT_EQ(inbox.snapshot().size(), before);
}


// The first four locale slots are the store, the mobile country code, the locale and the time
// zone, and they make up the region header. The last two are language tags and make up the
// language header.
TEST(FfiSessionValues, LanguageAndRegionHeaders) {
    VpnInputs in;
    // " us " is trimmed and put in capitals. The numeric "460" and the word "Asia" are no region
    // codes and are left out, so the header has two parts. In the language tags the underscores
    // become hyphens.
    in.locale = {" us ", "460", "cn", "Asia", "zh_Hans_CN", "en_US"};
    EXPECT_EQ(accept_language_value(in), "zh-Hans-CN,en-US");
    EXPECT_EQ(client_region_header(in), "Store/US;Locale/CN");
    // The accepted form differs by slot: "310" is dropped, but "de" in the same slot gives MCC/DE;
    // "zh-hans" is kept as a locale, while the three letters "usa" are not kept as a time zone.
    // The no-break space before "us" is trimmed like a blank.
    struct Case {
        std::array<std::string, 4> signals;
        const char* header;
    } cases[] = {
        {{"gb", "310", "", ""}, "Store/GB"},
        {{"", "", "zh-hans", ""}, "Locale/ZH-HANS"},
        {{"\u00a0us", "", "cn", "CN"}, "Store/US;Locale/CN;Timezone/CN"},
        {{"", "de", "", "usa"}, "MCC/DE"},
    };
    for (const auto& c : cases) {
        VpnInputs v;
        for (int i = 0; i < 4; ++i) v.locale[i] = c.signals[i];
        EXPECT_EQ(client_region_header(v), c.header);
    }
    VpnInputs en;
    en.locale[4] = "en";
    en.locale[5] = "en_US";
    EXPECT_EQ(accept_language_value(en), "en,en-US");
    VpnInputs empty;
    EXPECT_EQ(client_region_header(empty), "");
    // The comma between the two tags stays even when both are empty, whereas the region header
    // without signals is an empty text.
    EXPECT_EQ(accept_language_value(empty), ",");
}

TEST(FfiRecords, ProbeStepsSaturateAndPartPointersFollowTheTag) {
    ProbeReplyMsg probe;
    // Name, seconds and nanoseconds. One second and 500000000 ns make 1500000 microseconds. The
    // second step would overflow when multiplied by a million and is held at the largest value
    // instead of wrapping round to a small one.
    probe.steps = {{"tcp_connect", 1, 500000000}, {"request", UINT64_MAX / 10, 0}};
    // Gives the kind together with an untyped record, which the caller owns and hands back with
    // that same kind.
    auto [kind, rec] = reply_to_c_record(CoreMessage{probe});
    ASSERT_EQ(kind, 11);
    auto* pr = static_cast<ProbeReplyRecord*>(rec);
    auto* steps = static_cast<const ProbeStepRecord*>(pr->steps.ptr);
    EXPECT_EQ(steps[0].elapsed_us, 1500000u);
    EXPECT_EQ(steps[1].elapsed_us, UINT64_MAX);
    // No error text is a null pointer and not a pointer to an empty text.
    EXPECT_EQ(pr->error.ptr, nullptr);
    free_record_of_kind(kind, rec);

    auto [k7, part] = reply_to_c_record(CoreMessage{StatePartMsg{DetailsPart{}}});
    auto* sp = static_cast<StatePartRecord*>(part);
    // The tag says which of the five part pointers is set. Here it is 3, so details is filled and
    // the others are null; a reader has to look at the tag first.
    EXPECT_EQ(sp->tag, 3u);
    EXPECT_EQ(sp->view, nullptr);
    EXPECT_EQ(sp->presence, nullptr);
    EXPECT_EQ(sp->catalogue, nullptr);
    EXPECT_EQ(sp->routing, nullptr);
    ASSERT_NE(sp->details, nullptr);
    // An empty list has a null pointer, so it may not be followed without looking at the count.
    EXPECT_EQ(sp->details->pairs.ptr, nullptr);
    free_record_of_kind(k7, part);

    ExchangeReplyMsg ex;
    ex.origin = 2;
    auto [k0, er] = reply_to_c_record(CoreMessage{ex});
    // The origin 2 shows up in the record as a flag; the number itself is not what the client
    // tests.
    EXPECT_EQ(static_cast<ExchangeReplyRecord*>(er)->speed_sample, 1);
    EXPECT_EQ(static_cast<ExchangeReplyRecord*>(er)->headers.ptr, nullptr);
    free_record_of_kind(k0, er);
}

TEST_F(FfiInProcess, RuntimeThreadUsesTheConfiguredStack) {
    // The runtime starts once per process, so the setting is checked in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test again in a new process. The variable is set there before
    // the runtime starts, and the parent's environment stays as it was. _Exit leaves without
    // destructors, so the running threads cannot disturb the exit code.
    EXPECT_EXIT(
        {
            setenv(kMinStackEnv, "+4194304", 1);
            start(false);
            auto size = run_on_core_runtime([] {
                // Asks the running thread for its real stack size instead of trusting the setting.
                // If the attributes cannot be read the size stays 0, which fails the lower bound.
                pthread_attr_t attr;
                size_t stack = 0;
                if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                    pthread_attr_getstacksize(&attr, &stack);
                    pthread_attr_destroy(&attr);
                }
                return stack;
            });
            bool ok = size.has_value() && *size >= 4194304u && *size < 2 * 4194304u;
            std::fprintf(stderr, "stack %zu\n", size.value_or(0));
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "stack");
}

TEST_F(FfiInProcess, RoutingPrefersTheGivenClientElseTheNewest) {
    uint64_t main_client = start(false);
    fake::Inbox other(t);
    uint64_t secondary = fake::attach_callback(t, &other, true);
    TransportContext* tc = transport_context();
    // With the flag true the message goes to the client that is named, as long as it is attached,
    // although a newer one exists.
    auto [ok1, to1] = route_transport_message(*tc, true, main_client, LogMsg{0, 1, 7, "a"});
    EXPECT_TRUE(ok1);
    EXPECT_EQ(to1, main_client);
    // With the flag false the named client is ignored and the message goes to the one attached
    // last, the secondary.
    auto [ok2, to2] = route_transport_message(*tc, false, main_client, LogMsg{0, 1, 7, "b"});
    EXPECT_TRUE(ok2);
    EXPECT_EQ(to2, secondary);
    t->transport_detach(main_client);
    t->transport_detach(secondary);
    // Nobody is attached: the result is false, and the id that was asked for comes back unchanged.
    auto [ok3, to3] = route_transport_message(*tc, true, main_client, LogMsg{0, 1, 7, "c"});
    EXPECT_FALSE(ok3);
    EXPECT_EQ(to3, main_client);
    t->transport_detach(secondary);  // before its inbox goes
}

// Records what the domain's service calls hand to the transport.
struct CallHooks : UnstartedTransport {
    // The coroutine runs on the runtime while the test reads calls from its own thread.
    std::mutex m;
    std::vector<std::pair<std::optional<uint64_t>, uint64_t>> calls;  // reply client, request id
    // Notes who should get the reply and under which number, then answers at once with the same
    // name and id, so no network is used. The lock ends with its block, before the coroutine
    // returns.
    asio::awaitable<std::optional<tavo::transport::ExchangeReply>> send_call(
        std::optional<uint64_t> reply_client, uint64_t request_id, tavo::transport::HttpCall call,
        tavo::transport::SessionHeaders) override {
        {
            std::lock_guard<std::mutex> lk(m);
            calls.emplace_back(reply_client, request_id);
        }
        tavo::transport::ExchangeReply r;
        r.name = call.name;
        r.request_id = request_id;
        co_return r;
    }
};

// Makes one service call and waits for its reply. It must not be used on a runtime thread, since
// get() blocks the thread that the call may need.
std::optional<tavo::transport::ExchangeReply> run_call(std::optional<uint64_t> client) {
    DomainServices services;
    // The body is the single byte 0x80, an empty MessagePack map.
    auto call = build_api_call("deleteApp", "/api/proxy/app/delete", 1, "\x80");
    // services is a local that the running call may still use. Waiting for the future before
    // returning keeps it alive long enough.
    auto f = asio::co_spawn(core_runtime()->io(), services.call(client, std::move(call), {}), asio::use_future);
    return f.get();
}

TEST_F(FfiInProcess, DomainCallsPickTheReplyClientAndNumberFromTheTransportCounter) {
    auto hooks = std::make_shared<CallHooks>();
    install_transport_hooks(hooks);
    uint64_t main_client = start(false);
    TransportConfigRecord cfg{};
    ASSERT_EQ(t->transport_init(main_client, &cfg), 1);
    fake::Inbox other(t);
    uint64_t secondary = fake::attach_callback(t, &other, true);
    DomainServices services;
    // The installed hooks leave selection, tunnel start and endpoint snapshot to their base class,
    // so these are the answers of a transport that is not running.
    EXPECT_EQ(services.selection_state(), 2u);  // the hooks run no selection
    EXPECT_FALSE(services.mark_tunnel_started());
    EXPECT_FALSE(services.endpoint_snapshot());

    TransportContext* tc = transport_context();
    // Read before the first call: the four calls must then take next, next + 1, next + 2 and next
    // + 3, which shows that they draw on the transport's own counter.
    uint64_t next = tc->request_counter.load();
    auto r1 = run_call(secondary);     // the named client while it is active
    auto r2 = run_call(std::nullopt);  // no client named: the newest active one
    t->transport_detach(secondary);
    auto r3 = run_call(secondary);  // named but detached: the newest active one
    t->transport_detach(main_client);
    auto r4 = run_call(main_client);  // nobody left: the reply goes nowhere
    // Each call still gets its reply, including the last one. Without a client just the address
    // for forwarding is missing; the caller's own result is not affected.
    ASSERT_TRUE(r1 && r2 && r3 && r4);
    EXPECT_EQ(r1->name, "deleteApp");
    std::lock_guard<std::mutex> lk(hooks->m);
    ASSERT_EQ(hooks->calls.size(), 4u);
    // Call by call: the secondary because it was named, the secondary as the newest, the main
    // client because the secondary had left, and nobody once both were gone.
    std::vector<std::optional<uint64_t>> clients{secondary, secondary, main_client, std::nullopt};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(hooks->calls[i].first, clients[i]) << i;
        EXPECT_EQ(hooks->calls[i].second, next + i) << i;
    }
    // Puts back a plain transport, so tests that run later in this process do not go through these
    // hooks.
    install_transport_hooks(std::make_shared<UnstartedTransport>());
}

TEST_F(FfiInProcess, SessionTokenIsRedactedFromOutgoingTexts) {
    uint64_t c = start();
    fake::InputsHolder in;
    in.token = "tok-0123456789abcdef";
    // From here on the library knows the session token and can look for it in texts that go out.
    t->update_inputs(in.get());
    run_on_core_runtime([&] {
        // Contains the token that was just set, letter for letter. The line must arrive with ***
        // in its place and the rest unchanged.
        log_to(ReplyTarget{true, c, 0}, 2, "[HttpClient] header x-user-token=tok-0123456789abcdef");
        return true;
    });
    ASSERT_TRUE(inbox.wait_for(
        [](const fake::Received& r) {
            return r.kind == 1 &&
                   fake::str(static_cast<LogRecord*>(r.record)->text) == "[HttpClient] header x-user-token=***";
        },
        nullptr));
}

TEST_F(FfiInProcess, SecondVpnInitSubscribesOnceAndAddsNewClients) {
    uint64_t c1 = start();
    fake::PrefHolder prefs;
    prefs.add_int("appLimit", 9);  // ignored: the domain is already started
    fake::InputsHolder in;
    // The same client asks again: it gets a full record, but the preferences passed now are not
    // read.
    VpnInitRecord* again = fake::vpn_init(t, c1, prefs, in);
    ASSERT_NE(again, nullptr);
    // -1 is what the default state holds; 9 would mean that the second init had loaded its
    // preferences.
    EXPECT_EQ(again->view.app_limit, -1);
    t->free_init_record(again);
    fake::Inbox other(t);
    uint64_t c2 = fake::attach_callback(t, &other, true);
    t->free_init_record(fake::vpn_init(t, c2, prefs, in));
    {
        auto ctx = domain();
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // Compared as a set of exactly two: the first client is subscribed once despite its two
        // inits, and the second was added by its own.
        EXPECT_EQ(ctx->state.subscribers, (std::set<uint64_t>{c1, c2}));
    }
    t->mark_state_ready();
    // Kind 7 is a state part and tag 1 its presence part. The tag is read only after the kind
    // fits, as other records have another layout.
    auto presence = [](const fake::Received& r) {
        return r.kind == 7 && static_cast<StatePartRecord*>(r.record)->tag == 1;
    };
    EXPECT_TRUE(inbox.wait_for(presence, nullptr));
    EXPECT_TRUE(other.wait_for(presence, nullptr));
    t->transport_detach(c2);  // before its inbox goes
}

// Fills the state with data of one account, then reports another user id and checks that the
// account's traces are gone: the manual selection, the pause, the shown nodes, the recent lists
// and the tunnel credentials.
TEST_F(FfiInProcess, NewUserClearsManualSelectionsWithALogLine) {
    uint64_t c = start();
    {
        // Global mode through hk, whose region lists the node n1.
        auto ctx = domain();
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // Set directly under the lock, so the selection below finds a region and a node without a
        // service to load them from.
        ctx->state.effective_mode = 0;
        ctx->state.global_code = "hk";
        RegionEntry hk;
        hk.code = "hk";
        hk.groups.push_back(NodeGroup{"n1", {}});
        ctx->state.global_regions = {hk};
    }
    std::string code = "hk", node = "n1";
    // Passes the region code and the node name as pointer and length. The last pair is null and 0,
    // an empty text.
    uint64_t id = t->select_optimize_node(c, 0, reinterpret_cast<const uint8_t*>(code.data()), code.size(),
                                          reinterpret_cast<const uint8_t*>(node.data()), node.size(), nullptr, 0);
    ASSERT_TRUE(inbox.wait_for(
        [&](const fake::Received& r) {
            return r.kind == 5 && static_cast<CommandResultRecord*>(r.record)->request_id == id &&
                   static_cast<CommandResultRecord*>(r.record)->outcome == 0;
        },
        nullptr));
    {
        auto ctx = domain();
        std::lock_guard<std::mutex> lk(ctx->manual_m);
        // Makes sure that there is a selection to lose; otherwise the empty map at the end would
        // prove nothing.
        ASSERT_EQ(ctx->manual.size(), 1u);
    }
    {
        // A pause and the nodes the tunnel chose, both of the account that leaves.
        auto ctx = domain();
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // Set straight into the state and not through the persist function, so the removal seen
        // later comes from the change of user.
        ctx->state.paused_until = 4102444800000;
        ctx->state.display1 = "n1";
        ctx->state.details_text1 = "hk n1";
        // Its recent regions and the recents of its applications.
        ctx->state.recent_global = {"us", "jp"};
        ctx->state.recent_foreign = {"hk"};
        AppEntry app;
        app.name = "Browser";
        app.recent = {"us"};
        app.last_used_at = 1700000000;
        ctx->state.apps = {app};
    }
    {
        // And the tunnel credentials its VPN information gave.
        auto ctx = domain();
        // The tracker is guarded by coord_m and not by state_m, hence the separate block.
        std::lock_guard<std::mutex> lk(ctx->coord_m);
        ctx->tracker.has_info = true;
        ctx->tracker.info_user_id = 7;
        ctx->tracker.vip = "10.7.0.2";
        ctx->tracker.token = "tunnel-token";
    }
    fake::InputsHolder in;
    // start() reported user id 0, so 42 is a change. The id alone makes the difference here; the
    // token and the email stay empty.
    in.user_id = 42;
    t->update_inputs(in.get());
    ASSERT_TRUE(inbox.wait_for(
        [](const fake::Received& r) {
            return r.kind == 1 &&
                   fake::str(static_cast<LogRecord*>(r.record)->text) == "[AutoOptimizeService] clear all manual selections";
        },
        nullptr));
    auto ctx = domain();
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        EXPECT_FALSE(ctx->state.paused_until.has_value());
        EXPECT_TRUE(ctx->state.display1.empty());
        EXPECT_FALSE(ctx->state.details_text1.has_value());
        EXPECT_TRUE(ctx->state.recent_global.empty());
        EXPECT_TRUE(ctx->state.recent_foreign.empty());
        // The application itself stays in the list; its recent regions and the time of last use
        // are what goes.
        ASSERT_EQ(ctx->state.apps.size(), 1u);
        EXPECT_TRUE(ctx->state.apps[0].recent.empty());
        EXPECT_FALSE(ctx->state.apps[0].last_used_at.has_value());
    }
    // The emptied caches went back to App's store.
    for (const char* key : {"cache.recent.global", "cache.recent.foreign", "cache.app"}) {
        // The key is captured by value and differs in each round. Waiting does not take records
        // out, so the order in which the three write-backs arrive does not matter.
        EXPECT_TRUE(inbox.wait_for(
            [key](const fake::Received& r) {
                return r.kind == 8 && fake::str(static_cast<PrefWriteBackRecord*>(r.record)->value.key) == key;
            },
            nullptr))
            << key;
    }
    {
        std::lock_guard<std::mutex> lk(ctx->coord_m);
        // The flag goes together with the credentials, so later code cannot take the old
        // information for valid.
        EXPECT_FALSE(ctx->tracker.has_info);
        EXPECT_TRUE(ctx->tracker.vip.empty());
        EXPECT_TRUE(ctx->tracker.token.empty());
    }
    std::lock_guard<std::mutex> lk(ctx->manual_m);
    EXPECT_TRUE(ctx->manual.empty());
}

// Calls each writer more often than it has something new to say and then counts the write-backs by
// key.
TEST_F(FfiInProcess, ListWritersSkipUnchangedValuesAndHaveConnectedWritesOnce) {
    uint64_t c = start();
    auto ctx = domain();
    ReplyTarget target{true, c, 0};
    run_on_core_runtime([&] {
        persist_recent_cache(*ctx, target, false, {});  // equal to the loaded (empty) list
        // This is the one call of the three that differs from what is stored; the repeat right
        // after it is equal again and writes nothing.
        persist_recent_cache(*ctx, target, false, {"jp", "us"});
        persist_recent_cache(*ctx, target, false, {"jp", "us"});
        // The mark that a connection has once succeeded goes out the first time, and the second
        // call finds it set.
        persist_have_connected(*ctx, target);
        persist_have_connected(*ctx, target);
        persist_app_learn_mode(*ctx, target, 2);
        return true;
    });
    t->mark_state_ready();
    std::map<std::string, int> counts;
    for (const auto& r : inbox.snapshot()) {
        if (r.kind == 8) counts[fake::str(static_cast<PrefWriteBackRecord*>(r.record)->value.key)]++;
    }
    // operator[] gives 0 for a key that never came, so a missing write-back shows up as a failed
    // count.
    EXPECT_EQ(counts["cache.recent.global"], 1);
    EXPECT_EQ(counts["com.tavo.cc/haveConnectedVpnSuccess"], 1);
    EXPECT_EQ(counts["com.tavo.cc/appLearnMode"], 1);
}

TEST_F(FfiInProcess, TunnelDataTakesTheHostsLearnModeAndConnectTime) {
    uint64_t c = start();
    uint64_t id = t->refresh(c, 7, 0);
    // Waits until the host is asked for this method, then replies under that call's id. An ASSERT
    // that fails inside the lambda leaves the lambda and not the test.
    auto answer = [&](const char* method, const std::string& reply) {
        fake::Received call{};
        ASSERT_TRUE(inbox.wait_for(
            [&](const fake::Received& r) {
                return r.kind == 6 && fake::call_method(static_cast<HostCallRecord*>(r.record)) == method;
            },
            &call));
        // The record points into reply, which lives until host_reply has returned.
        HostReplyRecord hr{0, 0, reinterpret_cast<const uint8_t*>(reply.data()), reply.size()};
        t->host_reply(c, static_cast<HostCallRecord*>(call.record)->call_id, &hr);
    };
    // Answered in the order in which the test expects the questions: the learn mode first, then
    // the connect time.
    answer("getAppLearnMode", fake::ok_string("stopped"));
    // 0 is no usable connect time, so the domain puts in the present moment; the check at the end
    // asks for a value in milliseconds that lies above a fixed bound.
    answer("tunnel.connectTime", fake::ok_int(0));
    ASSERT_TRUE(inbox.wait_for(
        [&](const fake::Received& r) {
            return r.kind == 5 && static_cast<CommandResultRecord*>(r.record)->request_id == id;
        },
        nullptr));
    fake::Received wb{};
    ASSERT_TRUE(inbox.wait_kind(8, &wb));
    EXPECT_EQ(fake::str(static_cast<PrefWriteBackRecord*>(wb.record)->value.key), "com.tavo.cc/appLearnMode");
    // The host's word "stopped" is stored as the number 2, the same mapping that
    // parse_learn_mode_answer uses.
    EXPECT_EQ(static_cast<PrefWriteBackRecord*>(wb.record)->value.int_value, 2);
    auto ctx = domain();
    std::lock_guard<std::mutex> lk(ctx->state_m);
    ASSERT_TRUE(ctx->state.presence.connected_since.has_value());
    EXPECT_GT(*ctx->state.presence.connected_since, 1600000000000);  // the time of the call
}


TEST_F(FfiInProcess, LearnModeSentToTheHostIsStoppedWhileAppsAreOff) {
    uint64_t c = start();
    auto ctx = domain();
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // Slot 3 is the apps feature. Only the effective value is changed, which is enough for the
        // call below.
        ctx->state.effective_features.f[3] = 0;
    }
    run_on_core_runtime([&] {
        // Asks for mode 1, a pause. The coroutine gets its own copy of the shared pointer, so the
        // domain stays alive although nobody waits for the detached job.
        asio::co_spawn(core_runtime()->io(), sync_app_learn_mode_to_host(ctx, ReplyTarget{true, c, 0}, 1, true),
                       asio::detached);
        return true;
    });
    fake::Received call{};
    ASSERT_TRUE(inbox.wait_kind(6, &call));
    auto* hc = static_cast<HostCallRecord*>(call.record);
    // The host is sent mode 2 and not the 1 that was asked for. The whole call is compared, name
    // and arguments.
    EXPECT_EQ(fake::str(hc->call), encode_host_call("setAppLearnMode", host_set_app_learn_mode(2).args));
    // Status 1 means that the host does not implement the method; there are no bytes, so pointer
    // and length are empty.
    HostReplyRecord hr{1, 0, nullptr, 0};
    t->host_reply(c, hc->call_id, &hr);
    ASSERT_TRUE(inbox.wait_for(
        [](const fake::Received& r) {
            return r.kind == 1 &&
                   fake::str(static_cast<LogRecord*>(r.record)->text) == "[VpnHost] setAppLearnMode -> NotImplemented";
        },
        nullptr));
    // Removes the texts of the second list from the first and keeps the order of the rest.
    EXPECT_EQ(texts_not_in({"a", "b", "c"}, {"b"}), (std::vector<std::string>{"a", "c"}));
}


// ---- VPN-flow hand-offs: optimisation pause, rule push, address texts --------------------

TEST(FfiAddresses, HostPartsOfNodeAddresses) {
    // Rows pair an address with its host part. Blanks, a scheme, a path, a port and the brackets
    // of an IPv6 address are taken off; a bare IPv6 address keeps its colons, since more than one
    // cannot be a port separator.
    struct Case {
        const char* address;
        std::optional<std::string> host;
    } cases[] = {
        {"1.2.3.4:443", "1.2.3.4"},
        {"  node.example:8443 ", "node.example"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"https://edge.example:443/path", "edge.example"},
        {"plain", "plain"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {":443", std::nullopt},
        {"[]:1", std::nullopt},
        {"[", std::nullopt},
    };
    // An address without a host gives no value and not an empty text: ":443", "[]:1" and a lone
    // bracket are such cases.
    for (const auto& c : cases) EXPECT_EQ(response_text_field(c.address), c.host) << c.address;

    std::vector<IngressEntry> entries(2);
    entries[0].nodes.push_back(Node{"vless", "10.0.0.1:443", {}, {}, {}});
    // A blank address has no host and is left out, so four nodes in two entries give three texts,
    // in the order of the entries.
    entries[0].nodes.push_back(Node{"vless", " ", {}, {}, {}});
    entries[1].nodes.push_back(Node{"vless", "[::1]:80", {}, {}, {}});
    entries[1].nodes.push_back(Node{"vless", "b.example", {}, {}, {}});
    EXPECT_EQ(node_address_texts(entries), (std::vector<std::string>{"10.0.0.1", "::1", "b.example"}));
    EXPECT_TRUE(node_address_texts({}).empty());
}

// Both lists are compared in their repaired form: the byte ff turns into the replacement
// character, so bad counts as equal to replaced and only "b" remains.
TEST(FfiAddresses, TextsNotInCompareAfterReplacingInvalidUtf8) {
    std::string bad = "a\xff";
    std::string replaced = "a\xef\xbf\xbd";
    EXPECT_EQ(texts_not_in({bad, "b", "c"}, {replaced, "c"}), (std::vector<std::string>{"b"}));
    // The result also holds the repaired text, so a caller does not get the invalid bytes back.
    EXPECT_EQ(texts_not_in({"x", bad}, {}), (std::vector<std::string>{"x", replaced}));
    EXPECT_TRUE(texts_not_in({}, {"x"}).empty());
}

// Gives the write-backs of the pause key in the order they arrived, as type and value. For a
// removal, type 0, the value is reported as 0 and int_value is not read.
std::vector<std::pair<uint8_t, int64_t>> pause_writebacks(fake::Inbox& inbox) {
    std::vector<std::pair<uint8_t, int64_t>> out;
    for (const auto& r : inbox.snapshot()) {
        if (r.kind != 8) continue;
        auto* wb = static_cast<PrefWriteBackRecord*>(r.record);
        if (fake::str(wb->value.key) == "com.tavo.cc/autoOptimizePausedUntil")
            out.emplace_back(wb->value.type, wb->value.type == 0 ? 0 : wb->value.int_value);
    }
    return out;
}

using tavo::testing::eventually;

// Moves a virtual clock by hand to show when a stored pause is lifted: an end in the past arms no
// timer, and of two armed timers only the one that belongs to the latest end may clear it.
TEST_F(FfiInProcess, PauseEndIsArmedOnlyForAFutureEndAndOnlyTheLatestClearsThePause) {
    // Static, because the installed services refer to this clock and stay installed after the test
    // body has ended.
    static tavo::async::VirtualClock clock;
    install_vpn_flow_services(std::make_shared<VpnFlowServices>(clock));
    // The pause ends are wall-clock milliseconds, so the base is taken from the same virtual clock
    // that will reach them.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            clock.wall_now().time_since_epoch()).count();
    uint64_t c = start();
    auto ctx = domain();
    ASSERT_TRUE(ctx);
    // The storing runs on the core runtime and is finished when the lambda returns; the timer
    // itself may be armed a little later.
    auto pause = [&](std::optional<int64_t> end) {
        run_on_core_runtime([&] {
            persist_auto_optimize_pause(*ctx, ReplyTarget{true, c, 0}, end);
            return true;
        });
    };
    pause(now - 1000);  // already over: stored, nothing armed
    EXPECT_EQ(clock.pending(), 0u);
    pause(now + 10000);
    pause(now + 60000);  // supersedes the first arming
    // Two and not one: the first timer is not cancelled but finds out on waking that it no longer
    // counts. The wait is needed as the timers are armed on another thread.
    ASSERT_TRUE(eventually([&] { return clock.pending() == 2; }));

    // Reaches the first end, now + 10000, and leaves the second one 50 seconds away.
    clock.advance(std::chrono::seconds(10));
    // The superseded wake-up must leave the stored pause alone.
    ASSERT_TRUE(run_on_core_runtime([] { return true; }).has_value());
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        EXPECT_EQ(ctx->state.paused_until, std::optional<int64_t>(now + 60000));
    }
    // Together with the first step this makes 60 seconds, the end that is stored now, so this
    // wake-up does remove the pause.
    clock.advance(std::chrono::seconds(50));
    fake::Received removal{};
    ASSERT_TRUE(inbox.wait_for(
        [](const fake::Received& r) {
            return r.kind == 8 && static_cast<PrefWriteBackRecord*>(r.record)->value.type == 0;
        },
        &removal));
    // The whole history in order: three stored ends, also the one already past, and a single
    // removal. An extra clearing by the first timer would show as another {0, 0}.
    EXPECT_EQ(pause_writebacks(inbox), (std::vector<std::pair<uint8_t, int64_t>>{
                                           {2, now - 1000}, {2, now + 10000}, {2, now + 60000}, {0, 0}}));
    std::lock_guard<std::mutex> lk(ctx->state_m);
    EXPECT_FALSE(ctx->state.paused_until.has_value());
}

TEST_F(FfiInProcess, PauseRemovedBeforeItsEndIsNotClearedAgain) {
    static tavo::async::VirtualClock clock;
    install_vpn_flow_services(std::make_shared<VpnFlowServices>(clock));
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            clock.wall_now().time_since_epoch()).count();
    uint64_t c = start();
    auto ctx = domain();
    ASSERT_TRUE(ctx);
    run_on_core_runtime([&] {
        persist_auto_optimize_pause(*ctx, ReplyTarget{true, c, 0}, now + 5000);
        // Takes the pause away by hand while its timer is still armed.
        persist_auto_optimize_pause(*ctx, ReplyTarget{true, c, 0}, std::nullopt);
        return true;
    });
    // The timer outlives the removal, which is why the wake-up has to look at the state before it
    // acts.
    ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
    // Lets the orphaned timer fire at its original end.
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(eventually([&] { return pause_writebacks(inbox).size() >= 2; }));
    // An empty job on the runtime, to let the wake-up that was queued before it go first; then a
    // second removal would already be visible.
    ASSERT_TRUE(run_on_core_runtime([] { return true; }).has_value());
    // One stored end and one removal, the one made by hand; the timer added nothing.
    EXPECT_EQ(pause_writebacks(inbox), (std::vector<std::pair<uint8_t, int64_t>>{{2, now + 5000}, {0, 0}}));
}

std::string bytes_text(const tavo::methodcodec::Bytes& b) { return std::string(b.begin(), b.end()); }

// Parameters by value: the frame owns them for the whole run.
asio::awaitable<void> resync_into(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                  std::shared_ptr<std::promise<bool>> result) {
    // The promise is shared, so it exists until the coroutine has set it even if the test has
    // given up waiting.
    result->set_value(co_await rules_resync_job(ctx, target));
}

// Global mode through US: the rules a push carries.
void set_global_mode(DomainContext& ctx, const std::string& code) {
    // Sets the chosen and the effective mode together, since no derivation runs here to bring them
    // in line.
    std::lock_guard<std::mutex> lk(ctx.state_m);
    ctx.state.mode = ctx.state.effective_mode = 0;
    ctx.state.global_code = code;
}

// Forces a push of rules that the tunnel already holds and answers it in six ways. The job reports
// true only for a plain true from the host: null, false, an error, a malformed reply and an
// unavailable method all give false.
TEST_F(FfiInProcess, RulesResyncPushesUnchangedRulesAndReportsTheHostsAnswer) {
    uint64_t c = start();
    auto ctx = domain();
    ASSERT_TRUE(ctx);
    set_global_mode(*ctx, "US");
    struct Case {
        std::string reply;  // empty: the host reports the method unavailable
        bool expected;
    } cases[] = {
        {bytes_text(tavo::methodcodec::encode_success_envelope(CodecValue(true))), true},
        {bytes_text(tavo::methodcodec::encode_success_envelope(CodecValue())), false},
        {bytes_text(tavo::methodcodec::encode_success_envelope(CodecValue(false))), false},
        {bytes_text(tavo::methodcodec::encode_error_envelope("E", std::nullopt, CodecValue())), false},
        {std::string("\x00\x07\x09", 3), false},  // malformed
        {std::string(), false},
    };
    // The inbox keeps the calls of earlier rounds, so a new call is recognised by an id that has
    // not been answered yet.
    std::set<uint64_t> seen;
    for (const auto& k : cases) {
        // The tunnel is taken to hold these very rules: only a forced push sends them again.
        {
            std::lock_guard<std::mutex> lk(ctx->rule_push.m);
            ctx->rule_push.last_payload = std::string("\x94\xa0\xa0\xa2US\x80", 7);
        }
        // Shared between this round and the coroutine, so neither has to outlive the other.
        auto result = std::make_shared<std::promise<bool>>();
        auto done = result->get_future();
        run_on_core_runtime([&] {
            asio::co_spawn(core_runtime()->io(), resync_into(ctx, ReplyTarget{true, c, 3}, result), asio::detached);
            return true;
        });
        fake::Received call{};
        ASSERT_TRUE(inbox.wait_for(
            [&](const fake::Received& r) {
                // The cast alone reads nothing; h is used only after the kind has matched, thanks
                // to the order of the conditions.
                auto* h = static_cast<HostCallRecord*>(r.record);
                return r.kind == 6 && fake::call_method(h) == "rules.set" && seen.count(h->call_id) == 0;
            },
            &call));
        {
            std::lock_guard<std::mutex> lk(ctx->rule_push.m);
            // Already empty while the host has not answered yet: if the push fails, the rules are
            // not taken for delivered. The force flag is used up at the same point and cannot
            // affect a later push.
            EXPECT_FALSE(ctx->rule_push.last_payload.has_value());
            EXPECT_FALSE(ctx->rule_push.force_next);
        }
        auto* hc = static_cast<HostCallRecord*>(call.record);
        std::string bytes = fake::str(hc->call);
        auto decoded = tavo::methodcodec::decode_method_call(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(decoded);
        // The payload: ["", "", "US", {}] as MessagePack bytes.
        const tavo::methodcodec::Bytes payload = {0x94, 0xa0, 0xa0, 0xa2, 'U', 'S', 0x80};
        // The rules travel as a byte value of the codec and not as a string, so the host gets them
        // undecoded.
        ASSERT_NE(decoded.value->args.as_bytes(), nullptr);
        EXPECT_EQ(*decoded.value->args.as_bytes(), payload);
        // An empty reply text stands for status 2, a method that is unavailable; the other rows
        // are answers with status 0.
        HostReplyRecord hr{k.reply.empty() ? 2u : 0u, 0, reinterpret_cast<const uint8_t*>(k.reply.data()),
                           k.reply.size()};
        t->host_reply(c, hc->call_id, &hr);
        // Tested before get(), which would otherwise block for good if the job did not end.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(done.get(), k.expected);
        seen.insert(hc->call_id);
    }
}

// Rules are pushed when the tunnel is connected and they are marked dirty. The command ends with
// outcome 0 in the four rows, also when the host refuses, and the mark is gone afterwards.
TEST_F(FfiInProcess, SyncChangedRulesPushesDirtyRulesOnlyWhileConnectedAndEndsDone) {
    uint64_t c = start();
    auto ctx = domain();
    set_global_mode(*ctx, "US");
    struct Case {
        bool connected, dirty, host_accepts, pushes;
    } cases[] = {{true, true, true, true}, {true, true, false, true}, {true, false, true, false}, {false, true, true, false}};
    std::set<uint64_t> seen;
    for (const auto& k : cases) {
        // Rules the tunnel already holds are not pushed again: start each case without any.
        clear_last_rules(*ctx);
        // 2 is connected and 0 is not, the values that the status test reads from the state.
        apply_connect_status(*ctx, k.connected ? 2 : 0);
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            ctx->state.rules_dirty = k.dirty;
        }
        // The number of records so far; the inbox only grows in this test, so it is also the index
        // of the first new one.
        const size_t from = inbox.snapshot().size();
        uint64_t id = t->sync_changed_vpn_rules(c);
        ASSERT_NE(id, 0u);
        bool pushed = false;
        CommandResultRecord* result = nullptr;
        // Looks through the records up to 4000 times with 5 ms between, about 20 seconds. The
        // calls must be answered in the same loop, because the result does not come while the job
        // waits for the host.
        for (int i = 0; i < 4000 && result == nullptr; ++i) {
            for (auto& r : inbox.snapshot()) {
                if (r.kind == 6) {
                    auto* h = static_cast<HostCallRecord*>(r.record);
                    // A snapshot shows the same call again in each round; inserting the id
                    // succeeds once, so each call is answered once. The name is compared first, so
                    // ids of other methods are not used up.
                    if (fake::call_method(h) == "rules.set" && seen.insert(h->call_id).second) {
                        pushed = true;
                        std::string reply = fake::ok_bool(k.host_accepts);
                        HostReplyRecord hr{0, 0, reinterpret_cast<const uint8_t*>(reply.data()), reply.size()};
                        t->host_reply(c, h->call_id, &hr);
                    } else if (fake::call_method(h) == "vpn.optimize" && seen.insert(h->call_id).second) {
                        // The optimisation payload follows an applied push.
                        std::string reply = fake::ok_bool(true);
                        HostReplyRecord hr{0, 0, reinterpret_cast<const uint8_t*>(reply.data()), reply.size()};
                        t->host_reply(c, h->call_id, &hr);
                    }
                }
                if (r.kind == 5 && static_cast<CommandResultRecord*>(r.record)->request_id == id)
                    result = static_cast<CommandResultRecord*>(r.record);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_NE(result, nullptr);
        // Holds for a refused push too: the outcome says that the command ran and not that the
        // host took the rules.
        EXPECT_EQ(result->outcome, 0u);
        EXPECT_EQ(pushed, k.pushes);
        if (!k.pushes) {
            // Without a push only the cleared mark changes the status part, before the result.
            bool presence = false;
            const auto items = inbox.snapshot();
            // Starts at this round's first record and stops at the command result, so a state part
            // that arrives after the result does not count.
            for (size_t i = from; i < items.size() && items[i].record != result; ++i)
                presence |= items[i].kind == 7 && static_cast<StatePartRecord*>(items[i].record)->tag == 1;
            // In the third row nothing was dirty, so no presence part may come; in the fourth the
            // mark is cleared without a connection, and that change is announced.
            EXPECT_EQ(presence, k.dirty);
        }
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // Checked after the result has arrived, so the command must have cleared the mark by the
        // time it reports.
        EXPECT_FALSE(ctx->state.rules_dirty);
    }
}

}  // namespace

namespace {

using tavo::methodcodec::encode_error_envelope;
using tavo::methodcodec::encode_success_envelope;

// Encodes with the real codec, so the tables below can give values instead of bytes. Status 0 says
// that the host answered.
HostReply ok_reply(const CodecValue& v) {
    auto b = encode_success_envelope(v);
    return HostReply{0, std::string(b.begin(), b.end())};
}
// The error code is fixed and the message absent, since the rows differ only in the details.
HostReply error_reply(const CodecValue& details) {
    auto b = encode_error_envelope("E", std::nullopt, details);
    return HostReply{0, std::string(b.begin(), b.end())};
}

// The same reply means different things for different methods. Not implemented is an Error for
// tunnel.stop, False for vpn.optimize and Ok for setAppsLearnList; a null answer is False for
// rules.set. The table pins this method by method.
TEST(FfiGateway, RepliesAreJudgedByTheRulesOfTheirMethod) {
    const HostReply not_implemented{1, {}};
    const HostReply unavailable{2, {}};
    using tavo::methodcodec::MethodList;
    using tavo::methodcodec::MethodMap;
    struct Case {
        const char* method;
        HostReply reply;
        HostCallStatus status;
        // Left null where the status says it all; the other rows look at the fields that the
        // judging filled in.
        std::function<void(const HostCallResult&)> check = nullptr;
    };
    // A list of texts is taken whole or not at all, so "a" with the number 3 gives an empty list
    // but still Ok. A permission error is recognised despite blanks and capitals and sets the
    // flag.
    const std::vector<Case> cases = {
        {"tunnel.start", ok_reply(CodecValue(true)), HostCallStatus::Ok},
        {"tunnel.start", ok_reply(CodecValue(false)), HostCallStatus::False},
        {"tunnel.start", error_reply(CodecValue(" Permission Denied ")), HostCallStatus::Error,
         [](const HostCallResult& r) { EXPECT_TRUE(r.flag); }},
        {"tunnel.start", error_reply(CodecValue("busy")), HostCallStatus::Error,
         [](const HostCallResult& r) { EXPECT_FALSE(r.flag); }},
        {"tunnel.stop", not_implemented, HostCallStatus::Error},
        {"tunnel.stop", unavailable, HostCallStatus::Unavailable},
        {"tunnel.status", ok_reply(CodecValue(true)), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_TRUE(r.flag); }},
        {"tunnel.status", ok_reply(CodecValue("running")), HostCallStatus::False},
        {"tunnel.connectTime", ok_reply(CodecValue(0.75)), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_EQ(r.connect_time, 750); }},
        {"tunnel.connectTime", ok_reply(CodecValue(-3)), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_EQ(r.connect_time, 1234); }},
        {"tunnel.connectTime", ok_reply(CodecValue(1e300)), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_EQ(r.connect_time, INT64_MAX); }},
        {"tunnel.connectTime", not_implemented, HostCallStatus::Error,
         [](const HostCallResult& r) { EXPECT_EQ(r.connect_time, 0); }},
        {"rules.set", ok_reply(CodecValue()), HostCallStatus::False},
        {"vpn.optimize", not_implemented, HostCallStatus::False},
        {"setAppsLearnList", not_implemented, HostCallStatus::Ok},
        {"setAppsLearnList", unavailable, HostCallStatus::Unavailable},
        {"vpn.auto.selected.get", ok_reply(CodecValue(tavo::methodcodec::Bytes{1, 2})), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_EQ(r.payload, std::string("\x01\x02", 2)); }},
        {"userAgent", ok_reply(CodecValue("ua")), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_EQ(r.text, "ua"); }},
        {"userAgent", ok_reply(CodecValue(5)), HostCallStatus::False},
        {"getAppsLearnList", ok_reply(CodecValue(MethodList{CodecValue("a"), CodecValue(3)})), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_TRUE(r.strings.empty()); }},
        {"getAppsVisitTimes",
         ok_reply(CodecValue(MethodMap{{CodecValue("a"), CodecValue(5)},
                                       {CodecValue(3), CodecValue(4)},
                                       {CodecValue("b"), CodecValue("x")}})),
         HostCallStatus::Ok,
         [](const HostCallResult& r) {
             // The map is filtered pair by pair: only a text key with an integer value stays, so
             // 3:4 and "b":"x" are dropped and the call is still Ok.
             EXPECT_EQ(r.visits, (std::vector<std::pair<std::string, int64_t>>{{"a", 5}}));
         }},
        {"getAppsVisitTimes", ok_reply(CodecValue(MethodList{})), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_TRUE(r.visits.empty()); }},
        {"vpn.baseUrl.get", ok_reply(CodecValue(tavo::methodcodec::Bytes{0x90})), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_FALSE(r.flag); }},
        {"vpn.baseUrl.get", ok_reply(CodecValue(tavo::methodcodec::Bytes{0x91, 0xa1, 0x61})), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_TRUE(r.flag); }},
        {"rules.set", HostReply{0, std::string("\x00\x07\x09", 3)}, HostCallStatus::False},
        {"vpn.route.next", ok_reply(CodecValue(true)), HostCallStatus::Ok},
        {"vpn.route.next", error_reply(CodecValue("no route")), HostCallStatus::False},
        {"vpn.direct", ok_reply(CodecValue(1)), HostCallStatus::False},
        {"vpn.direct", unavailable, HostCallStatus::Unavailable},
        {"clearAppsVisitTimes", ok_reply(CodecValue(true)), HostCallStatus::Ok},
        {"clearAppsVisitTimes", not_implemented, HostCallStatus::False},
        {"vpn.catalog.seed.set", ok_reply(CodecValue(true)), HostCallStatus::Ok},
        {"vpn.catalog.seed.set", ok_reply(CodecValue(false)), HostCallStatus::False},
        {"setNetworkLock", error_reply(CodecValue()), HostCallStatus::Ok},
        {"setAppLearnMode", HostReply{0, std::string("\x0f", 1)}, HostCallStatus::Ok},
        {"getAppLearnMode", ok_reply(CodecValue("pause")), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_EQ(r.text, "pause"); }},
        {"getAppLearnMode", not_implemented, HostCallStatus::False},
        {"vpn.catalog.etag.get", ok_reply(CodecValue("")), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_EQ(r.text, ""); }},
        {"vpn.catalog.etag.get", ok_reply(CodecValue()), HostCallStatus::False},
        {"getAppsLearnList", ok_reply(CodecValue(MethodList{CodecValue("a"), CodecValue("b")})), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_EQ(r.strings, (std::vector<std::string>{"a", "b"})); }},
        {"vpn.auto.selected.get", ok_reply(CodecValue("nodes")), HostCallStatus::False,
         [](const HostCallResult& r) { EXPECT_TRUE(r.payload.empty()); }},
        {"vpn.baseUrl.get", ok_reply(CodecValue(tavo::methodcodec::Bytes{})), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_FALSE(r.flag); }},
        {"tunnel.connectTime", ok_reply(CodecValue(std::numeric_limits<double>::quiet_NaN())), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_EQ(r.connect_time, 1234); }},
        {"tunnel.connectTime", ok_reply(CodecValue("soon")), HostCallStatus::Ok,
         [](const HostCallResult& r) { EXPECT_EQ(r.connect_time, 1234); }},
        // Every method: a reply that could not be had is Unavailable with nothing filled in.
        {"tunnel.status", HostReply{7, {}}, HostCallStatus::Unavailable,
         [](const HostCallResult& r) { EXPECT_FALSE(r.flag); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // 1234 is the time to use when the host gives no usable one: -3, not a number and "soon"
        // all lead to it. Seconds become milliseconds, 0.75 giving 750, and 1e300 stops at
        // INT64_MAX. A method that is not implemented gives 0 instead.
        HostCallResult r = judge_host_reply(c.method, c.reply, 1234);
        EXPECT_EQ(r.status, c.status);
        if (c.check) c.check(r);
    }
}

// Checks what the helpers put into a call: the argument value that is sent and the label that
// names the call.
TEST(FfiGateway, MethodArgumentsAndLabels) {
    auto stop = host_tunnel_stop(8);
    EXPECT_TRUE(stop.args.is_null());
    // The number 8 does not travel to the host, as the arguments are null; it shows as the reason
    // in the label.
    EXPECT_EQ(stop.label, "tunnel.stop(cancelled_attempt)");
    auto start = host_tunnel_start("az", "10.0.0.2", true, false, true);
    const auto* m = start.args.as_map();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->size(), 5u);
    // The map is a list of pairs with a fixed order, so entries can be checked by position: the
    // first is authz, the fifth meshEnabled.
    EXPECT_EQ(*(*m)[0].first.as_string(), "authz");
    // Sent as bytes and not as a string.
    EXPECT_EQ(*(*m)[0].second.as_bytes(), (tavo::methodcodec::Bytes{'a', 'z'}));
    EXPECT_EQ(*(*m)[4].first.as_string(), "meshEnabled");
    // The number 1 goes out as the word that the host uses, the reverse of
    // parse_learn_mode_answer.
    EXPECT_EQ(*host_set_app_learn_mode(1).args.find("appLearnMode")->as_string(), "pause");
    EXPECT_NE(host_rules_set("x").args.as_bytes(), nullptr);
}

}  // namespace

// Starts one gateway call on the core runtime; its result arrives through the promise.
static std::optional<std::shared_ptr<std::promise<HostCallResult>>> call_on_runtime(std::shared_ptr<DomainContext> ctx,
                                                                             uint64_t client, HostMethod m) {
    return run_on_core_runtime([&] {
        auto p = std::make_shared<std::promise<HostCallResult>>();
        // The lambda captures nothing and gets its data as parameters, which are kept in the
        // coroutine frame. Captures would sit in the temporary lambda, which is gone while the
        // call is still waiting for the host.
        asio::co_spawn(core_runtime()->io(),
                       [](std::shared_ptr<DomainContext> x, ReplyTarget tg, HostMethod hm,
                          std::shared_ptr<std::promise<HostCallResult>> pr) -> asio::awaitable<void> {
                           pr->set_value(co_await native_gateway_call(x, tg, std::move(hm)));
                       }(ctx, ReplyTarget{true, client, 0}, std::move(m), p),
                       asio::detached);
        return p;
    });
}

// A reply nested as deep as the codec reads is decoded, judged and printed on the runtime's
// own thread and stack; one level deeper is malformed, never a crash.
TEST_F(FfiInProcess, RepliesNestedToTheLimitAreReadOnTheRuntimeStack) {
    uint64_t c = start();
    auto ctx = domain();
    // Each level adds five bytes: the map tag 0d, one entry, and the key "k" as 07 01 k. The
    // innermost value is true.
    auto nested = [](int levels) {
        std::string b(1, '\0');  // success
        for (int i = 0; i < levels; ++i) b += std::string("\x0d\x01\x07\x01k", 5);  // {"k": ...}
        b += '\x01';                                                            // true
        return b;
    };
    // 512 levels are decoded, but a map is not the true that tunnel.start asks for, hence False
    // with the log word Ok. With 513 the reply does not decode at all and becomes an Error.
    struct Case {
        int levels;
        HostCallStatus status;
        std::string outcome;
    } cases[] = {{512, HostCallStatus::False, "Ok"}, {513, HostCallStatus::Error, "Malformed"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.levels);
        // Empties the inbox so that the wait below finds the call of this round and not the one
        // before. It also frees that earlier record, so no pointer to it may be kept.
        inbox.free_all();
        auto pending = call_on_runtime(ctx, c, host_method("tunnel.start"));
        ASSERT_TRUE(pending.has_value());
        fake::Received call;
        ASSERT_TRUE(inbox.wait_for([](const fake::Received& r) { return r.kind == 6; }, &call));
        const uint64_t id = static_cast<HostCallRecord*>(call.record)->call_id;
        const std::string reply = nested(k.levels);
        HostReplyRecord hr{0, 0, reinterpret_cast<const uint8_t*>(reply.data()), reply.size()};
        t->host_reply(c, id, &hr);
        // The future may be taken after the reply was sent: the promise keeps a value that was set
        // before.
        auto result = (*pending)->get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(result.get().status, k.status);
        const std::string line = "[VpnHost] tunnel.start -> " + k.outcome;
        EXPECT_TRUE(inbox.wait_for(
            [&](const fake::Received& r) { return r.kind == 1 && fake::str(static_cast<LogRecord*>(r.record)->text) == line; },
            nullptr, 10));
        bool printed = false;
        for (auto& r : inbox.snapshot()) {
            if (r.kind != 1) continue;
            std::string text = fake::str(static_cast<LogRecord*>(r.record)->text);
            if (text.rfind("[NativeGateway] tunnel.start returned: {k: {k: ", 0) == 0) {
                printed = true;
                // A level prints as "{k: " and "}", five characters, and the innermost value as
                // "true", four. For 512 levels that is 2564 characters after the prefix, so the
                // text was not cut.
                EXPECT_EQ(text.size(), std::string("[NativeGateway] tunnel.start returned: ").size() +
                                           static_cast<size_t>(k.levels) * 5 + 4);
            }
        }
        // The printed value exists only for the reply that could be decoded.
        EXPECT_EQ(printed, k.levels == 512);
    }
}

// Calls in flight are told apart by their ids, whatever order the host answers in; a client
// that leaves fails the calls it took, and only those.
TEST_F(FfiInProcess, CallsAreAnsweredByIdAndADepartureFailsOnlyThatClientsCalls) {
    uint64_t main_client = start();
    fake::Inbox other(t);
    uint64_t secondary = fake::attach_callback(t, &other, true);
    auto ctx = domain();
    // Replies in the name of the client from, which need not be the one that was asked; the test
    // uses this for answers that must not count.
    auto answer = [&](uint64_t from, uint64_t id, const tavo::methodcodec::MethodValue& v) {
        auto b = tavo::methodcodec::encode_success_envelope(v);
        HostReplyRecord hr{0, 0, b.data(), b.size()};
        t->host_reply(from, id, &hr);
    };
    // The records of a kind the box holds, once there are n of them (or after 10 s).
    auto collect = [](fake::Inbox& box, std::function<bool(const fake::Received&)> pick, size_t n) {
        // Starts over with a new snapshot in each round. If too few records come it returns what
        // there is, and the caller's check of the size reports it.
        std::vector<fake::Received> out;
        for (int i = 0; i < 2000; ++i) {
            out.clear();
            for (auto& r : box.snapshot())
                if (pick(r)) out.push_back(r);
            if (out.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return out;
    };
    // An empty method name accepts any host call. The ids come in the order in which the calls
    // reached the box.
    auto call_ids = [&](fake::Inbox& box, size_t n, const std::string& method) {
        std::vector<uint64_t> ids;
        auto calls = collect(
            box,
            [&](const fake::Received& r) {
                return r.kind == 6 && (method.empty() || fake::call_method(static_cast<HostCallRecord*>(r.record)) == method);
            },
            n);
        for (auto& r : calls) ids.push_back(static_cast<HostCallRecord*>(r.record)->call_id);
        return ids;
    };
    auto status = call_on_runtime(ctx, secondary, host_method("tunnel.status"));
    auto agent = call_on_runtime(ctx, secondary, host_method("userAgent"));
    ASSERT_TRUE(status && agent);
    auto ids = call_ids(other, 2, "");
    ASSERT_EQ(ids.size(), 2u);
    // Numbered one after the other: ids[0] belongs to tunnel.status and ids[1] to userAgent.
    EXPECT_EQ(ids[1], ids[0] + 1);
    auto s = (*status)->get_future();
    auto a = (*agent)->get_future();
    // A client completes only the calls that went to it: the main client's answers, and
    // answers naming no client or one that never attached, leave both calls pending.
    for (uint64_t from : {main_client, uint64_t{0}, secondary + 1000}) {
        // The values differ from the real answers further down, so a wrongly accepted reply would
        // also show in the results.
        answer(from, ids[1], tavo::methodcodec::MethodValue(std::string("forged")));
        answer(from, ids[0], tavo::methodcodec::MethodValue(false));
    }
    // This can only show that nothing arrived within 100 ms. The second check needs no time of its
    // own, as that wait has already passed.
    EXPECT_EQ(s.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(a.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Answered in the opposite order to the calls, so matching by arrival would give each the
    // wrong value.
    answer(secondary, ids[1], tavo::methodcodec::MethodValue(std::string("agent/2")));
    answer(secondary, ids[0], tavo::methodcodec::MethodValue(true));
    ASSERT_EQ(s.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    HostCallResult sr = s.get(), ar = a.get();
    EXPECT_EQ(sr.status, HostCallStatus::Ok);
    EXPECT_TRUE(sr.flag);
    EXPECT_EQ(ar.status, HostCallStatus::Ok);
    EXPECT_EQ(ar.text, "agent/2");

    // Three calls on the secondary client, one on the main client; the secondary leaves.
    other.free_all();
    std::vector<std::shared_ptr<std::promise<HostCallResult>>> leaving;
    for (int i = 0; i < 3; ++i) leaving.push_back(*call_on_runtime(ctx, secondary, host_method("tunnel.status")));
    ASSERT_EQ(call_ids(other, 3, "").size(), 3u);
    auto staying = call_on_runtime(ctx, main_client, host_method("tunnel.connectTime"));
    ASSERT_TRUE(staying);
    // Asks for the method by name, since the main client's inbox may hold other calls.
    auto kept = call_ids(inbox, 1, "tunnel.connectTime");
    ASSERT_EQ(kept.size(), 1u);
    // Three calls are open for this client and one for the other; none of them has been answered.
    t->transport_detach(secondary);
    for (auto& p : leaving) {
        auto f = p->get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(f.get().status, HostCallStatus::Unavailable);
    }
    // The client that was asked is gone, so the log lines about its lost calls show up in the main
    // client's inbox.
    auto lines = collect(
        inbox,
        [](const fake::Received& r) {
            return r.kind == 1 &&
                   fake::str(static_cast<LogRecord*>(r.record)->text) == "[VpnHost] tunnel.status -> Unavailable";
        },
        3);
    EXPECT_EQ(lines.size(), 3u);
    auto k = (*staying)->get_future();
    // The main client's call is still open after the other has left.
    EXPECT_EQ(k.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    answer(secondary, kept[0], tavo::methodcodec::MethodValue(0.5));  // gone, and not its call
    answer(main_client, kept[0], tavo::methodcodec::MethodValue(0.75));
    ASSERT_EQ(k.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    HostCallResult kr = k.get();
    EXPECT_EQ(kr.status, HostCallStatus::Ok);
    // 750 comes from the main client's 0.75; the 0.5 sent before it would have given 500.
    EXPECT_EQ(kr.connect_time, 750);
}

TEST_F(FfiInProcess, LostHostAnswersEndUnavailableAndNetworkLockStaysLocal) {
    uint64_t c = start();
    auto ctx = domain();
    // Short enough for the test to see an unanswered call end. The limit applies to the process,
    // so it is set back at the end.
    set_host_call_timeout_ms(300);
    // "setNetworkLock" is not sent on this platform; the counter does not move.
    uint64_t before = ctx->call_counter.load();
    auto lock = call_on_runtime(ctx, c, host_set_network_lock(true));
    ASSERT_TRUE(lock.has_value());
    auto lock_result = (*lock)->get_future();
    ASSERT_EQ(lock_result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Ok without a reply from the test: the call is finished on the spot and not handed to the
    // host.
    EXPECT_EQ(lock_result.get().status, HostCallStatus::Ok);
    // A call that is sent takes a number from this counter, so the unchanged value shows that none
    // went out.
    EXPECT_EQ(ctx->call_counter.load(), before);

    // A tunnel call nobody answers ends Unavailable after the limit.
    auto status = call_on_runtime(ctx, c, host_method("tunnel.status"));
    ASSERT_TRUE(status.has_value());
    auto status_result = (*status)->get_future();
    // Ten seconds is far more than the 300 ms limit, so a slow machine does not fail the test.
    ASSERT_EQ(status_result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(status_result.get().status, HostCallStatus::Unavailable);
    // Gives later tests in the process time to answer their calls again.
    set_host_call_timeout_ms(45000);
}
