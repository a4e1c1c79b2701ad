/*
 * Builds DNS replies inside the engine, reads addresses, TTLs and failure reasons out of replies,
 * and keeps two process-wide switches. The header-only and synthetic builders start from
 * reply_header and finish in encode_message, while single_address_reply writes the wire bytes
 * itself. collect_answer_ips is the shared reader: has_cacheable_answer uses it to see whether a
 * reply holds addresses, and answer_summary uses it for HTTPS hints. The switches are atomics, so
 * one thread can set them while others read them without a lock.
 */
#include "engine/dns/answers.hpp"

#include <atomic>
#include <cctype>
#include <cstring>

#include "lib/dns/text.hpp"

namespace corvel::dns {

namespace {
std::atomic<uint8_t> g_zero_rtt{1};
std::atomic<uint8_t> g_https_cut{0};

// Compares without regard to case. The casts to unsigned char matter because std::tolower is
// undefined for negative values, which a plain char can hold.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

asio::ip::address to_addr(const dns::Ipv4& a) {
  return asio::ip::address_v4(a.b);
}
asio::ip::address to_addr(const dns::Ipv6& a) {
  return asio::ip::address_v6(a.b);
}

// Copies the id and at most the first question; a request without questions gives a reply without
// one, so callers check m.questions before using it.
dns::Message reply_header(const dns::Message& req) {
  dns::Message m;
  m.header.id = req.header.id;
  m.header.qr = true;
  m.header.opcode = 0;
  m.header.ra = true;
  if (!req.questions.empty()) m.questions.push_back(req.questions.front());
  return m;
}
}  // namespace

void set_dns_zero_rtt_mode(uint8_t v) {
  g_zero_rtt.store(v);
}
ZeroRttMode dns_zero_rtt_mode() {
  uint8_t v = g_zero_rtt.load();
  // Every value other than 0 and 2 reads as Auto, including the 3 that parse_on_off_auto returns
  // for an unknown word.
  return v == 0 ? ZeroRttMode::Off : v == 2 ? ZeroRttMode::On : ZeroRttMode::Auto;
}
void set_dns_https_cut(uint8_t v) {
  g_https_cut.store(v);
}
bool dns_https_cut() {
  return g_https_cut.load() != 0;
}

uint8_t parse_on_off_auto(std::string_view w) {
  if (w == "off") return 0;
  if (w == "auto") return 1;
  if (w == "on") return 2;
  return 3;
}

bool is_ddr_query(std::string_view name, uint16_t type) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (type == dns::rtype::A || type == dns::rtype::AAAA) {
    // The last label is "arpa" only when the name ends in ".arpa": every
    // other name (every name a client asks for) is answered here.
    if (name.size() < 5 || name[name.size() - 5] != '.' || !ieq(name.substr(name.size() - 4), "arpa"))
      return false;
    // Looks at the last two labels only: "x.resolver.arpa" gives "arpa" and "resolver" and
    // matches, as does "resolver.arpa" itself, where rest has no dot left. "myresolver.arpa" does
    // not match, since whole labels are compared.
    auto last_dot = name.rfind('.');
    if (last_dot == std::string_view::npos) return false;
    std::string_view last = name.substr(last_dot + 1);
    std::string_view rest = name.substr(0, last_dot);
    auto prev_dot = rest.rfind('.');
    std::string_view prev = prev_dot == std::string_view::npos ? rest : rest.substr(prev_dot + 1);
    return ieq(last, "arpa") && ieq(prev, "resolver");
  }
  // Only the first label counts here, so "_dns.example.com" matches under whatever domain follows.
  if (type == dns::rtype::SVCB) {
    auto dot = name.find('.');
    std::string_view first = dot == std::string_view::npos ? name : name.substr(0, dot);
    return ieq(first, "_dns");
  }
  return false;
}

std::string question_name(const dns::Question& q) {
  return q.name.to_text_no_dot();
}

std::string query_key(const dns::Question& q) {
  std::string n = q.name.to_text_no_dot();
  // Folds ASCII letters so that spellings such as "Example.COM" and "example.com" share one key
  // for the same type.
  for (auto& c : n)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  n += ':';
  n += dns::type_text(q.type);
  return n;
}

Result<Bytes> encode_message(const dns::Message& m) {
  auto r = dns::encode(m);
  if (!r)
    return DnsError{ErrorKind::InvalidData,
                    "failed to encode reply: " + std::string(dns::to_text(r.error()))};
  return std::move(*r);
}

Result<Bytes> empty_reply(const dns::Message& req, uint16_t rcode) {
  auto m = reply_header(req);
  // The header's rcode field has four bits, so only the low four of the argument are sent;
  // SERVFAIL (2) fits unchanged.
  m.header.rcode = static_cast<uint8_t>(rcode & 0xF);
  return encode_message(m);
}

Result<Bytes> servfail_reply(const dns::Message& req) {
  return empty_reply(req, dns::rcode::SERVFAIL);
}

dns::Message cached_reply(const dns::Message& req, const dns::Question& q, std::vector<dns::Record> records) {
  dns::Message m;
  m.header.id = req.header.id;
  m.header.qr = true;
  m.header.ra = true;
  m.questions.push_back(q);
  m.answers = std::move(records);
  return m;
}

Result<Bytes> request_as_reply(const dns::Message& req) {
  dns::Message m = req;
  m.header.qr = true;
  m.header.ra = true;
  return encode_message(m);
}

// Fills one exactly sized buffer in wire order. The writes have no bounds check, so the size sum
// and the sequence of writes must be changed together. For "a.example" the wire name is 11 bytes,
// and an IPv4 answer takes 12 + 11 + 4 + 2 + 10 + 4 = 43 bytes.
Bytes single_address_reply(uint16_t id, std::string_view wire, uint16_t qtype, uint16_t qclass,
                           const uint8_t* addr, size_t len) {
  // The root name is a single zero byte, shorter than a two-byte pointer, so it is written out
  // again instead of being pointed to.
  const size_t owner = wire.size() > 1 ? 2 : 1;
  Bytes out(12 + wire.size() + 4 + owner + 10 + len);
  uint8_t* p = out.data();
  const auto u16 = [&p](uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    p += 2;
  };
  u16(id);
  u16(0x8080);  // QR, RA
  // Section counts: one question, one answer, no authority and no additional records.
  u16(1);
  u16(1);
  u16(0);
  u16(0);
  std::memcpy(p, wire.data(), wire.size());
  p += wire.size();
  u16(qtype);
  u16(qclass);
  if (owner == 2) {
    // A compression pointer: the top two bits mark it, and the rest is offset 12, where the
    // question's name starts right after the header.
    u16(0xC00C);
  } else {
    *p++ = 0;
  }
  u16(qtype);
  u16(dns::rclass::IN);
  // The TTL is a 32-bit field, written as high half 0 and low half 1.
  u16(0);
  u16(1);
  u16(static_cast<uint16_t>(len));
  std::memcpy(p, addr, len);
  return out;
}

namespace {
// Needs at least one question in req, because front() on an empty vector is undefined;
// fake_ip_response checks this first.
Bytes address_reply_to(const dns::Message& req, const uint8_t* addr, size_t len) {
  const auto& q = req.questions.front();
  return single_address_reply(req.header.id, q.name.wire(), q.type, q.cls, addr, len);
}
}  // namespace

Result<Bytes> fake_ip_response(const dns::Message& req, const dns::Message& answer,
                               std::optional<dns::Ipv4> v4, std::optional<dns::Ipv6> v6) {
  // With Info logging off, a plain A or AAAA answer skips building a Message. With it on, the
  // slower path is taken because the log line is made from the Message.
  if (!req.questions.empty() && !log_enabled(LogLevel::Info)) {
    const auto t = req.questions.front().type;
    if (t == dns::rtype::A && v4) return address_reply_to(req, v4->b.data(), v4->b.size());
    if (t == dns::rtype::AAAA && v6) return address_reply_to(req, v6->b.data(), v6->b.size());
  }
  // If the address of the family asked for is absent, or the type is none of the three below, the
  // reply goes out with the question and no answers.
  auto m = reply_header(req);
  if (!m.questions.empty()) {
    const auto& q = m.questions.front();
    auto rec = [&](uint16_t type, dns::RData d) {
      return dns::Record{q.name, type, dns::rclass::IN, 1, std::move(d)};
    };
    if (q.type == dns::rtype::A && v4) {
      m.answers.push_back(rec(dns::rtype::A, *v4));
    } else if (q.type == dns::rtype::AAAA && v6) {
      m.answers.push_back(rec(dns::rtype::AAAA, *v6));
    } else if (q.type == dns::rtype::HTTPS) {
      for (const auto& r : answer.answers) {
        if (r.type != dns::rtype::HTTPS) continue;
        const auto* s = std::get_if<dns::SvcbData>(&r.data);
        if (!s) continue;
        // Keeps priority, target and the other parameters but drops the upstream's address hints,
        // so a client does not learn the real addresses from them. A family without a synthetic
        // address simply ends up with no hint.
        dns::SvcbData d{s->priority, s->target, {}};
        for (const auto& p : s->params)
          if (p.key != dns::svckey::IPV4HINT && p.key != dns::svckey::IPV6HINT) d.params.push_back(p);
        if (v4) d.params.push_back({dns::svckey::IPV4HINT, std::vector<uint8_t>(v4->b.begin(), v4->b.end())});
        if (v6) d.params.push_back({dns::svckey::IPV6HINT, std::vector<uint8_t>(v6->b.begin(), v6->b.end())});
        m.answers.push_back(rec(dns::rtype::HTTPS, std::move(d)));
      }
    }
  }
  if (log_enabled(LogLevel::Info))
    log(LogLevel::Info, target::kFakeipAnswer, "fakeip response: " + dns::message_text(m));
  return encode_message(m);
}

// Picks addresses by the type asked for. A and AAAA records count only for their own type, while
// HTTPS records give IPv4 hints for A, IPv6 hints for AAAA and both for HTTPS. Duplicates are
// kept, in record order.
std::vector<asio::ip::address> collect_answer_ips(const std::vector<dns::Record>& answers, uint16_t type) {
  std::vector<asio::ip::address> out;
  for (const auto& r : answers) {
    if (r.type == dns::rtype::A && type == dns::rtype::A) {
      if (auto a = std::get_if<dns::Ipv4>(&r.data)) out.push_back(to_addr(*a));
    } else if (r.type == dns::rtype::AAAA && type == dns::rtype::AAAA) {
      if (auto a = std::get_if<dns::Ipv6>(&r.data)) out.push_back(to_addr(*a));
    } else if (r.type == dns::rtype::HTTPS) {
      auto s = std::get_if<dns::SvcbData>(&r.data);
      if (!s) continue;
      // Hints in parameter order.
      for (const auto& p : s->params) {
        // Wraps a single parameter in a record of its own so that the hint readers decode just
        // that one; an IPv6 hint listed before an IPv4 hint therefore also comes first in the
        // result.
        dns::SvcbData one{0, {}, {p}};
        if (p.key == dns::svckey::IPV4HINT && (type == dns::rtype::A || type == dns::rtype::HTTPS))
          for (auto& a : dns::svcb_ipv4_hints(one)) out.push_back(to_addr(a));
        if (p.key == dns::svckey::IPV6HINT && (type == dns::rtype::AAAA || type == dns::rtype::HTTPS))
          for (auto& a : dns::svcb_ipv6_hints(one)) out.push_back(to_addr(a));
      }
    }
  }
  return out;
}

// A NOERROR reply with nothing but CNAME records is not cacheable, since it yields no address.
bool has_cacheable_answer(const dns::Message& reply, uint16_t type) {
  return reply.response_code() == dns::rcode::NOERROR && !collect_answer_ips(reply.answers, type).empty();
}

// The shortest TTL bounds the whole set: 300, 60 and 120 give 60. An empty set gives 0.
uint32_t min_answer_ttl(const std::vector<dns::Record>& records) {
  if (records.empty()) return 0;
  uint32_t t = records.front().ttl;
  for (const auto& r : records) t = std::min(t, r.ttl);
  return t;
}

std::optional<std::string> check_response(const Outcome& o) {
  if (!o.ok()) return o.error().display();
  auto m = dns::parse(o.bytes());
  if (!m) return "unparsable response: " + std::string(dns::to_text(m.error()));
  uint16_t rc = m->response_code();
  if (rc != dns::rcode::NOERROR && rc != dns::rcode::NXDOMAIN) return "rcode " + dns::rcode_text(rc);
  return std::nullopt;
}

std::optional<std::string> answer_summary(const Bytes& answer) {
  auto m = dns::parse(answer);
  if (!m) return std::nullopt;
  // Stays empty when the message has no question. An empty optional equals no type, so address
  // records are then left out of the summary.
  std::optional<uint16_t> type;
  if (!m->questions.empty()) type = m->questions.front().type;
  std::vector<std::string> texts;
  for (const auto& r : m->answers) {
    if (r.type == dns::rtype::A) {
      if (type == dns::rtype::A)
        if (auto a = std::get_if<dns::Ipv4>(&r.data)) texts.push_back(dns::ipv4_text(*a));
    } else if (r.type == dns::rtype::AAAA) {
      if (type == dns::rtype::AAAA)
        if (auto a = std::get_if<dns::Ipv6>(&r.data)) texts.push_back(dns::ipv6_text(*a));
    } else if (r.type == dns::rtype::CNAME) {
      if (auto n = std::get_if<dns::NameData>(&r.data)) {
        std::string t = n->name.to_text();
        // Drops the trailing dot but leaves the root name "." as it is, which would otherwise
        // become empty text.
        if (!t.empty() && t.back() == '.' && t != ".") t.pop_back();
        texts.push_back(t);
      }
    } else if (r.type == dns::rtype::HTTPS) {
      if (type)
        for (const auto& ip : collect_answer_ips({r}, *type == dns::rtype::HTTPS ? dns::rtype::HTTPS : *type))
          texts.push_back(ip.to_string());
    } else {
      // One record of any other type discards the texts gathered so far and shows the whole
      // message as decimal bytes.
      return byte_list_text(answer.data(), answer.size());
    }
  }
  if (texts.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + texts[i];
  return out;
}

}  // namespace corvel::dns
