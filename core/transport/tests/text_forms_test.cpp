/*
 * Checks the transport layer's conversions between text, bytes and structures on fixed inputs,
 * without opening a connection. The tests go from log masking, URLs, headers and redirects through
 * response envelopes and brotli bodies to endpoints, their host texts and the settings file.
 * Binary input comes from pack or from literal bytes, and many checks compare the complete result
 * because order matters in header lists and JSON. Refused input shows up as an empty optional, a
 * failure variant or a false success flag, while decode_body hands back the body it was given.
 */
#include "core/transport/exchange.hpp"
#include "core/transport/settings.hpp"
#include "core/transport/targets.hpp"
#include "core/transport/url.hpp"
#include "lib/reality/reality.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <msgpack.hpp>

using namespace tavo::transport;

namespace {
// Returns what f packs. The callback must pack as many items as its map or array header announces,
// since nothing here checks the count.
Bytes pack(const std::function<void(msgpack::packer<msgpack::sbuffer>&)>& f) {
  msgpack::sbuffer sb;
  msgpack::packer<msgpack::sbuffer> pk(sb);
  f(pk);
  return Bytes(sb.data(), sb.data() + sb.size());
}
}  // namespace

TEST(TransportText, MaskHost) {
  // IPv4 keeps two parts and IPv6 its first group. Other names keep their length: up to three
  // characters are masked whole, and 12 keep a pair at the start, middle and end.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.0.2.10", "192.0.*.*"}, {"[2001:db8::1]", "2001:*"}, {"abc", "***"},
      {"abcd", "ab*d"},            {"abcdefgh", "ab*d**gh"},    {"", ""},
      {"ab", "**"},                {"abcdefghijkl", "ab***fg***kl"},
  };
  for (auto& c : cases) EXPECT_EQ(mask_host(c.in), c.out) << c.in;
  ConnectAddress a{"10.1.2.3", "api.example.com", 443, true};
  // The 15 characters of the name come out as 2 kept, 4 masked, 2 kept, 5 masked and 2 kept.
  EXPECT_EQ(describe_address(a), "10.1.*.*:443 sni=ap****am*****om vless");
}

TEST(TransportText, UrlParsingAndResolution) {
  auto base = parse_absolute_url("https://api.example.com:443/api/app/endpoints");
  ASSERT_TRUE(base);
  // 443 is the default for https, so it is dropped while parsing and both spellings of the URL
  // compare alike.
  EXPECT_FALSE(base->port.has_value());
  // Relative references start from the base's directory: "../next/x" drops "endpoints", then
  // "app", giving /api/next/x. A reference that starts with a question mark keeps the whole base
  // path, and one that starts with two slashes keeps the scheme alone.
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"../next/x", "https://api.example.com/api/next/x"},
      {"/abs?q=1", "https://api.example.com/abs?q=1"},
      {"https://other.example:8443/p", "https://other.example:8443/p"},
      {"https://other.example:443/p", "https://other.example/p"},
      {"//h.example/p#f", "https://h.example/p#f"},
      {"?only", "https://api.example.com/api/app/endpoints?only"},
  };
  for (auto& c : cases) {
    auto r = resolve_url(*base, c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(format_url(*r), c.want) << c.ref;
  }
  // An unclosed bracket and a port above 65535 make the whole URL unreadable.
  EXPECT_FALSE(parse_url("https://[::1/x"));
  EXPECT_FALSE(parse_url("https://h:70000/"));
  auto v6 = parse_url("https://[::1]:8443/p");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(*v6->port, 8443);
  // A repeated name takes the later value but keeps its first position. An empty name is dropped,
  // a name without "=" gets an empty value, and a broken escape such as %zz stays as it is.
  Pairs q = parse_query("a=1&b=x+y&a=3&=skip&c&d=%41%zz");
  Pairs want{{"a", "3"}, {"b", "x y"}, {"c", ""}, {"d", "A%zz"}};
  EXPECT_EQ(q, want);
  // An empty value is written without "=", which parse_query reads back as empty.
  EXPECT_EQ(encode_query({{"k", "a b&c"}, {"e", ""}}), "k=a+b%26c&e");
  EXPECT_EQ(encode_query({{"n", "\xc3\xa9/"}}), "n=%C3%A9%2F");  // upper-case escapes
}

TEST(TransportText, HeaderLists) {
  Pairs l;
  push_header(l, "Accept", "mine");
  // push_header ignores case when it looks for the name, so the first value stays and this one is
  // dropped.
  push_header(l, "accept", "theirs");
  push_header(l, "x-skip", "v", false);
  // set_header leaves the entry with other casing alone and adds its own, so the list ends up with
  // both.
  set_header(l, "ACCEPT", "second");
  Pairs want{{"Accept", "mine"}, {"ACCEPT", "second"}};
  EXPECT_EQ(l, want);
}

TEST(TransportText, SessionHeadersInOrder) {
  // Codes are trimmed and put in upper case, so " us " becomes US, and the underscore in zh_CN
  // turns into a hyphen.
  LocaleTexts lt{" us ", "460", "cn", "x1", "zh-Hans", "zh_CN"};
  auto s = make_session_headers("macos", "", "UA/1", "dev1", lt, true);
  EXPECT_EQ(s.accept_language, "zh-Hans,zh-CN");
  EXPECT_EQ(s.client_region, "Store/US;MCC/460;Locale/CN");
  // An Accept header already present wins over application/msgpack, which the list without session
  // values below does receive.
  Pairs l{{"Accept", "text/plain"}};
  // The body adds the content type and its length in bytes, here 5.
  auto body = std::make_shared<Bytes>(Bytes(5, 1));
  push_session_headers(l, s, body);
  Pairs want{{"Accept", "text/plain"},     {"x-os-platform", "macos"},
             {"accept-language", "zh-Hans,zh-CN"}, {"x-user-token", ""},
             {"user-agent", "UA/1"},       {"accept-encoding", "br"},
             {"x-device-id", "dev1"},      {"x-clientregion", "Store/US;MCC/460;Locale/CN"},
             {"ispad", "1"},               {"content-type", "application/octet-stream"},
             {"content-length", "5"}};
  EXPECT_EQ(l, want);
  // Codes of the wrong shape are left out: "usa" has three letters and "a1" contains a digit, so
  // no part remains.
  LocaleTexts none{"usa", "", "a1", "", "", ""};
  EXPECT_EQ(build_client_region(none), "");
  Pairs anon;
  // With false as the last argument and no body, nothing that identifies the user, device or
  // region is added.
  push_session_headers(anon, s, nullptr, false);
  Pairs anon_want{{"accept", "application/msgpack"}, {"accept-encoding", "br"}};
  EXPECT_EQ(anon, anon_want);
}

TEST(TransportText, RequestHeadAndRedirects) {
  ConnectAddress v6{"::1", "::1", 8443, false};
  auto head = build_request_head(0, v6, "/p?x=1", {{"a", "b"}}, nullptr);
  ASSERT_TRUE(std::holds_alternative<tavo::h2::Request>(head));
  // An IPv6 host gets brackets, or its colons could not be told from the one before the port.
  EXPECT_EQ(std::get<tavo::h2::Request>(head).authority, "[::1]:8443");
  // CR LF inside a value would begin another header line, so the head is refused instead of built.
  auto bad = build_request_head(0, v6, "/p", {{"a", "b\r\nc: d"}}, nullptr);
  ASSERT_TRUE(std::holds_alternative<TransportFailure>(bad));
  EXPECT_EQ(std::get<TransportFailure>(bad).message.rfind("invalid request: ", 0), 0u);

  ConnectAddress a{"api.example.com", "api.example.com", 443, false};
  HttpRequest post;
  post.path = "/api/app/endpoints";
  post.method = 1;
  post.body = std::make_shared<Bytes>(Bytes{1, 2});
  post.headers = {{"x-extra", "1"}};
  // After a 302 the POST continues as a GET without body or extra headers. The query is parsed
  // into pairs, where the second k replaces the first.
  auto r302 = redirect_request(post, 302, {{"location", "../next/x?k=1&k=2"}}, a);
  ASSERT_TRUE(r302);
  EXPECT_EQ(r302->path, "/api/next/x");
  EXPECT_EQ(r302->method, 0);
  EXPECT_FALSE(r302->body);
  EXPECT_TRUE(r302->headers.empty());
  EXPECT_EQ(r302->query, (Pairs{{"k", "2"}}));
  EXPECT_EQ(*r302->host, "api.example.com");
  // A 307 keeps the method and shares the same body object, while host and port come from the new
  // location.
  auto r307 = redirect_request(post, 307, {{"location", "https://b.example:8443/x"}}, a);
  ASSERT_TRUE(r307);
  EXPECT_EQ(r307->method, 1);
  EXPECT_EQ(*r307->port, 8443);
  EXPECT_EQ(r307->body, post.body);
  // Not followed: a move to plain http, a status of 300, and a location header whose name is not
  // in lower case.
  EXPECT_FALSE(redirect_request(post, 301, {{"location", "http://b.example/x"}}, a));
  EXPECT_FALSE(redirect_request(post, 300, {{"location", "/x"}}, a));
  EXPECT_FALSE(redirect_request(post, 302, {{"Location", "/x"}}, a));
}

TEST(TransportText, Timings) {
  RequestTiming t;
  t.attempt = 1;
  t.max_attempts = 4;
  // Times that were not set are left out of the text, while both totals appear even at 0.
  EXPECT_EQ(format_request_timings(t),
            "{request_phase: acquire_connection, attempt: 1, max_attempts: 4, total_ms: 0, "
            "attempt_total_ms: 0}");
  // Zero is a measured value here and is printed, so it differs from the unset state.
  t.wait_connection_ms = 0;
  t.connect_establish_ms = 0;
  t.reused_connection = 0;
  t.request_headers_sent_ms = t.request_body_sent_ms = t.request_finished_ms = 1;
  t.first_response_headers_ms = 120;
  // The phase follows from how far the times got: with the first response headers in, what remains
  // is the end of the response.
  EXPECT_EQ(request_phase_name(t), "wait_response_completed");
  EXPECT_NE(format_request_timings(t).find("reused_connection: 0, request_headers_sent_ms: 1"),
            std::string::npos);
}

TEST(TransportText, EnvelopeSplitting) {
  auto env = pack([](auto& pk) {
    pk.pack_map(4);
    pk.pack(std::string("a"));
    pk.pack(1);
    pk.pack(std::string("code"));
    pk.pack(20001);
    pk.pack(std::string("msg"));
    pk.pack(std::string("signed out"));
    pk.pack(std::string("b"));
    pk.pack(std::string("x"));
  });
  // code and msg are taken out wherever they stand, and the other fields are packed again in their
  // old order as a map of two.
  auto e = split_envelope(env);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 20001);
  EXPECT_EQ(e->msg, "signed out");
  auto rest = pack([](auto& pk) {
    pk.pack_map(2);
    pk.pack(std::string("a"));
    pk.pack(1);
    pk.pack(std::string("b"));
    pk.pack(std::string("x"));
  });
  EXPECT_EQ(*e->data, rest);
  auto text_code = pack([](auto& pk) {
    pk.pack_map(1);
    pk.pack(std::string("code"));
    pk.pack(std::string("1"));
  });
  // 1 shifted by 40 does not fit in 32 bits, so the code is refused and not cut down.
  auto big_code = pack([](auto& pk) {
    pk.pack_map(1);
    pk.pack(std::string("code"));
    pk.pack(std::int64_t(1) << 40);
  });
  auto arr = pack([](auto& pk) { pk.pack_array(0); });
  // Two complete envelopes in a row: bytes after the first one make the input invalid.
  Bytes two = env;
  two.insert(two.end(), env.begin(), env.end());
  for (auto& b : {text_code, big_code, arr, two, Bytes{}}) EXPECT_FALSE(split_envelope(b));
  // Declared sizes far beyond the input are refused without allocating them.
  EXPECT_FALSE(split_envelope(Bytes{0xdf, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_FALSE(parse_endpoints(0, Bytes{0xdd, 0xff, 0xff, 0xff, 0xff}).success);
}

TEST(TransportText, BrotliDecodingWithLimits) {
  std::string plain(10000, 'z');
  Bytes comp(BrotliEncoderMaxCompressedSize(plain.size()));
  // n holds the buffer's capacity on the way in and the compressed size on the way out, which is
  // why the buffer is resized afterwards.
  std::size_t n = comp.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &n,
                                    comp.data()));
  comp.resize(n);
  auto body = std::make_shared<Bytes>(comp);
  // Header name and coding are matched without regard to case, and br may stand anywhere in the
  // comma-separated list.
  auto out = decode_body({{"Content-Encoding", "gzip, BR"}}, body, 1 << 20);
  EXPECT_EQ(out->size(), plain.size());
  // The first content-encoding header that names br decides, wherever it stands.
  EXPECT_EQ(decode_body({{"content-encoding", "gzip"}, {"Content-Encoding", "br"}}, body, 1 << 20)->size(),
            plain.size());
  // Over the limit, corrupt, or not marked: left as received.
  EXPECT_EQ(decode_body({{"content-encoding", "br"}}, body, 100), body);
  // Comparing the shared pointers checks that the very same body object comes back, not an equal
  // copy.
  auto corrupt = std::make_shared<Bytes>(Bytes{1, 2, 3, 4});
  EXPECT_EQ(decode_body({{"content-encoding", "br"}}, corrupt, 1 << 20), corrupt);
  EXPECT_EQ(decode_body({{"content-encoding", "gzip"}}, body, 1 << 20), body);
}

TEST(TransportEndpoints, ParseEntries) {
  auto one = [](const std::string& json) {
    auto g = generic_from_json(json);
    return g ? parse_endpoint_entry(*g) : std::nullopt;
  };
  auto v = one(R"({"type":"vless","ip":"1.2.3.4","domain":"d.example","port":443})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, EndpointType::vless);
  EXPECT_EQ(v->port, 443);
  // A fractional port is cut, not rounded: 443.9 gives 443.
  EXPECT_EQ(one(R"({"type":"vless","ip":"1.2.3.4","domain":"d","port":443.9})")->port, 443);
  // The type is matched with its case, a port must be a number in range, and a base_url of the
  // wrong type is not rescued by a valid baseUrl beside it.
  for (auto bad : {R"({"type":"vless","ip":"1","domain":"d","port":70000})",
                   R"({"type":"vless","ip":"1","domain":"d","port":-1})",
                   R"({"type":"vless","ip":"1","domain":"d","port":"443"})",
                   R"({"type":"vless","ip":"1","port":443})",
                   R"({"type":"HTTPS","base_url":"https://a"})",
                   R"({"base_url":5,"baseUrl":"https://a"})", R"([1])", R"(5)"})
    EXPECT_FALSE(one(bad)) << bad;
  EXPECT_EQ(one(R"({"baseUrl":"  https://a.example  "})")->base_url, "https://a.example");
  // Null counts as absent, unlike the number above, so the other spelling is used.
  EXPECT_EQ(one(R"({"base_url":null,"baseUrl":"https://b"})")->base_url, "https://b");
  EXPECT_FALSE(one(R"({"type":"other","base_url":"https://c"})"));

  // Empty input is an empty list in format 0, but format 1 needs an entry and fails.
  EXPECT_TRUE(parse_endpoints(0, {}).success);
  EXPECT_FALSE(parse_endpoints(1, {}).success);
  std::string blank = "   ";
  EXPECT_FALSE(parse_endpoints(1, {reinterpret_cast<const std::uint8_t*>(blank.data()), blank.size()}).success);
  // Text that is a JSON array is no endpoint object, so it is kept word for word as a base URL.
  std::string arr = R"([{"type":"vless"}])";
  auto r = parse_endpoints(1, {reinterpret_cast<const std::uint8_t*>(arr.data()), arr.size()});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.entries[0].endpoint.base_url, arr);
  EXPECT_FALSE(parse_endpoints(7, {}).success);
  // Three items, of which the first alone is usable: the second gives its ip as binary instead of
  // text, and the last is a number. Unusable items are skipped without failing the list.
  auto list = pack([](auto& pk) {
    pk.pack_array(3);
    pk.pack(std::string("https://x.example"));
    pk.pack_map(4);
    pk.pack(std::string("type"));
    pk.pack(std::string("no_dns"));
    pk.pack(std::string("ip"));
    pk.pack_bin(1);
    pk.pack_bin_body("1", 1);
    pk.pack(std::string("domain"));
    pk.pack(std::string("d"));
    pk.pack(std::string("port"));
    pk.pack(443);
    pk.pack(7);
  });
  auto lr = parse_endpoints(0, list);
  ASSERT_TRUE(lr.success);
  ASSERT_EQ(lr.entries.size(), 1u);
  EXPECT_EQ(lr.entries[0].host_text, "https://x.example");
  EXPECT_FALSE(lr.entries[0].current);

  // Every entry carries its host text, with the REALITY values of the settings.
  TransportSettings st;
  st.reality_public_key = "KEY";
  st.reality_short_id = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string vless = R"({"type":"vless","ip":"192.0.2.7","port":8443.9,"domain":"n\"1"})";
  auto vr = parse_endpoints(1, {reinterpret_cast<const std::uint8_t*>(vless.data()), vless.size()}, st);
  ASSERT_TRUE(vr.success);
  ASSERT_EQ(vr.entries.size(), 1u);
  EXPECT_EQ(vr.entries[0].endpoint.port, 8443);
  EXPECT_EQ(vr.entries[0].host_text,
            R"({"type":"vless","ip":"192.0.2.7","port":8443,"domain":"n\"1","key":"KEY","short_id":[1,2,3,4,5,6,7,8]})");
  // Unlike a bad item inside a list, a top-level value that is not a list fails the whole reply.
  auto notarr = pack([](auto& pk) { pk.pack(1); });
  EXPECT_FALSE(parse_endpoints(0, notarr).success);
}

TEST(TransportEndpoints, TargetsKeysAndWildcards) {
  // A bare host name gets https and port 443.
  auto b = parse_base_url("api.example.com");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->scheme, "https");
  EXPECT_EQ(b->port, 443);
  EXPECT_EQ(parse_base_url("http://a.example:80")->port, 443);
  auto v6 = parse_base_url("https://[2001:db8::1]:8443");
  EXPECT_EQ(v6->port, 8443);
  EXPECT_EQ(format_target_url("https", v6->host, v6->port), "https://[2001:db8::1]:8443");
  // The host is put in lower case and an empty scheme counts as https. Port 443 is left out for
  // https but written for http.
  EXPECT_EQ(format_target_url("", "API.Example.com", 443), "https://api.example.com");
  EXPECT_EQ(format_target_url("http", "a", 443), "http://a:443");

  // The star stands for a label of ten characters: abcde12345 fits, while abcde1234 with nine
  // keeps its own name.
  std::vector<std::string> pats{"*.api.example"};
  EXPECT_EQ(wildcard_pattern("abcde12345.api.example", std::nullopt, pats),
            (std::pair<std::string, bool>{"*.api.example", true}));
  EXPECT_EQ(wildcard_pattern("abcde1234.api.example", std::nullopt, pats),
            (std::pair<std::string, bool>{"abcde1234.api.example", false}));
  // A known label is found without any pattern: taking "lbl" out of "xlblx" leaves "x*x".
  EXPECT_EQ(wildcard_pattern("xlblx.api.example", std::string("lbl"), {}),
            (std::pair<std::string, bool>{"x*x.api.example", true}));
  EXPECT_EQ(wildcard_pattern("pre0123456789post.a.b", std::nullopt, {"pre*post.a.b"}).second, true);

  // The same host with and without its default port must give equal addresses, so that both count
  // as one target.
  Endpoint h1{"https://api.example.com", "", "", 0, EndpointType::https};
  Endpoint h2{"https://api.example.com:443", "", "", 0, EndpointType::https};
  auto t1 = endpoint_target(h1, nullptr, std::nullopt, {});
  auto t2 = endpoint_target(h2, nullptr, std::nullopt, {});
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t1->address, t2->address);
  EXPECT_EQ(t1->key, "api.example.com");
  EXPECT_EQ(*t1->url, "https://api.example.com");

  // Spaces around the ip are removed, and the key is built from ip and port, not from the domain.
  Endpoint vl{"", " 10.0.0.1 ", "d.example", 443, EndpointType::vless};
  auto tv = endpoint_target(vl, nullptr, std::nullopt, {});
  ASSERT_TRUE(tv);
  EXPECT_EQ(tv->address, (ConnectAddress{"10.0.0.1", "d.example", 443, true}));
  EXPECT_EQ(tv->key, "10.0.0.1:443");
  Endpoint zero = vl;
  // A vless endpoint needs a port and a domain that is not blank; without them there is no target.
  zero.port = 0;
  EXPECT_FALSE(endpoint_target(zero, nullptr, std::nullopt, {}));
  Endpoint blank = vl;
  blank.domain = "  ";
  EXPECT_FALSE(endpoint_target(blank, nullptr, std::nullopt, {}));

  // The second host equals the first once its case and empty scheme are normalised, and the third
  // has no name, so one entry remains.
  std::vector<BaseHost> hosts;
  add_base_host(hosts, "https", "A.example", 443);
  add_base_host(hosts, "", "a.example", 443);
  add_base_host(hosts, "https", "", 443);
  EXPECT_EQ(hosts.size(), 1u);
  // Just the length is checked; it is the same ten characters that a star in a pattern accepts.
  auto label = new_wildcard_label();
  EXPECT_EQ(label.size(), 10u);
  EXPECT_EQ(replace_wildcard("*.x.example", "abc"), "abc.x.example");
}

TEST(TransportEndpoints, HostTexts) {
  TransportSettings s;
  s.reality_public_key = "KEY";
  s.reality_short_id = {1, 2, 3, 4, 5, 6, 7, 255};
  // The quote and backslash in the domain have to be escaped to keep the JSON valid, and the short
  // id is written as decimal numbers.
  Endpoint v{"", "1.2.3.4", "a\"b\\c", 443, EndpointType::vless};
  EXPECT_EQ(endpoint_json(v, s),
            R"({"type":"vless","ip":"1.2.3.4","port":443,"domain":"a\"b\\c","key":"KEY","short_id":[1,2,3,4,5,6,7,255]})");
  // A no_dns endpoint carries neither key nor short id, and its port 0 is written unchanged.
  Endpoint n{"", "1.2.3.4", "d", 0, EndpointType::no_dns};
  EXPECT_EQ(endpoint_json(n, s), R"({"type":"no_dns","ip":"1.2.3.4","port":0,"domain":"d"})");
  Endpoint h{"", "", "", 0, EndpointType::https};
  EXPECT_EQ(endpoint_json(h, s), "");
  EXPECT_EQ(resolved_endpoint_text(n), R"(v1:{"type":"no_dns","ip":"1.2.3.4","port":0,"domain":"d"})");
  auto bytes = endpoint_list_msgpack({v, n}, s);
  auto oh = msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  ASSERT_EQ(oh.get().type, msgpack::type::ARRAY);
  EXPECT_EQ(oh.get().via.array.size, 2u);
  // The vless map holds type, ip, port and domain plus two more entries, which makes six.
  EXPECT_EQ(oh.get().via.array.ptr[0].via.map.size, 6u);
  auto key = tavo::reality::decode_public_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  ASSERT_TRUE(key.key);
  // 43 characters of 6 bits carry 258 bits, enough for 32 bytes, so index 31 is the last.
  EXPECT_EQ((*key.key)[31], 31u);
  // The plus sign belongs to ordinary base64 but not to the URL-safe alphabet. The message gives
  // its byte value, 43, and its position counted from 0.
  EXPECT_EQ(tavo::reality::decode_public_key("A+B").error, "Invalid base64: Invalid symbol 43, offset 1.");
}

TEST(TransportSettingsFile, ValuesAndRejectedForms) {
  TransportSettings s;
  std::string error;
  const std::string key(43, 'A');
  ASSERT_TRUE(parse_transport_settings(
      R"({"core":{"reality_public_key":")" + key +
          R"(","reality_short_id":"0102030405060708","vless_user_id":"00112233-4455-6677-8899-aabbccddeeff",)"
          R"("api_pseudo_host":"api.test","api_pseudo_port":8443,"check_host":"check.test"}})",
      s, &error))
      << error;
  EXPECT_EQ(s.reality_public_key, key);
  EXPECT_EQ(s.reality_short_id, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The hyphens are skipped and the 32 hex digits fill 16 bytes in the order written.
  EXPECT_EQ(s.vless_user_id[0], 0x00);
  EXPECT_EQ(s.vless_user_id[15], 0xff);
  EXPECT_EQ(s.api_pseudo_host, "api.test");
  EXPECT_EQ(s.api_pseudo_port, 8443);
  EXPECT_EQ(s.check_host, "check.test");
  EXPECT_EQ(s.probe_domain, TransportSettings{}.probe_domain);  // absent: default kept

  // Each of these is refused as a whole: nothing of the text is taken.
  for (std::string bad : {R"([1])", R"(not json)", R"({"reality_public_key":"short"})",
                          R"({"reality_public_key":5})", R"({"reality_short_id":"01020304050607"})",
                          R"({"reality_short_id":"01020304050607zz"})", R"({"vless_user_id":"00"})",
                          R"({"api_pseudo_host":""})", R"({"api_pseudo_port":0})", R"({"api_pseudo_port":70000})",
                          R"({"check_host":"c.test","api_pseudo_port":"443"})"}) {
    // Fresh defaults for each text, so a value that slipped through would show in the checks
    // below.
    TransportSettings d;
    error.clear();
    EXPECT_FALSE(parse_transport_settings(bad, d, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
    // Matters most for the last text, whose valid check_host stands before the bad port: it must
    // not be applied either.
    EXPECT_EQ(d.check_host, TransportSettings{}.check_host) << bad;
    EXPECT_TRUE(d.reality_public_key.empty()) << bad;
  }
}
