/*
 * Turns a target and a user id into request header bytes, reads such bytes back, and removes the
 * header that precedes a server's reply data. encode_request and parse_request mirror each other
 * byte for byte, so a layout change in one needs the same change in the other. Parsing keeps no
 * state between calls, so a short buffer has to be offered again from its first byte once it has
 * grown. ResponseFilter does remember its position, so each stretch of the stream goes to it once
 * and in order.
 */
#include "lib/reality/vless.hpp"

#include <arpa/inet.h>

namespace tavo::reality {

// inet_pton writes addresses in network order, so the bytes can go into a header unchanged.
// Brackets come off first, which lets [::1] parse as IPv6. An empty host becomes an empty domain,
// which encode_request refuses.
VlessTarget VlessTarget::from_host(const std::string& host, std::uint16_t port) {
  std::array<std::uint8_t, 4> v4{};
  std::array<std::uint8_t, 16> v6{};
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (inet_pton(AF_INET, h.c_str(), v4.data()) == 1) return {v4, port};
  if (inet_pton(AF_INET6, h.c_str(), v6.data()) == 1) return {v6, port};
  return {host, port};
}

const char* vless_error_text(VlessError e) {
  switch (e) {
    case VlessError::None: return "no error";
    case VlessError::DomainTooLong: return "vless target domain is longer than 255 bytes";
    case VlessError::EmptyDomain: return "vless target domain is empty";
    case VlessError::BadVersion: return "unsupported vless version";
    case VlessError::BadCommand: return "unknown vless command";
    case VlessError::BadAddressType: return "unknown vless address type";
    case VlessError::AddOnsNotSupported: return "vless add-ons are not supported";
  }
  return "unknown";
}

VlessError encode_request(std::vector<std::uint8_t>& out, const UserId& user, VlessCommand cmd,
                          const VlessTarget& target) {
  // A bad domain is refused before anything is appended, so out is unchanged on error. The upper
  // limit is what the single length byte can hold.
  if (auto* d = std::get_if<std::string>(&target.address)) {
    if (d->empty()) return VlessError::EmptyDomain;
    if (d->size() > 255) return VlessError::DomainTooLong;
  }
  out.push_back(0);
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(0);  // no add-ons
  out.push_back(static_cast<std::uint8_t>(cmd));
  // High byte first: port 443 is 0x01BB and goes out as 01 BB.
  out.push_back(static_cast<std::uint8_t>(target.port >> 8));
  out.push_back(static_cast<std::uint8_t>(target.port));
  if (auto* d = std::get_if<std::string>(&target.address)) {
    out.push_back(2);
    out.push_back(static_cast<std::uint8_t>(d->size()));
    out.insert(out.end(), d->begin(), d->end());
  } else if (auto* a4 = std::get_if<std::array<std::uint8_t, 4>>(&target.address)) {
    out.push_back(1);
    out.insert(out.end(), a4->begin(), a4->end());
  } else {
    auto& a6 = std::get<std::array<std::uint8_t, 16>>(target.address);
    out.push_back(3);
    out.insert(out.end(), a6.begin(), a6.end());
  }
  return VlessError::None;
}

RequestParse parse_request(std::span<const std::uint8_t> b) {
  RequestParse r;
  auto need = [&](std::size_t n) { return b.size() < n; };
  if (need(1)) return r.need_more = true, r;
  if (b[0] != 0) return r.error = VlessError::BadVersion, r;
  // The version, 16 id bytes and the add-on length make 18 bytes, the last at index 17.
  if (need(18)) return r.need_more = true, r;
  std::size_t addons = b[17];
  if (addons != 0) return r.error = VlessError::AddOnsNotSupported, r;
  std::size_t at = 18;
  if (need(at + 4)) return r.need_more = true, r;
  std::uint8_t cmd = b[at];
  if (cmd < 1 || cmd > 3) return r.error = VlessError::BadCommand, r;
  std::uint16_t port = static_cast<std::uint16_t>((b[at + 1] << 8) | b[at + 2]);
  std::uint8_t atype = b[at + 3];
  at += 4;
  VlessRequest req;
  req.version = 0;
  std::copy(b.begin() + 1, b.begin() + 17, req.user.begin());
  req.command = static_cast<VlessCommand>(cmd);
  req.target.port = port;
  switch (atype) {
    case 1: {
      if (need(at + 4)) return r.need_more = true, r;
      std::array<std::uint8_t, 4> a{};
      std::copy(b.begin() + at, b.begin() + at + 4, a.begin());
      req.target.address = a;
      at += 4;
      break;
    }
    case 2: {
      if (need(at + 1)) return r.need_more = true, r;
      std::size_t len = b[at];
      if (len == 0) return r.error = VlessError::EmptyDomain, r;
      // This must pass before the name is copied. For example.com the length byte 11 is at index
      // 22, so the header needs 34 bytes and at ends as 34.
      if (need(at + 1 + len)) return r.need_more = true, r;
      req.target.address = std::string(b.begin() + at + 1, b.begin() + at + 1 + len);
      at += 1 + len;
      break;
    }
    case 3: {
      if (need(at + 16)) return r.need_more = true, r;
      std::array<std::uint8_t, 16> a{};
      std::copy(b.begin() + at, b.begin() + at + 16, a.begin());
      req.target.address = a;
      at += 16;
      break;
    }
    default:
      return r.error = VlessError::BadAddressType, r;
  }
  // The request is set only here, so a result with an error or need_more never carries a
  // half-filled one. Bytes from consumed onward belong to the payload.
  r.request = std::move(req);
  r.consumed = at;
  return r;
}

void encode_response(std::vector<std::uint8_t>& out) {
  out.push_back(0);
  out.push_back(0);
}

// The state survives between calls. With 00 03 AA in one read and BB CC 68 in the next, the first
// call leaves two add-on bytes to skip and returns nothing, and the second skips them and returns
// 68. The result points into the caller's buffer. An empty result can mean an unfinished header or
// a failure, which error() tells apart.
std::span<const std::uint8_t> ResponseFilter::filter(std::span<const std::uint8_t> b) {
  while (!b.empty()) {
    switch (state_) {
      case State::Done: return b;
      case State::Failed: return {};
      case State::Version:
        if (b[0] != 0) {
          state_ = State::Failed;
          error_ = VlessError::BadVersion;
          return {};
        }
        state_ = State::AddOnLen;
        b = b.subspan(1);
        break;
      case State::AddOnLen:
        addons_left_ = b[0];
        state_ = addons_left_ ? State::AddOns : State::Done;
        b = b.subspan(1);
        break;
      case State::AddOns: {
        std::size_t n = std::min(addons_left_, b.size());
        addons_left_ -= n;
        b = b.subspan(n);
        if (addons_left_ == 0) state_ = State::Done;
        break;
      }
    }
  }
  return b;
}

}  // namespace tavo::reality
