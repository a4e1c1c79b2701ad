// Answers the engine builds itself, checks of upstream answers, the process-wide
// DNS switches and the single-flight query key.
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/dns/core.hpp"
#include "lib/dns/message.hpp"

namespace corvel::dns {

// ---------------------------------------------------------------- switches

enum class ZeroRttMode : uint8_t { Off = 0, Auto = 1, On = 2 };
void set_dns_zero_rtt_mode(uint8_t v);
ZeroRttMode dns_zero_rtt_mode();
void set_dns_https_cut(uint8_t v);
bool dns_https_cut();
// "off" 0, "auto" 1, "on" 2, anything else 3.
uint8_t parse_on_off_auto(std::string_view word);

// ---------------------------------------------------------------- recognisers

// Resolver-discovery query: A/AAAA under resolver.arpa, SVCB whose first label is _dns.
bool is_ddr_query(std::string_view name, uint16_t type);

// The name of a question as text without trailing dots.
std::string question_name(const dns::Question& q);
// Single-flight key: lower-cased name without trailing dots, ":", type mnemonic.
std::string query_key(const dns::Question& q);

// ---------------------------------------------------------------- builders

// Header-only reply: the request's id, QR and RA set, RD clear, the first question.
Result<Bytes> empty_reply(const dns::Message& request, uint16_t rcode);
Result<Bytes> servfail_reply(const dns::Message& request);
// The request's id, NOERROR, the question and the records as answers.
dns::Message cached_reply(const dns::Message& request, const dns::Question& q,
                          std::vector<dns::Record> records);
// The request copied whole with QR and RA set.
Result<Bytes> request_as_reply(const dns::Message& request);
// One synthetic record per family asked for (A, AAAA), or the answer's HTTPS
// records with their address hints replaced; TTL 1 s.
Result<Bytes> fake_ip_response(const dns::Message& request, const dns::Message& answer,
                               std::optional<dns::Ipv4> v4, std::optional<dns::Ipv6> v6);
Result<Bytes> encode_message(const dns::Message& m);
// The reply to one A or AAAA question with one address, written straight into
// one buffer: the bytes the message encoder gives for it (the id, QR and RA,
// the question as asked, the answer's owner a pointer to the question's name,
// TTL 1). `qname_wire` is the question's name in wire form.
Bytes single_address_reply(uint16_t id, std::string_view qname_wire, uint16_t qtype, uint16_t qclass,
                           const uint8_t* addr, size_t len);

// ---------------------------------------------------------------- checks

std::vector<asio::ip::address> collect_answer_ips(const std::vector<dns::Record>& answers, uint16_t type);
bool has_cacheable_answer(const dns::Message& reply, uint16_t type);
uint32_t min_answer_ttl(const std::vector<dns::Record>& records);
// A failure reason, or nothing when the outcome is a usable answer (NOERROR or NXDOMAIN).
std::optional<std::string> check_response(const Outcome& outcome);
// Short text of an answer's addresses and CNAME targets for reports.
std::optional<std::string> answer_summary(const Bytes& answer);

}  // namespace corvel::dns
