// Bytes from the bus: the framing, the message parser and the connection core after the
// handshake. Whatever comes in, a decoded message encodes again and decodes to the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "lib/dbus/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavo::dbus;
  std::span<const std::uint8_t> in(data, size);
  auto fs = frame_size(in);
  if (fs.error == WireError::None && fs.size != 0 && fs.size <= in.size()) {
    auto d = decode_message(in.first(fs.size));
    if (d.error == WireError::None && d.message.body_decoded && d.fd_count == 0) {
      auto e = encode_message(d.message);
      if (e.error != WireError::None) __builtin_trap();
      auto again = decode_message(e.bytes);
      if (again.error != WireError::None || again.message.args != d.message.args ||
          again.message.member != d.message.member || again.message.path != d.message.path)
        __builtin_trap();
    }
  }
  // The same bytes as a stream after a handshake, split in two.
  ClientCore core(0);
  const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\nAGREE_UNIX_FD\r\n";
  core.feed(std::span(reinterpret_cast<const std::uint8_t*>(ok.data()), ok.size()));
  const std::size_t half = size / 2;
  if (core.feed(in.first(half))) core.feed(in.subspan(half));
  while (core.next_message()) {
  }
  return 0;
}
