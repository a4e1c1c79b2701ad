// The feedback upload through the service client: what reaches the transport is decoded the
// way the service reads it (length, metadata map, gzip of the log).
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "lib/msgpack/msgpack.hpp"
#include "ui/diagnostics/report.hpp"

namespace tavo::ui::diagnostics {
namespace {

// Records each request and keeps only the newest completion in pending. Nothing is answered until
// the test calls pending itself, so the request can be inspected first.
struct CapturingTransport : HttpTransport {
  std::vector<ApiRequest> submitted;
  std::function<void(HttpExchange)> pending;
  bool ready() const override { return true; }
  bool submit(unsigned, const ApiRequest& r, std::function<void(HttpExchange)> done) override {
    submitted.push_back(r);
    pending = std::move(done);
    return true;
  }
};

std::string gunzip(std::span<const std::uint8_t> gz) {
  // 15 is zlib's largest window and the added 16 makes it expect a gzip header and trailer.
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // The 1 MiB buffer must hold the whole text, because a single inflate call with Z_FINISH reports
  // Z_STREAM_END only if everything fits.
  std::string out(1 << 20, '\0');
  z.next_in = const_cast<Bytef*>(gz.data());
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(FeedbackUpload, TheServiceReadsLengthMapAndGzip) {
  CapturingTransport transport;
  HttpClient client{0, false};
  client.setTransport(&transport);
  const std::string log = "line one\nline two\n";
  const auto gz = gzipBytes(std::span(reinterpret_cast<const std::uint8_t*>(log.data()), log.size()));
  std::optional<ApiResponse> answer;
  uploadFeedback(client, {"it broke", "me@example.com", "manual", gz},
                 [&](std::optional<ApiResponse> r, std::string) { answer = std::move(r); });
  ASSERT_EQ(transport.submitted.size(), 1u);
  const ApiRequest& req = transport.submitted[0];
  EXPECT_EQ(req.path, "/api/feedback/upload");
  EXPECT_EQ(req.name, "uploadFeedback");
  EXPECT_EQ(req.headers.at("content-type"), "application/msgpack");
  EXPECT_EQ(req.connectTimeout, Millis(5000));
  EXPECT_EQ(req.requestTimeout, Millis(30000));
  // One attempt at most: a failed upload is not sent a second time by the client.
  EXPECT_EQ(req.attemptLimit, 1);

  // As the service reads it.
  const auto& body = req.rawBody;
  ASSERT_GE(body.size(), 4u);
  // The length prefix is big-endian. The first byte is widened to unsigned before the shift, since
  // a promoted int would overflow at 24 bits for values from 0x80.
  const std::uint32_t n = (std::uint32_t(body[0]) << 24) | (body[1] << 16) | (body[2] << 8) | body[3];
  // Must hold before the spans below are formed over the body.
  ASSERT_LE(4 + n, body.size());
  msgpack::Reader r(std::span(body.data() + 4, n));
  auto entries = r.enter_map("a map");
  ASSERT_TRUE(entries);
  std::vector<std::pair<std::string, std::string>> meta;
  for (std::uint32_t i = 0; i < *entries; ++i) {
    auto k = r.read_text();
    auto v = r.read_text();
    ASSERT_TRUE(k && v);
    meta.emplace_back(std::string(*k), std::string(*v));
  }
  // The reader sees exactly n bytes, so this proves that the prefix covers the map and nothing
  // more.
  EXPECT_TRUE(r.at_end());
  // Comparing a vector of pairs pins the order of the entries as well as their values.
  EXPECT_EQ(meta, (std::vector<std::pair<std::string, std::string>>{
                      {"desc", "it broke"}, {"email", "me@example.com"}, {"scene", "manual"}}));
  EXPECT_EQ(gunzip(std::span(body.data() + 4 + n, body.size() - 4 - n)), log);

  HttpExchange ex;
  ex.httpStatus = 200;
  ex.hasCode = true;
  ex.code = 0;
  ex.message = "ok";
  transport.pending(ex);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code, 0);
}

}  // namespace
}  // namespace tavo::ui::diagnostics
