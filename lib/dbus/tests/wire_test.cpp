/*
 * Checks the D-Bus codec and the client core without a bus, using byte strings, pipes and
 * handshake text. The codec tests decode captured messages, compare encoded output with known
 * layouts, and damage single spots of a good message to see which error comes back. The core tests
 * feed a ClientCore by hand and look at its output, its state and the messages it yields; those
 * that need a finished handshake start from running_core(). Descriptor ownership is checked by
 * asking the kernel whether a number is still open.
 */
#include "lib/dbus/wire.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace tavo::dbus;

// Reads two digits at a time; an odd digit at the end is ignored.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// A view, not a copy: the string has to outlive its use. A temporary made inside a feed() call
// lasts until that call has returned.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Only tells whether the number is in use, so check it before anything else opens a descriptor and
// gets the same number.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Messages written by GLib's GDBusMessage (an independent implementation), in both byte orders.
// logind's PrepareForSleep(true) from ":1.5", big-endian.
const char* kSleepSignalBE =
    "4204010100000004000000070000007807017300000000043a312e350000000001016f00000000172f6f72672f667265656465736b"
    "746f702f6c6f67696e3100020173000000001e6f72672e667265656465736b746f702e6c6f67696e312e4d616e616765720000"
    "0801670001620000030173000000000f50726570617265466f72536c6565700000000001";
// Inhibit("sleep", "tavo", "why", "delay") to org.freedesktop.login1, little-endian.
const char* kInhibitLE =
    "6c0100012a000000030000008800000001016f00170000002f6f72672f667265656465736b746f702f6c6f67696e3100020173"
    "001e0000006f72672e667265656465736b746f702e6c6f67696e312e4d616e61676572000006017300160000006f72672e6672"
    "65656465736b746f702e6c6f67696e310000080167000473737373000000000000000301730007000000496e68696269740005"
    "000000736c656570000000040000007461766f0000000003000000776879000500000064656c617900";
// The reply to it: one descriptor (h = index 0), little-endian.
const char* kInhibitReplyLE = "6c02010104000000090000001800000009017500010000000801670001680000050175000300000000000000";
// A signal with a body of types this client does not decode: a{sv}as, big-endian.
const char* kDictSignalBE =
    "420401010000002b0000000b0000003a01016f00000000022f610000000000000201730000000003612e62000000000008016700"
    "07617b73767d617300000000030173000000000143000000000000000000001000000000000000016b000175000000000000000500"
    "00000f000000017800000000000002797a00";

TEST(DbusWire, DecodesMessagesOfAnotherImplementation) {
  {
    auto d = decode_message(hex(kSleepSignalBE));
    ASSERT_EQ(d.error, WireError::None) << wire_error_text(d.error);
    EXPECT_EQ(d.message.type, MessageType::Signal);
    EXPECT_EQ(d.message.serial, 7u);
    EXPECT_EQ(d.message.sender, ":1.5");
    EXPECT_EQ(d.message.path, "/org/freedesktop/login1");
    EXPECT_EQ(d.message.interface, "org.freedesktop.login1.Manager");
    EXPECT_EQ(d.message.member, "PrepareForSleep");
    EXPECT_EQ(d.message.signature, "b");
    ASSERT_EQ(d.message.args.size(), 1u);
    EXPECT_EQ(d.message.args[0], Arg(true));
  }
  {
    auto d = decode_message(hex(kInhibitLE));
    ASSERT_EQ(d.error, WireError::None) << wire_error_text(d.error);
    EXPECT_EQ(d.message.destination, "org.freedesktop.login1");
    EXPECT_EQ(d.message.member, "Inhibit");
    EXPECT_EQ(d.message.args, (std::vector<Arg>{std::string("sleep"), std::string("tavo"), std::string("why"),
                                                 std::string("delay")}));
  }
  {
    auto d = decode_message(hex(kInhibitReplyLE));
    ASSERT_EQ(d.error, WireError::None) << wire_error_text(d.error);
    EXPECT_EQ(d.message.type, MessageType::MethodReturn);
    // Matches the serial 3 carried by the Inhibit call above; this is how a reply is paired with
    // its call.
    EXPECT_EQ(d.message.reply_serial, 3u);
    // The count comes from the header and says how many descriptors should accompany the message;
    // the bytes themselves carry only an index, here 0.
    EXPECT_EQ(d.fd_count, 1u);
    EXPECT_EQ(d.message.args, std::vector<Arg>{FdIndex{0}});
  }
  {
    // Parsed and checked, but left undecoded.
    auto d = decode_message(hex(kDictSignalBE));
    ASSERT_EQ(d.error, WireError::None) << wire_error_text(d.error);
    EXPECT_EQ(d.message.signature, "a{sv}as");
    // This flag tells a body left undecoded from one that has no arguments, as `args` is empty in
    // both cases.
    EXPECT_FALSE(d.message.body_decoded);
    EXPECT_TRUE(d.message.args.empty());
  }
}

TEST(DbusWire, EncodesTheSameBytesAsAnotherImplementation) {
  Message m = method_call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                          "Inhibit", {std::string("sleep"), std::string("tavo"), std::string("why"), std::string("delay")});
  // Serial and flags are set to those in the captured call.
  m.serial = 3;
  m.flags = 0;
  auto e = encode_message(m);
  ASSERT_EQ(e.error, WireError::None);
  // GLib orders the header fields differently; equal meaning, equal length.
  auto golden = hex(kInhibitLE);
  // Each header field starts at a multiple of 8 and the header is padded to 8 at its end, so every
  // field takes up the same room whatever the order.
  EXPECT_EQ(e.bytes.size(), golden.size());
  auto d = decode_message(e.bytes);
  ASSERT_EQ(d.error, WireError::None);
  auto g = decode_message(golden);
  EXPECT_EQ(d.message.args, g.message.args);
  EXPECT_EQ(d.message.destination, g.message.destination);
  EXPECT_EQ(d.message.path, g.message.path);
}

// Byte arrays, structs and arrays of them, as resolved's SetLinkDNS and SetLinkDomains take
// them: each struct starts at a multiple of 8, an array's length counts its elements' bytes
// after the padding to the first, and an empty array still has that padding.
TEST(DbusWire, ContainersAreLaidOutAsTheProtocolSays) {
  const Arg servers = Array{"(iay)",
                            {Struct{{std::int32_t{2}, std::vector<std::uint8_t>{0xf0, 0, 0, 0}}},
                             Struct{{std::int32_t{10}, std::vector<std::uint8_t>{0xaa}}}}};
  const Arg no_domains = Array{"(sb)", {}};
  EXPECT_EQ(signature_of(servers), "a(iay)");
  EXPECT_EQ(signature_of(no_domains), "a(sb)");
  EXPECT_EQ(signature_of(Struct{{std::string("."), true}}), "(sb)");
  EXPECT_EQ(signature_of(std::vector<std::uint8_t>{}), "ay");
  Message m = method_call("org.x.Y", "/x", "org.x.Y", "M", {std::int32_t{1}, servers, no_domains, true});
  m.serial = 1;
  auto e = encode_message(m);
  ASSERT_EQ(e.error, WireError::None);
  // Offsets count from the start of the body, which is itself aligned to 8. The 1 is at 0 and the
  // array length at 4. The first struct fills 8 to 20, four padding bytes follow, and the second
  // fills 24 to 33, so the length is 33 - 8 = 25, or 0x19. Three padding bytes lead to the empty
  // array's length at 36, and the boolean is at 40. Both arrays' elements would start at 8 and 40,
  // already multiples of 8, so neither length is followed by padding here.
  const auto body = hex("01000000" "19000000" "02000000" "04000000" "f0000000" "00000000" "0a000000" "01000000"
                        "aa000000" "00000000" "01000000");
  ASSERT_GE(e.bytes.size(), body.size());
  // Only the tail is compared, since the header comes first.
  EXPECT_EQ(std::vector<std::uint8_t>(e.bytes.end() - static_cast<long>(body.size()), e.bytes.end()), body);
  // The decoder walks the same layout: it checks every length and padding byte.
  auto d = decode_message(e.bytes);
  ASSERT_EQ(d.error, WireError::None);
  EXPECT_EQ(d.message.signature, "ia(iay)a(sb)b");
  // One container is enough to leave the whole body undecoded, including the plain integer and
  // boolean beside it.
  EXPECT_FALSE(d.message.body_decoded);

  struct Case {
    const char* what;
    Arg arg;
  };
  // The first item's struct has the signature (i) where the array promises (iay); "ii" is two
  // complete types, and an array takes exactly one.
  const std::vector<Case> refused = {
      {"an item of another type than the element", Array{"(iay)", {Struct{{std::int32_t{2}}}}}},
      {"an array without an element type", Array{"", {}}},
      {"an element type that is not one complete type", Array{"ii", {}}},
      {"a struct without fields", Struct{}},
  };
  for (const auto& c : refused) {
    Message bad = method_call("org.x.Y", "/x", "org.x.Y", "M", {c.arg});
    bad.serial = 1;
    EXPECT_EQ(encode_message(bad).error, WireError::BadSignature) << c.what;
  }
}

TEST(DbusWire, EveryDecodedTypeRoundTrips) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Message m;
  m.type = MessageType::Signal;
  // Four different bytes, so a swapped byte order between encoder and decoder would show.
  m.serial = 0x01020304;
  m.flags = kNoReplyExpected;
  m.path = "/org/freedesktop/login1";
  m.interface = "org.freedesktop.login1.Manager";
  m.member = "Everything";
  m.sender = ":1.42";
  // The order forces padding: the single byte after the boolean is followed by three padding bytes
  // before the next 32-bit value. The negative number and the one with its top bit set catch sign
  // mistakes, and the empty string still takes a length and a NUL.
  m.args = {std::string("zh: 已连接"), ObjectPath{"/"}, Signature{"a{sv}"}, false, std::uint8_t{0xfe},
            std::uint32_t{0xdeadbeef}, std::int32_t{-5}, FdIndex{1}, std::string()};
  // The message now owns both pipe ends, so the test does not close them itself.
  m.fds.emplace_back(p[0]);
  m.fds.emplace_back(p[1]);
  auto e = encode_message(m);
  ASSERT_EQ(e.error, WireError::None);
  EXPECT_EQ(frame_size(e.bytes).size, e.bytes.size());
  auto d = decode_message(e.bytes);
  ASSERT_EQ(d.error, WireError::None) << wire_error_text(d.error);
  EXPECT_EQ(d.message.signature, "sogbyuihs");
  EXPECT_EQ(d.message.args, m.args);
  EXPECT_EQ(d.message.flags, kNoReplyExpected);
  EXPECT_EQ(d.message.serial, m.serial);
  // Counts the descriptors attached, not the indexes used: the body refers only to index 1.
  EXPECT_EQ(d.fd_count, 2u);
}

TEST(DbusWire, RefusesWhatCannotGoOnTheWire) {
  struct Case {
    const char* what;
    Message m;
    WireError error;
  };
  // Builds a call that is valid apart from the arguments under test. The serial must be set,
  // because 0 is an error of its own and could hide the one expected.
  auto call = [](std::vector<Arg> args) {
    Message m = method_call("org.x.Y", "/x", "org.x.Y", "M", std::move(args));
    m.serial = 1;
    return m;
  };
  std::vector<Case> cases;
  // The explicit length 3 keeps the NUL and the `b`; without it the string would end after `a`.
  cases.push_back({"NUL in a string", call({std::string("a\0b", 3)}), WireError::BadString});
  cases.push_back({"not UTF-8", call({std::string("\xff")}), WireError::BadString});
  cases.push_back({"bad object path", call({ObjectPath{"/a//b"}}), WireError::BadObjectPath});
  cases.push_back({"bad signature", call({Signature{"a"}}), WireError::BadSignature});
  cases.push_back({"descriptor index past the descriptors", call({FdIndex{0}}), WireError::BadFdIndex});
  Message bad_member = call({});
  bad_member.member = "1st";
  cases.push_back({"member starting with a digit", std::move(bad_member), WireError::BadHeaderField});
  Message bad_iface = call({});
  bad_iface.interface = "single";
  cases.push_back({"interface of one element", std::move(bad_iface), WireError::BadHeaderField});
  Message no_serial = call({});
  no_serial.serial = 0;
  cases.push_back({"serial 0", std::move(no_serial), WireError::BadHeaderField});
  for (const auto& c : cases) EXPECT_EQ(encode_message(c.m).error, c.error) << c.what;
}

TEST(DbusWire, BadBytesAreClearErrors) {
  // Each case changes the Inhibit call (little-endian, 176 bytes: header fields end at 152).
  const auto good = hex(kInhibitLE);
  // Overwrites bytes in place and never changes the size, so the lengths elsewhere in the message
  // still hold. The new bytes must fit behind `at`.
  auto with = [&](std::size_t at, std::vector<std::uint8_t> b) {
    auto v = good;
    std::copy(b.begin(), b.end(), v.begin() + at);
    return v;
  };
  // Gives the offset of the first match. The text has to occur in the message, otherwise the
  // result is its size and `with` would write past the end.
  auto find = [&](std::string_view needle) {
    auto it = std::search(good.begin(), good.end(), needle.begin(), needle.end());
    return static_cast<std::size_t>(it - good.begin());
  };
  // Offsets near a name follow from the field layout: one byte of field code, three for the
  // value's signature, four for the length, then the text and its NUL. So 8 before "Inhibit" is
  // its field code, and 8 after the start of "Manager" is the padding behind the NUL. In the body,
  // the byte at "delay" - 4 is the low byte of its length: the text starts at body offset 36, and
  // 36 + 50 runs past the 42 bytes there are. Turning the first `s` of the signature into `b`
  // makes the string length 5 be read as a boolean.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    WireError error;
  } cases[] = {
      {"byte order mark", with(0, {'X'}), WireError::BadEndianness},
      {"message type 9", with(1, {9}), WireError::BadType},
      {"protocol version 2", with(3, {2}), WireError::BadVersion},
      {"body of 4 GiB", with(4, {0xff, 0xff, 0xff, 0xff}), WireError::TooLarge},
      {"serial 0", with(8, {0, 0, 0, 0}), WireError::BadHeaderField},
      {"non-zero padding", with(find("Manager") + 8, {1}), WireError::BadPadding},
      {"object path with a dot", with(find("/org") + 4, {'.'}), WireError::BadObjectPath},
      {"string without its NUL", with(find("Inhibit") + 7, {'x'}), WireError::BadString},
      {"invalid UTF-8", with(find("sleep"), {0xc0, 0x80}), WireError::BadString},
      {"member renamed to an interface-typed field", with(find("Inhibit") - 8, {2}), WireError::BadHeaderField},
      {"header field 0", with(find("Inhibit") - 8, {0}), WireError::BadHeaderField},
      {"signature claims a boolean", with(find("ssss"), {'b'}), WireError::BadBoolean},
      {"signature with an open struct", with(find("ssss"), {'('}), WireError::BadSignature},
      {"signature one short", with(find("ssss") - 1, {3}), WireError::BadSignature},
      {"string length past the body", with(find("delay") - 4, {50}), WireError::BodyMismatch},
  };
  for (const auto& c : cases) {
    auto d = decode_message(c.bytes);
    EXPECT_EQ(d.error, c.error) << c.what << ": " << wire_error_text(d.error);
  }
  // Short data is incomplete, never an error.
  for (std::size_t n : {0, 1, 15, 16, 100}) {
    // The two functions report short data differently: frame_size gives no error and either 0 or
    // the full size, which it can work out once the lengths at offsets 4 and 12 are there, while
    // decode_message says Truncated.
    auto fs = frame_size(std::span(good).first(n));
    EXPECT_EQ(fs.error, WireError::None) << n;
    EXPECT_TRUE(fs.size == 0 || fs.size == good.size()) << n;
    EXPECT_EQ(decode_message(std::span(good).first(n)).error, WireError::Truncated);
  }
  // A boolean of 2, a descriptor index past the count, and a method call without its member.
  auto sig = hex(kSleepSignalBE);
  // The message is big-endian and ends with its boolean, so the last byte is the low one.
  sig.back() = 2;
  EXPECT_EQ(decode_message(sig).error, WireError::BadBoolean);
  auto reply = hex(kInhibitReplyLE);
  // Here the low byte comes first: the last four bytes are the descriptor index, which becomes 1
  // although one descriptor is announced and only 0 is valid.
  reply[reply.size() - 4] = 1;
  EXPECT_EQ(decode_message(reply).error, WireError::BadFdIndex);
  Message m = method_call("", "/x", "", "M");
  m.serial = 1;
  auto e = encode_message(m);
  auto member_at = std::search(e.bytes.begin(), e.bytes.end(), std::begin("M"), std::begin("M") + 1) - e.bytes.begin();
  e.bytes[member_at - 8] = 0x7f;  // an unknown field code keeps its value but the member is gone
  EXPECT_EQ(decode_message(e.bytes).error, WireError::MissingHeaderField);
}

// Arrays and structs may each nest 32 deep but not 33, and 256 characters are too long. A dict
// entry needs a basic type as its key, which is why "a{sv}" passes and "a{vs}" does not.
TEST(DbusWire, SignatureLimits) {
  struct Case {
    std::string sig;
    bool valid;
  } cases[] = {{"", true},         {"sogbyuih", true}, {"a{sv}", true},   {"(i(ss)as)", true}, {"a{vs}", false},
               {"a{ss", false},    {"()", false},      {"(s", false},     {"a", false},        {"z", false},
               {std::string(32, 'a') + "s", true},   {std::string(33, 'a') + "s", false},
               {std::string(32, '(') + "s" + std::string(32, ')'), true},
               {std::string(33, '(') + "s" + std::string(33, ')'), false}, {std::string(256, 's'), false}};
  for (const auto& c : cases) EXPECT_EQ(valid_signature(c.sig), c.valid) << c.sig;
}

TEST(DbusClientCore, AuthenticatesThenSendsWhatWaited) {
  // Creating the core already queues the opening NUL and the AUTH line. Taking them here matters
  // for the has_output() check below, which would otherwise see them.
  ClientCore core(1000);
  // uid "1000" hex-encoded.
  EXPECT_EQ(text_of(core.take_output().bytes), std::string(1, '\0') + "AUTH EXTERNAL 31303030\r\n");
  // The serial is given out at once, though the message is held back until the handshake is over.
  const auto serial = core.send(hello());
  EXPECT_EQ(serial, 1u);
  EXPECT_FALSE(core.has_output());  // nothing before the handshake ends
  // The line is cut in the middle of the guid; the core has to keep the first half until the line
  // end arrives.
  ASSERT_TRUE(core.feed(bytes_of("OK 0123456789abcdef")));
  ASSERT_TRUE(core.feed(bytes_of("0123456789abcdef\r\n")));
  EXPECT_EQ(core.server_guid(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(text_of(core.take_output().bytes), "NEGOTIATE_UNIX_FD\r\n");
  ASSERT_TRUE(core.feed(bytes_of("AGREE_UNIX_FD\r\n")));
  EXPECT_EQ(core.state(), ClientCore::State::Running);
  auto out = core.take_output().bytes;
  ASSERT_GT(out.size(), 7u);
  // BEGIN and the waiting Hello come out together, so the message starts right behind these 7
  // bytes.
  EXPECT_EQ(text_of({out.begin(), out.begin() + 7}), "BEGIN\r\n");
  auto d = decode_message(std::span(out).subspan(7));
  ASSERT_EQ(d.error, WireError::None);
  EXPECT_EQ(d.message.member, "Hello");
  EXPECT_EQ(d.message.serial, 1u);
}

TEST(DbusClientCore, HandshakeFailures) {
  struct Case {
    std::vector<std::string> lines;
    std::string error;
  } cases[] = {
      {{"REJECTED EXTERNAL\r\n"}, "bus refused the EXTERNAL authentication"},
      {{"DATA\r\n"}, "unexpected authentication reply"},
      {{"OK abc\r\n", "ERROR no\r\n"}, "bus does not pass file descriptors"},
      {{std::string(5000, 'O')}, "authentication line too long"},
  };
  for (const auto& c : cases) {
    ClientCore core(0);
    bool ok = true;
    // Only the last line's result counts: "OK abc" is accepted, and the ERROR after it, answering
    // the descriptor negotiation, is what fails. The 5000 characters have no line end, so the core
    // must give up on the length alone.
    for (const auto& l : c.lines) ok = core.feed(bytes_of(l));
    EXPECT_FALSE(ok) << c.error;
    EXPECT_EQ(core.state(), ClientCore::State::Failed);
    EXPECT_EQ(core.error(), c.error);
    // A failed core refuses new messages with serial 0, which BusConnection::call passes on as
    // nothing sent.
    EXPECT_EQ(core.send(hello()), 0u);
  }
}

// Gives a core that is past the handshake, with the handshake's own output already taken, so tests
// deal with messages only.
ClientCore running_core() {
  ClientCore core(0);
  core.feed(bytes_of("OK 0123456789abcdef0123456789abcdef\r\nAGREE_UNIX_FD\r\n"));
  core.take_output();
  return core;
}

TEST(DbusClientCore, MessagesArriveByteByByteWithTheirDescriptors) {
  ClientCore core = running_core();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto reply = hex(kInhibitReplyLE);
  auto sig = hex(kSleepSignalBE);
  std::vector<std::uint8_t> stream = reply;
  stream.insert(stream.end(), sig.begin(), sig.end());
  // The reply is 44 bytes long, so its descriptor, passed with byte 0, has to be kept by the core
  // until byte 43 completes the message it belongs to.
  for (std::size_t i = 0; i < stream.size(); ++i) {
    std::vector<OwnedFd> fds;
    if (i == 0) fds.emplace_back(p[0]);  // the descriptor comes with the first byte
    ASSERT_TRUE(core.feed(std::span(stream).subspan(i, 1), std::move(fds))) << core.error();
  }
  auto a = core.next_message();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->reply_serial, 3u);
  ASSERT_EQ(a->fds.size(), 1u);
  EXPECT_EQ(a->fds[0].get(), p[0]);
  auto b = core.next_message();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->member, "PrepareForSleep");
  EXPECT_FALSE(core.next_message());
  a.reset();  // the message owns its descriptor
  // The write end was never handed over, so the test closes that one itself.
  EXPECT_FALSE(fd_open(p[0]));
  ::close(p[1]);
}

// Descriptors given to feed() belong to the core even when it fails, so it must close them; where
// none was passed the test closes the pipe end. Five bytes of garbage are enough to fail, as the
// first byte is already no byte order mark, without waiting for a full header.
TEST(DbusClientCore, BadStreamsFailTheConnectionAndCloseDescriptors) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool with_fd;
    std::string error;
  } cases[] = {
      {"descriptor announced, none passed", hex(kInhibitReplyLE), false, "bad message from the bus: descriptors missing"},
      {"garbage", {'G', 'E', 'T', ' ', '/'}, true, "bad message from the bus: unknown byte order mark"},
      {"bad boolean", [] { auto s = hex(kSleepSignalBE); s.back() = 7; return s; }(), true,
       "bad message from the bus: boolean neither 0 nor 1"},
  };
  for (const auto& c : cases) {
    ClientCore core = running_core();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[1]);
    std::vector<OwnedFd> fds;
    if (c.with_fd) fds.emplace_back(p[0]);
    EXPECT_FALSE(core.feed(c.bytes, std::move(fds))) << c.what;
    EXPECT_EQ(core.error(), c.error) << c.what;
    if (c.with_fd) EXPECT_FALSE(fd_open(p[0])) << c.what;
    else ::close(p[0]);
    EXPECT_FALSE(core.next_message());
  }
  // Unknown message types are skipped, not fatal.
  ClientCore core = running_core();
  auto odd = hex(kSleepSignalBE);
  // decode_message alone reports this type as BadType, but the core drops the message and goes on
  // with the one behind it.
  odd[1] = 9;
  auto sig = hex(kSleepSignalBE);
  odd.insert(odd.end(), sig.begin(), sig.end());
  ASSERT_TRUE(core.feed(odd)) << core.error();
  auto m = core.next_message();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->member, "PrepareForSleep");
}

// Entries are separated by `;` and the first usable unix one wins. Escapes such as %20 are
// decoded, and one cut short gives no path at all. An abstract name gets a leading NUL, the way
// Linux marks such sockets. BusConnection::open turns the empty result into its error.
TEST(DbusAddress, UnixSocketPaths) {
  struct Case {
    std::string address;
    std::optional<std::string> path;
  } cases[] = {
      {"unix:path=/run/dbus/system_bus_socket", "/run/dbus/system_bus_socket"},
      {"unix:guid=abc,path=/tmp/a%20b", "/tmp/a b"},
      {"tcp:host=localhost,port=1;unix:path=/x", "/x"},
      {"unix:abstract=/tmp/dbus-1", std::string(1, '\0') + "/tmp/dbus-1"},
      {"tcp:host=localhost,port=1", std::nullopt},
      {"unix:path=/x%2", std::nullopt},
      {"unix:path=", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_socket_path(c.address), c.path) << c.address;
}

}  // namespace
