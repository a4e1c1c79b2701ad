// The answer of a stand-in's name zone to a DNS query (with a question): the
// A record of a name in the zone, NXDOMAIN for other names, no record for
// other types.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <string>

#include "lib/dns/message.hpp"

namespace tavo::testing {

inline dns::Message answer_from_zone(const dns::Message& query,
                                     const std::map<std::string, std::string>& zone) {
  dns::Message a;
  a.header = query.header;
  a.header.qr = true;
  a.header.ra = true;
  a.questions = query.questions;
  const auto& question = query.questions.front();
  auto it = zone.find(question.name.to_text_no_dot());
  if (it == zone.end()) {
    a.header.rcode = 3;
  } else if (question.type == dns::rtype::A) {
    in_addr ip{};
    if (::inet_pton(AF_INET, it->second.c_str(), &ip) == 1) {
      dns::Ipv4 v4;
      std::memcpy(v4.b.data(), &ip, 4);
      a.answers.push_back(dns::Record{question.name, dns::rtype::A, dns::rclass::IN, 60, v4});
    }
  }
  return a;
}

}  // namespace tavo::testing
