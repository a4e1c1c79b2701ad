/*
 * Checks the DNS name type, the message codec and the text conversions against literal inputs with
 * exact expected results. Codec tests either encode a built message and compare it with what the
 * parser gives back, or feed hand-written wire bytes to the parser and check the error or the
 * decoded fields. Text tests cover mnemonics and zone-style record data. The tests share two small
 * builders and no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "lib/dns/message.hpp"
#include "lib/dns/text.hpp"

using namespace tavo::dns;

namespace {
// Dereferences the optional unchecked, so it is only for literals that are valid names. Cases that
// expect a refusal call Name::from_text directly.
Name N(const char* t) { return *Name::from_text(t); }
// Takes ints so that character literals and values above 127 can stand in one list without
// narrowing errors; each is cut to its low byte.
std::vector<uint8_t> bytes(std::initializer_list<int> l) {
  std::vector<uint8_t> v;
  for (int b : l) v.push_back(static_cast<uint8_t>(b));
  return v;
}
}  // namespace

TEST(DnsName, TextForms) {
  EXPECT_EQ(N("Example.COM").to_text(), "Example.COM.");
  EXPECT_EQ(N("example.com.").to_text_no_dot(), "example.com");
  EXPECT_TRUE(N(".").is_root());
  EXPECT_EQ(N(".").to_text_no_dot(), "");
  // The escaped dot belongs to the first label, so the two labels are "a.b" and "c".
  EXPECT_EQ(N("a\\.b.c").label_count(), 2u);
  EXPECT_EQ(N("a\\.b.c").to_text(), "a\\.b.c.");
  // The three digits are decimal: 65 is 'A', which joins the following 'b' in one label.
  EXPECT_EQ(N("\\065b").to_text(), "Ab.");
  EXPECT_FALSE(Name::from_text(""));
  EXPECT_FALSE(Name::from_text("a..b"));
  EXPECT_FALSE(Name::from_text(std::string(64, 'a')));
  EXPECT_TRUE(Name::from_text(std::string(63, 'a')));
  std::string longname;
  // The labels stay far below 63 bytes, so only the total length limit can cause the refusal.
  for (int i = 0; i < 60; ++i) longname += "abcd.";
  EXPECT_FALSE(Name::from_text(longname));  // 300 wire bytes
  // A numeric escape needs three digits and a value that fits a byte: the first text stops after
  // one digit, the second asks for 999.
  EXPECT_FALSE(Name::from_text("a\\2"));
  EXPECT_FALSE(Name::from_text("a\\999"));
  EXPECT_TRUE(N("Example.com").equals_ignore_case(N("example.COM.")));
}

TEST(DnsCodec, RoundTripAllRecordKinds) {
  Message m;
  m.header.id = 0xBEEF;
  m.header.qr = m.header.rd = m.header.ra = true;
  m.questions.push_back({N("www.example.com"), rtype::HTTPS, rclass::IN});
  // The ALPN value is a list of length-prefixed ids, so {2, 'h', '2'} holds "h2". The eight hint
  // bytes are two IPv4 addresses laid end to end.
  SvcbData svcb{1, N("."), {{svckey::ALPN, {2, 'h', '2'}}, {svckey::IPV4HINT, {1, 2, 3, 4, 5, 6, 7, 8}}}};
  m.answers.push_back({N("www.example.com"), rtype::CNAME, rclass::IN, 30, NameData{N("cdn.example.com")}});
  m.answers.push_back({N("cdn.example.com"), rtype::HTTPS, rclass::IN, 60, svcb});
  m.answers.push_back({N("cdn.example.com"), rtype::A, rclass::IN, 60, Ipv4{{9, 9, 9, 9}}});
  m.answers.push_back({N("cdn.example.com"), rtype::AAAA, rclass::IN, 60, *parse_ipv6("2001:db8::1")});
  m.authorities.push_back({N("example.com"), rtype::SOA, rclass::IN, 5,
                           SoaData{N("ns.example.com"), N("host.example.com"), 1, 2, 3, 4, 5}});
  m.additionals.push_back({N("example.com"), rtype::MX, rclass::IN, 5, MxData{10, N("mx.example.com")}});
  // The empty second string must come back as a string of its own and not be dropped.
  m.additionals.push_back({N("example.com"), rtype::TXT, rclass::IN, 5, TxtData{{"v=spf1", ""}}});
  m.additionals.push_back({N("_x._tcp.example.com"), rtype::SRV, rclass::IN, 5, SrvData{1, 2, 443, N("t.example.com")}});
  m.additionals.push_back({N("example.com"), 99, rclass::IN, 5, RawData{{1, 2, 3}}});
  // The OPT data is set here and not pushed to the additionals; the parser has to return it to the
  // same field for the messages to compare equal. 0x8000 sets the DO flag, and the one option has
  // code 10.
  m.edns = Edns{4096, 0, 0, 0x8000, {{10, {1, 2, 3, 4, 5, 6, 7, 8}}}};
  auto enc = encode(m);
  ASSERT_TRUE(enc);
  auto back = parse(*enc);
  ASSERT_TRUE(back) << to_text(back.error());
  // Equality covers each section in order and compares names by their wire bytes, so a change of
  // letter case would fail here too.
  EXPECT_EQ(*back, m);
  // Names are compressed: the owner repeated in the answers is a 2-byte pointer.
  EXPECT_LT(enc->size(), 300u);
  auto hints = svcb_ipv4_hints(std::get<SvcbData>(back->answers[1].data));
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(ipv4_text(hints[1]), "5.6.7.8");
}

TEST(DnsCodec, CompressionKeepsLetterCase) {
  Message m;
  m.questions.push_back({N("Example.com"), rtype::A, rclass::IN});
  // The owner equals the question name except for case. A pointer to the question name would bring
  // back "Example.com", so the encoder must not treat the two spellings as interchangeable.
  m.answers.push_back({N("example.COM"), rtype::A, rclass::IN, 1, Ipv4{{1, 1, 1, 1}}});
  auto back = parse(*encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->answers[0].name.to_text(), "example.COM.");
}

TEST(DnsCodec, RejectsHostileInput) {
  struct Case {
    const char* what;
    std::vector<uint8_t> b;
    ParseError e;
  };
  // The 12-byte header holds the id, the flags and four 16-bit section counts, so the first name
  // starts at offset 12. 0xC0 opens a two-byte pointer whose second byte is the low part of the
  // offset: {0xC0, 12} at offset 12 points to itself, and {0xC0, 14} points just past itself. 0x41
  // has top bits 01, which mark neither a plain label nor a pointer.
  std::vector<Case> cases = {
      {"short header", bytes({0, 1, 0}), ParseError::Truncated},
      {"question count without bytes", bytes({0, 1, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0}), ParseError::Truncated},
      {"pointer to itself", bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1}), ParseError::BadPointer},
      {"forward pointer", bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 14, 1, 'a', 0, 0, 1, 0, 1}),
       ParseError::BadPointer},
      {"pointer past end", bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0}), ParseError::Truncated},
      {"extended label type", bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x41, 0, 0, 1, 0, 1}),
       ParseError::BadLabelType},
      {"label past end", bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a', 'b'}), ParseError::Truncated},
      {"A with 3 bytes",
       bytes({0, 1, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3}),
       ParseError::BadRdata},
      {"rdlength past end", bytes({0, 1, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1}),
       ParseError::Truncated},
      {"two OPT records",
       bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 41, 16, 0, 0, 0, 0, 0, 0,
              0}),
       ParseError::DuplicateOpt},
  };
  for (const auto& c : cases) {
    auto r = parse(c.b);
    // Must stop the test on an unexpected success, because error() on a successful Result throws.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.e) << c.what;
  }
}

TEST(DnsCodec, PointerChainBackwardsIsFollowed) {
  // question: a.b. ; answer owner: pointer to "b." inside the question name.
  auto b = bytes({0, 7, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 1, 'a', 1, 'b', 0, 0, 1, 0, 1, 0xC0, 14, 0, 1, 0, 1, 0,
                  0, 0, 5, 0, 4, 10, 0, 0, 1});
  // The label "a" fills offsets 12 and 13, so the pointer to 14 lands on the length byte of "b".
  auto m = parse(b);
  ASSERT_TRUE(m) << to_text(m.error());
  EXPECT_EQ(m->answers[0].name.to_text(), "b.");
  EXPECT_EQ(ipv4_text(std::get<Ipv4>(m->answers[0].data)), "10.0.0.1");
}

TEST(DnsCodec, EncodeRefusesOversizedMessage) {
  Message m;
  TxtData t;
  // Each string takes 256 bytes on the wire with its length byte, so 300 of them need 76800, above
  // the 65535 limit.
  for (int i = 0; i < 300; ++i) t.strings.push_back(std::string(255, 'x'));
  m.answers.push_back({N("a"), rtype::TXT, rclass::IN, 1, t});
  auto r = encode(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EncodeError::TooLong);
}

TEST(DnsText, Mnemonics) {
  EXPECT_EQ(type_text(65), "HTTPS");
  EXPECT_EQ(type_text(65280), "Unknown(65280)");
  EXPECT_EQ(type_from_mnemonic("AAAA"), rtype::AAAA);
  // The lookup is case-sensitive.
  EXPECT_FALSE(type_from_mnemonic("a"));
  EXPECT_EQ(rcode_text(2), "ServFail");
}

TEST(DnsText, ZoneRdata) {
  struct Case {
    uint16_t type;
    const char* text;
    bool ok;
  };
  // Parentheses and the newline count as spacing, so the bracketed MX text still gives two tokens.
  // The MX text without a preference fails on its token count, and type 999 fails whatever its
  // text is.
  Case cases[] = {
      {rtype::A, "192.0.2.4", true},     {rtype::A, "x", false},
      {rtype::A, "@", false},            {rtype::A, "$ORIGIN x", false},
      {rtype::AAAA, "2001:db8::1", true}, {rtype::CNAME, "target.example.", true},
      {rtype::MX, "10 mx.example.", true}, {rtype::MX, "( 10\n mx.example. )", true},
      {rtype::MX, "mx.example.", false}, {rtype::TXT, "\"hello world\" more", true},
      {rtype::TXT, "\"unterminated", false},
      {rtype::HTTPS, "1 . alpn=h2,h3 ipv4hint=1.2.3.4 ipv6hint=2001:db8::1", true},
      {rtype::HTTPS, "1 . bogus=1", false},   {rtype::SOA, "a. b. 1 2 3 4 5", true},
      {rtype::SRV, "1 2 443 t.example.", true}, {999, "anything", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rdata_text(c.type, c.text).has_value(), c.ok) << c.text;
  // Quotes keep the space inside one string, while the bare word becomes a second string.
  auto txt = parse_rdata_text(rtype::TXT, "\"hello world\" more");
  EXPECT_EQ(std::get<TxtData>(*txt).strings, (std::vector<std::string>{"hello world", "more"}));
  auto h = parse_rdata_text(rtype::HTTPS, "1 . alpn=h2 ipv4hint=1.2.3.4");
  EXPECT_EQ(rdata_text(rtype::HTTPS, *h), "1 . alpn=h2 ipv4hint=1.2.3.4");
}
