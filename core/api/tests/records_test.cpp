/*
 * Checks the record readers on hand-built bodies and the normalising functions on records filled
 * in directly. Bodies come from `bytes`, which runs a lambda on a writer, or from `hex` where the
 * exact encoding matters. The region-list test is a table of cases run by one loop, while the
 * other tests build a body, assert that it decoded and then look at single fields. Error texts are
 * compared in full, so a change of wording in the readers shows up here.
 */
#include "core/api/records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tavo::api {
namespace {

using W = msgpack::Writer;

// Nothing checks that a header's count matches what is written after it, so a lambda can also
// produce short or deliberately malformed bodies.
std::string bytes(const std::function<void(W&)>& build) {
    W w;
    build(w);
    return w.take_string();
}

// For encodings spelled out byte by byte, such as a positive number in a signed format (d0 01), an
// invalid UTF-8 byte or a body cut in the middle.
std::string hex(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// Region-list replies: each case is the data, then the error text or a check of the record.
struct RegionsCase {
    const char* name;
    std::string data;
    std::string error;  // empty: must decode
    // Optional: an accepted case without a check only has to decode, as with the one for trailing
    // bytes.
    std::function<void(const NodeRegionsWire&)> check = nullptr;
};

TEST(RecordReaders, NodeRegionsTable) {
    // In the hex bodies 0x81 opens a map with one pair and 0xa6 a string of six bytes, here
    // "select".
    const std::vector<RegionsCase> cases = {
        {"empty map gives defaults", bytes([](W& w) { w.map_header(0); }), "",
         [](const NodeRegionsWire& r) { EXPECT_EQ(r, NodeRegionsWire{}); }},
        {"nil field takes its default", bytes([](W& w) { w.map_header(1); w.str("select"); w.nil(); }), "",
         [](const NodeRegionsWire& r) { EXPECT_EQ(r.select, ""); }},
        {"duplicate field", bytes([](W& w) { w.map_header(2); w.str("select"); w.str("a"); w.str("select"); w.str("b"); }),
         "duplicate field `select`"},
        {"index key names a field", bytes([](W& w) { w.map_header(1); w.uint(1); w.str("JP"); }), "",
         [](const NodeRegionsWire& r) { EXPECT_EQ(r.select, "JP"); }},
        {"index past the fields is unknown", bytes([](W& w) { w.map_header(1); w.uint(6); w.uint(5); }), "",
         [](const NodeRegionsWire& r) { EXPECT_EQ(r, NodeRegionsWire{}); }},
        {"signed key", bytes([](W& w) { w.map_header(1); w.sint(-1); w.uint(5); }),
         "invalid type: integer `-1`, expected field identifier"},
        {"signed encoding of a positive key", hex({0x81, 0xd0, 0x01, 0x05}),
         "invalid type: integer `1`, expected field identifier"},
        {"boolean key", hex({0x81, 0xc3, 0x05}), "invalid type: boolean `true`, expected field identifier"},
        {"index and name of one field", bytes([](W& w) { w.map_header(2); w.uint(1); w.str("a"); w.str("select"); w.str("b"); }),
         "duplicate field `select`"},
        {"key differing in case is unknown", bytes([](W& w) { w.map_header(1); w.str("Select"); w.str("x"); }), "",
         [](const NodeRegionsWire& r) { EXPECT_EQ(r.select, ""); }},
        {"array with a wrong first element", bytes([](W& w) { w.array_header(1); w.str("x"); }),
         "invalid type: string \"x\", expected a sequence"},
        {"short array", bytes([](W& w) { w.array_header(2); w.array_header(0); w.str("JP"); }), "",
         [](const NodeRegionsWire& r) {
             // Two elements fill fields 0 and 1, regions and select; the other four keep their
             // defaults.
             EXPECT_EQ(r.select, "JP");
             EXPECT_TRUE(r.recent.empty());
         }},
        {"too-long array", bytes([](W& w) {
             // Seven nils against six fields. Each nil would be accepted by its field, so only the
             // length can cause the failure.
             w.array_header(7);
             for (int i = 0; i < 7; ++i) w.nil();
         }),
         "array had incorrect length, expected 6"},
        {"scalar record", bytes([](W& w) { w.uint(5); }), "invalid type: integer `5`, expected struct NodeRegionsWire"},
        {"nil record", bytes([](W& w) { w.nil(); }), "invalid type: unit value, expected struct NodeRegionsWire"},
        {"empty binary record", hex({0xc4, 0x00}), "",
         [](const NodeRegionsWire& r) { EXPECT_EQ(r, NodeRegionsWire{}); }},
        {"binary record", hex({0xc4, 0x01, 0x05}), "invalid type: integer `5`, expected a sequence"},
        {"integer flag", bytes([](W& w) { w.map_header(1); w.str("usable"); w.uint(1); }),
         "invalid type: integer `1`, expected a boolean"},
        {"nil inside a text list", bytes([](W& w) { w.map_header(1); w.str("recent"); w.array_header(1); w.nil(); }),
         "invalid type: unit value, expected a string"},
        {"invalid UTF-8 string", hex({0x81, 0xa6, 's', 'e', 'l', 'e', 'c', 't', 0xa1, 0xff}),
         "string found to be invalid utf8: invalid utf-8 sequence"},
        {"binary text", hex({0x81, 0xa6, 's', 'e', 'l', 'e', 'c', 't', 0xc4, 0x02, 'J', 'P'}), "",
         [](const NodeRegionsWire& r) { EXPECT_EQ(r.select, "JP"); }},
        {"invalid UTF-8 binary text", hex({0x81, 0xa6, 's', 'e', 'l', 'e', 'c', 't', 0xc4, 0x01, 0xff}),
         "invalid value: byte array, expected a string"},
        {"empty body", "", "IO error while reading marker: failed to fill whole buffer"},
        {"cut inside a value", hex({0x81, 0xa6, 's', 'e', 'l', 'e', 'c', 't', 0xa4, 'J'}),
         "IO error while reading data: failed to fill whole buffer"},
        {"cut before a value", hex({0x81, 0xa6, 's', 'e', 'l', 'e', 'c', 't'}),
         "IO error while reading marker: failed to fill whole buffer"},
        {"reserved marker", hex({0x81, 0xa6, 's', 'e', 'l', 'e', 'c', 't', 0xc1}), "wrong msgpack marker Reserved"},
        // A header claiming 2^32-1 regions reserves at most 1 MiB and then runs out of bytes.
        {"huge list header", hex({0x81, 0xa7, 'r', 'e', 'g', 'i', 'o', 'n', 's', 0xdd, 0xff, 0xff, 0xff, 0xff}),
         "IO error while reading marker: failed to fill whole buffer"},
        {"unknown deep value is skipped", bytes([](W& w) {
             w.map_header(2);
             w.str("extra");
             // The outer map is level 1 and the 1022 arrays bring the depth to 1023, exactly the
             // limit.
             for (int i = 0; i < 1022; ++i) w.array_header(1);  // 1023 levels with the map
             w.uint(0);
             // A known field after the skipped one shows that the skip ended at the right byte;
             // otherwise "mode" would not be read as a key.
             w.str("mode");
             w.str("global");
         }),
         "", [](const NodeRegionsWire& r) { EXPECT_EQ(r.mode, "global"); }},
        {"one level past the bound", bytes([](W& w) {
             w.map_header(1);
             w.str("extra");
             // One array more than in the case above: 1 + 1023 = 1024 levels, so even an unknown
             // value that is merely skipped fails.
             for (int i = 0; i < 1023; ++i) w.array_header(1);
             w.uint(0);
         }),
         "depth limit exceeded"},
        {"trailing bytes are not examined", bytes([](W& w) { w.map_header(0); w.uint(1); w.nil(); }), ""},
    };
    for (const auto& c : cases) {
        // Adds the case's name to failure messages, since the assertions below share the same
        // lines for the whole table.
        SCOPED_TRACE(c.name);
        auto d = decode_node_regions(c.data);
        if (c.error.empty()) {
            // An ASSERT because the check dereferences the value. It ends the whole test, so after
            // an unexpected decoding error the later cases do not run.
            ASSERT_TRUE(d.ok()) << d.error;
            if (c.check) c.check(*d.value);
        } else {
            // Both are needed: the text alone would not show that the partial record was withheld.
            EXPECT_FALSE(d.ok());
            EXPECT_EQ(d.error, c.error);
        }
    }
}

TEST(RecordReaders, RegionsIngressesAndNodes) {
    // A region as an array: the flags it gives, the rest defaulted and absent.
    auto r = decode_region_wire(bytes([](W& w) {
        // The four elements are code, name, trans_name and usable in table order; an empty string
        // is passed for the third to reach the flag.
        w.array_header(4);
        w.str("JP");
        w.str("Japan");
        w.str("");
        w.boolean(true);
    }));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r.value->usable);
    EXPECT_FALSE(r.value->selectable);
    EXPECT_FALSE(r.value->distance_rank.has_value());

    // Pairs with the absent rank above: a rank of 0 that was sent must come back as present.
    auto ranked = decode_region_wire(bytes([](W& w) { w.map_header(1); w.str("distance_rank"); w.uint(0); }));
    ASSERT_TRUE(ranked.ok());
    EXPECT_EQ(ranked.value->distance_rank, std::optional<int64_t>(0));
    EXPECT_NE(normalize_region(*ranked.value), normalize_region(*r.value));

    // Wraps a single value as the rank of an otherwise empty region and returns the error text,
    // which would be empty if the value were accepted.
    auto bad_rank = [](std::function<void(W&)> v) {
        return decode_region_wire(bytes([&](W& w) { w.map_header(1); w.str("distance_rank"); v(w); })).error;
    };
    EXPECT_EQ(bad_rank([](W& w) { w.f64(1.5); }), "invalid type: floating point `1.5`, expected i64");
    // The writer can encode the full unsigned range, but the field stops at 9223372036854775807,
    // so this is a bad value and not a bad type.
    EXPECT_EQ(bad_rank([](W& w) { w.uint(UINT64_MAX); }),
              "invalid value: integer `18446744073709551615`, expected i64");

    // Nodes: nil and missing domain lists are absent, an empty one is kept.
    auto region = decode_region_wire(bytes([](W& w) {
        w.map_header(2);
        w.str("code");
        w.str("jp");
        w.str("nodes");
        w.array_header(1);
        w.map_header(2);
        w.str("name");
        w.str("tokyo");
        w.str("ingress");
        // Three nodes with different domain fields follow: one nil, one missing and one an empty
        // list.
        w.array_header(3);
        w.map_header(1);
        w.str("domain");
        w.nil();
        w.map_header(0);
        // The keys are not in table order, with addr last, because the map form does not depend on
        // order.
        w.map_header(4);
        w.str("domain");
        w.array_header(0);
        w.str("short_id");
        w.array_header(1);
        w.sint(-2);
        w.str("pub_key");
        w.str("k");
        w.str("addr");
        w.str("192.0.2.1");
    }));
    ASSERT_TRUE(region.ok()) << region.error;
    // Sizes are asserted before indexing, so a wrong count stops the test instead of reading past
    // the end of a vector.
    ASSERT_EQ(region.value->groups.size(), 1u);
    const auto& nodes = region.value->groups[0].nodes;
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_FALSE(nodes[0].domains.has_value());
    EXPECT_FALSE(nodes[1].domains.has_value());
    // The expected value is an optional that holds an empty vector, which is not equal to an empty
    // optional.
    EXPECT_EQ(nodes[2].domains, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    // The -2 written above has to keep its bits, which read as unsigned are 18446744073709551614.
    EXPECT_EQ(nodes[2].short_ids->at(0), static_cast<uint64_t>(int64_t{-2}));
    EXPECT_EQ(nodes[2].addr, "192.0.2.1");

    // A string stands where a node map belongs, three levels down. The error names the innermost
    // record and reaches the caller without any path added.
    auto wrong_node = decode_region_wire(bytes([](W& w) {
        w.map_header(1);
        w.str("nodes");
        w.array_header(1);
        w.map_header(1);
        w.str("ingress");
        w.array_header(1);
        w.str("node");
    }));
    EXPECT_EQ(wrong_node.error, "invalid type: string \"node\", expected struct NodeWire");
}

TEST(RecordReaders, Normalisation) {
    RegionEntry r;
    // The bytes EF BB BF are U+FEFF, which is trimmed like white space. When editing such
    // literals, note that a hex escape takes in any hex digits that follow it, so the next letter
    // must not be A to F.
    r.code = " jp\xEF\xBB\xBF";
    r.name = "   ";
    // U+3000 in front and U+00A0 behind, of three and two bytes, so trimming has to move by whole
    // code points at both ends.
    r.trans_name = "\xE3\x80\x80Tokyo\xC2\xA0";
    Node n;
    // One good and one blank entry: the expected result is an absent list, not a list with only
    // "x".
    n.domains = std::vector<std::string>{"x", " "};
    n.pub_key = "\t";
    n.short_ids = std::vector<uint64_t>{1};
    r.groups.push_back(NodeGroup{" g ", {n}});
    // Starts non-zero so that the final comparison shows a reset and not just an untouched
    // default.
    r.derived = {1, 1, 1};
    RegionEntry out = normalize_region(r);
    EXPECT_EQ(out.code, "jp");
    EXPECT_EQ(out.name, "");
    EXPECT_EQ(out.trans_name, "Tokyo");
    EXPECT_EQ(out.groups[0].name, "g");
    EXPECT_FALSE(out.groups[0].nodes[0].domains.has_value());
    EXPECT_FALSE(out.groups[0].nodes[0].pub_key.has_value());
    // The group holds a copy of `n`, so the original still serves as the reference for a field
    // that normalising must not change.
    EXPECT_EQ(out.groups[0].nodes[0].short_ids, n.short_ids);
    EXPECT_EQ(out.derived, (std::array<uint8_t, 3>{0, 0, 0}));

    AppEntry a;
    a.name = "\xEF\xBB\xBFMail ";
    a.select = "  ";
    // The pair of lists shows both outcomes: good entries are trimmed one by one, while the tab in
    // `recent` empties that list, "jp" included.
    a.favorites = {" jp ", "us"};
    a.recent = {"jp", "\t"};
    // A negative time is kept, since normalising touches texts and lists but does not judge
    // numbers.
    a.last_used_at = -5;
    AppEntry na = normalize_app_entry(a);
    EXPECT_EQ(na.name, "Mail");
    EXPECT_FALSE(na.select.has_value());
    EXPECT_EQ(na.favorites, (std::vector<std::string>{"jp", "us"}));
    EXPECT_TRUE(na.recent.empty());
    EXPECT_EQ(na.last_used_at, std::optional<int64_t>(-5));
}

TEST(RecordReaders, VpnInfoSupportListAndApps) {
    auto info = read_vpn_info_wire(bytes([](W& w) {
        w.map_header(3);
        w.str("ip");
        w.str("10.0.0.2");
        // The two nils are treated differently: `usable` falls back to false, while `app_limit`
        // stays absent.
        w.str("usable");
        w.nil();
        w.str("app_limit");
        w.nil();
    }));
    ASSERT_TRUE(info.ok()) << info.error;
    EXPECT_EQ(info.value->ip, "10.0.0.2");
    EXPECT_FALSE(info.value->usable);
    EXPECT_FALSE(info.value->app_limit.has_value());
    EXPECT_EQ(read_vpn_info_wire(bytes([](W& w) { w.boolean(true); })).error,
              "invalid type: boolean `true`, expected struct VpnInfoWire");

    auto support = read_support_list_wire(bytes([](W& w) {
        w.map_header(3);
        w.str("app");
        w.array_header(1);
        // The application is an array inside a map, as each record may pick its own form. Its
        // third element is field 2, `selectable`.
        w.array_header(3);
        w.str("mail");
        w.str("https://icon");
        w.boolean(true);
        w.str("app_discovery");
        w.nil();
        w.str("app_limit");
        w.sint(-1);
    }));
    ASSERT_TRUE(support.ok()) << support.error;
    ASSERT_EQ(support.value->app.size(), 1u);
    EXPECT_EQ(support.value->app[0].name, "mail");
    EXPECT_TRUE(support.value->app[0].selectable);
    EXPECT_FALSE(support.value->app[0].select.has_value());
    EXPECT_FALSE(support.value->app_discovery.has_value());
    EXPECT_EQ(support.value->app_limit, std::optional<int64_t>(-1));

    // Unlike the block list further down, a nil list of applications is accepted and counts as
    // empty.
    EXPECT_EQ(read_support_list_wire(bytes([](W& w) { w.map_header(1); w.str("app"); w.nil(); })).value->app.size(), 0u);
    EXPECT_EQ(read_app_wire(bytes([](W& w) {
                  w.array_header(15);
                  for (int i = 0; i < 15; ++i) w.nil();
              })).error,
              "array had incorrect length, expected 14");
    // Index 0 and the key "name" mean the same field, so the second one is a duplicate even though
    // the keys differ.
    EXPECT_EQ(read_app_wire(bytes([](W& w) {
                  w.map_header(2);
                  w.uint(0);
                  w.str("a");
                  w.str("name");
                  w.str("b");
              })).error,
              "duplicate field `name`");
}

TEST(RecordReaders, AppPrefsBlockListAndAck) {
    auto prefs = read_app_prefs_wire(bytes([](W& w) {
        w.map_header(2);
        w.str("app_auto_apply");
        w.nil();
        // An unknown key whose value is itself a list: the list must be skipped as one value, not
        // just its header.
        w.str("other");
        w.array_header(2);
        w.uint(1);
        w.uint(2);
    }));
    ASSERT_TRUE(prefs.ok()) << prefs.error;
    EXPECT_FALSE(prefs.value->app_auto_apply.has_value());
    // The array form gives the fields by position, and the true in third place has to arrive as a
    // present optional.
    auto arr = read_app_prefs_wire(bytes([](W& w) {
        w.array_header(3);
        w.str("stopped");
        w.boolean(false);
        w.boolean(true);
    }));
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(learn_mode_of(arr.value->app_learn_mode), 2);
    EXPECT_EQ(arr.value->app_auto_apply, std::optional<bool>(true));
    EXPECT_EQ(learn_mode_of("Stopped"), 0);
    EXPECT_EQ(learn_mode_of("pause"), 1);
    // Both values are equal, yet the repetition fails: a duplicate is refused without looking at
    // what it holds.
    EXPECT_EQ(read_app_prefs_wire(bytes([](W& w) {
                  w.map_header(2);
                  w.str("app_discovery");
                  w.boolean(true);
                  w.str("app_discovery");
                  w.boolean(true);
              })).error,
              "duplicate field `app_discovery`");

    // A missing list is accepted and a nil one is not, which sets `items` apart from the other
    // lists read here.
    EXPECT_TRUE(read_block_list_response(bytes([](W& w) { w.map_header(0); })).ok());
    EXPECT_EQ(read_block_list_response(bytes([](W& w) { w.map_header(1); w.str("items"); w.nil(); })).error,
              "invalid type: unit value, expected a sequence");
    auto blocked = read_block_list_response(bytes([](W& w) {
        w.map_header(1);
        w.str("items");
        // The three entries cover a nil time, an entry keyed by index 1 with no name, and an entry
        // with no time.
        w.array_header(3);
        w.map_header(2);
        w.str("name");
        w.str("Mail");
        w.str("added_at");
        w.nil();
        w.map_header(1);
        w.uint(1);
        w.uint(42);
        w.map_header(1);
        w.str("name");
        w.str("Mail");
    }));
    ASSERT_TRUE(blocked.ok()) << blocked.error;
    // The first and third entries come out equal and both stay: the reader keeps the order and
    // does not remove duplicates.
    EXPECT_EQ(blocked.value->items,
              (std::vector<BlockedAppWire>{{"Mail", 0}, {"", 42}, {"Mail", 0}}));

    // The accepted forms are a map, with or without entries, and an empty array; one nil element
    // is enough to make the array fail, and a bare string fails too.
    EXPECT_TRUE(read_ack(bytes([](W& w) { w.map_header(0); })).ok());
    EXPECT_TRUE(read_ack(bytes([](W& w) { w.map_header(1); w.str("x"); w.array_header(1); w.nil(); })).ok());
    EXPECT_TRUE(read_ack(bytes([](W& w) { w.array_header(0); })).ok());
    EXPECT_FALSE(read_ack(bytes([](W& w) { w.array_header(1); w.nil(); })).ok());
    EXPECT_FALSE(read_ack(bytes([](W& w) { w.str("ok"); })).ok());
}

}  // namespace
}  // namespace tavo::api
