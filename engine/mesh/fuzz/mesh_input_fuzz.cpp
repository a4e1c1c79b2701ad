// What a mesh peer, the punch server or the control plane can send: channel frames, the
// signalling and stream-open payloads inside them, STUN datagrams, socket-address texts
// and the control plane's register and heartbeat replies. The first byte picks the reader;
// whatever decodes is written back and must decode to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "engine/mesh/control.hpp"
#include "engine/mesh/frame.hpp"
#include "engine/mesh/stun.hpp"

namespace {

using namespace corvel::mesh;

void must(bool ok) {
  if (!ok) std::abort();
}

void frames(std::span<const std::uint8_t> in) {
  auto f = decode_frame(in);
  if (const auto* frame = std::get_if<Frame>(&f)) {
    (void)frame_name(*frame);
    auto again = decode_frame(encode_frame(*frame));
    must(std::holds_alternative<Frame>(again) && std::get<Frame>(again) == *frame);
    Bytes out;
    (void)write_frame(*frame, out);
  }
}

void signalling(std::span<const std::uint8_t> in) {
  auto p = decode_signal_payload(in);
  if (const auto* payload = std::get_if<SignalPayload>(&p)) {
    auto again = decode_signal_payload(encode_signal_payload(*payload));
    must(std::holds_alternative<SignalPayload>(again) && std::get<SignalPayload>(again) == *payload);
    for (const auto& c : payload->candidates) (void)parse_socket_address(c.addr);
  }
  (void)decode_stream_open(in);
}

void stun_datagram(std::span<const std::uint8_t> in) {
  using namespace corvel::mesh::stun;
  auto m = parse_stun_message(in);
  if (auto* message = std::get_if<StunMessage>(&m)) {
    DefaultSha1HmacProvider hmac;
    (void)check_message_integrity(*message, "password", hmac);
    if (message->attributes.username) (void)split_username(*message->attributes.username);
    // Written back as the engine writes messages: of a method it knows (a received message of
    // another method is read, never answered in kind).
    if (message->method != StunMethod::Unknown) {
      std::uint8_t out[1500];
      message->raw = {};
      (void)write_stun_message(*message, std::string_view("password"), out, hmac);
    }
  }
}

void control(std::span<const std::uint8_t> in, std::uint8_t status) {
  ControlReply reply;
  reply.status = status < 0x80 ? 200 : 400 + status;
  reply.body.assign(in.begin(), in.end());
  ControlResult r = reply;
  (void)read_register_reply(r);
  (void)read_heartbeat_reply(r);
  std::int32_t code = 0;
  (void)code_only_error(in, &code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::span<const std::uint8_t> in(data + 2, size - 2);
  switch (data[0] % 5) {
    case 0: frames(in); break;
    case 1: signalling(in); break;
    case 2: stun_datagram(in); break;
    case 3: control(in, data[1]); break;
    default:
      (void)parse_socket_address(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      break;
  }
  return 0;
}
