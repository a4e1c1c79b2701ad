// Sans-I/O D-Bus client: the wire format of messages (header and body), the SASL EXTERNAL
// handshake and a connection core that turns bytes and passed descriptors from the bus into
// messages and messages into bytes for it. Nothing here touches a socket: a driver reads
// the socket (taking SCM_RIGHTS descriptors along), calls feed(), and writes what
// take_output() returns. Only the argument types the system's own calls need are decoded
// (s, o, g, b, y, u, i, h); a message with any other body type still parses, and says so.
// Whatever the bus sends, the core answers with an error, never a crash, and never holds
// more than one message's worth of input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavo::dbus {

// An owned file descriptor, closed with its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class MessageType : std::uint8_t { MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

inline constexpr std::uint8_t kNoReplyExpected = 0x1;
inline constexpr std::uint8_t kNoAutoStart = 0x2;

struct ObjectPath {
  std::string value;
  bool operator==(const ObjectPath&) const = default;
};
struct Signature {
  std::string value;
  bool operator==(const Signature&) const = default;
};
// A descriptor argument: an index into the message's descriptors.
struct FdIndex {
  std::uint32_t index = 0;
  bool operator==(const FdIndex&) const = default;
};

struct Struct;
struct Array;

// One body argument; the type follows from the alternative: string s, ObjectPath o,
// Signature g, bool b, uint8_t y, uint32_t u, int32_t i, FdIndex h, and for calls that send
// them, a byte array ay, a struct (...) and an array a of any element type. Replies and
// signals are decoded only when they hold nothing but the basic types.
using Arg = std::variant<std::string, ObjectPath, Signature, bool, std::uint8_t, std::uint32_t, std::int32_t,
                         FdIndex, std::vector<std::uint8_t>, Struct, Array>;
struct Struct {
  std::vector<Arg> fields;
};
// Every item must have the element type, which an empty array still names.
struct Array {
  std::string element;
  std::vector<Arg> items;
};
bool operator==(const Struct& a, const Struct& b);
bool operator==(const Array& a, const Array& b);
// The first character of the argument's type.
char type_code(const Arg& a);
// The argument's complete type ("i", "ay", "(sb)", "a(iay)"...).
std::string signature_of(const Arg& a);

struct Message {
  MessageType type = MessageType::MethodCall;
  std::uint8_t flags = 0;
  std::uint32_t serial = 0;
  std::string path, interface, member, error_name, destination, sender;
  std::optional<std::uint32_t> reply_serial;
  // The body's signature as sent; `args` holds the body when every type in it is one of
  // the decoded ones, else `args` is empty and `body_decoded` false.
  std::string signature;
  std::vector<Arg> args;
  bool body_decoded = true;
  std::vector<OwnedFd> fds;
};

enum class WireError {
  None,
  Truncated,          // more bytes are needed (not an error of the stream)
  BadEndianness,
  BadType,
  BadVersion,
  TooLarge,
  BadPadding,
  BadString,
  BadObjectPath,
  BadSignature,
  BadBoolean,
  BadHeaderField,
  MissingHeaderField,
  BodyMismatch,       // the body does not have the length or signature it claims
  BadFdIndex,
  MissingFds,         // the header counts more descriptors than came with the bytes
  TooDeep,
};
const char* wire_error_text(WireError e);

// Largest message taken from the bus; the few calls this client makes stay far below it.
inline constexpr std::size_t kMaxMessageSize = 1u << 20;

// Bytes of the complete message at the start of `data`, 0 while the fixed part is
// incomplete, or an error when the header's lengths cannot be right.
struct FrameSize {
  std::size_t size = 0;
  WireError error = WireError::None;
};
FrameSize frame_size(std::span<const std::uint8_t> data);

// Decodes exactly one complete message (as frame_size measured it). Descriptors are not
// attached: `fd_count` says how many the header announced.
struct Decoded {
  Message message;
  std::uint32_t fd_count = 0;
  WireError error = WireError::None;
};
Decoded decode_message(std::span<const std::uint8_t> data);

// Encodes a message in little-endian order. The signature is derived from `args`; the
// descriptor count from `fds`. Fails on an argument that is not valid on the wire
// (a path that is not an object path, a string with a NUL, an index past the descriptors).
struct Encoded {
  std::vector<std::uint8_t> bytes;
  WireError error = WireError::None;
};
Encoded encode_message(const Message& m);

bool valid_object_path(std::string_view p);
// A sequence of complete types, at most 255 bytes, nesting within the protocol's limits.
bool valid_signature(std::string_view s);

// The client's side of a bus connection: authentication, then messages both ways.
class ClientCore {
 public:
  enum class State { Authenticating, Running, Failed };
  // `uid` is the one the EXTERNAL mechanism names (the process's own).
  explicit ClientCore(std::uint32_t uid);

  // Bytes and the descriptors that came with them. False once the connection failed
  // (error() says why); the descriptors are then closed.
  bool feed(std::span<const std::uint8_t> bytes, std::vector<OwnedFd> fds = {});
  // The next complete message, in arrival order.
  std::optional<Message> next_message();
  // Queues a message, giving it the next serial (returned); 0 when it cannot be encoded
  // or the connection failed. Messages wait while authentication runs.
  std::uint32_t send(Message m);
  // Bytes and descriptors to write, in order; the descriptors go with the first byte.
  struct Output {
    std::vector<std::uint8_t> bytes;
    std::vector<OwnedFd> fds;
  };
  Output take_output();
  bool has_output() const { return !out_.empty() || !out_fds_.empty(); }

  State state() const { return state_; }
  const std::string& error() const { return error_; }
  // The server's id from the handshake.
  const std::string& server_guid() const { return guid_; }

 private:
  bool fail(std::string why);
  bool auth_line(std::string_view line);
  bool parse_messages();
  void flush_pending();

  State state_ = State::Authenticating;
  int auth_step_ = 0;  // 0: waiting for OK, 1: waiting for the descriptor agreement
  std::string error_, guid_;
  std::vector<std::uint8_t> in_;
  std::deque<OwnedFd> in_fds_;
  std::vector<std::uint8_t> out_;
  std::vector<OwnedFd> out_fds_;
  std::vector<Message> pending_;  // sent before authentication ended
  std::deque<Message> ready_;
  std::uint32_t next_serial_ = 1;
};

// Messages of the bus itself.
Message method_call(std::string destination, std::string path, std::string interface, std::string member,
                    std::vector<Arg> args = {});
Message hello();
Message add_match(std::string rule);

// The "unix:path=..." or "unix:abstract=..." entry of a bus address (the first of a
// ;-separated list that is one). The returned path starts with '\0' for an abstract name.
std::optional<std::string> unix_socket_path(std::string_view address);

// The system bus address: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
std::string system_bus_address();

}  // namespace tavo::dbus
