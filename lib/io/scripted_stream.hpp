// A byte stream whose peer has already said everything it will say: reads
// return the scripted bytes in pieces of at most `piece` bytes, then the end
// of the stream; what is written is kept. For tests and fuzzers of protocol
// code that runs over a ByteStream.
#pragma once

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "lib/io/byte_stream.hpp"

namespace tavo::io {

class ScriptedStream final : public ByteStream {
 public:
  ScriptedStream(asio::any_io_executor ex, std::vector<std::uint8_t> input,
                 std::size_t piece = std::numeric_limits<std::size_t>::max())
      : ex_(std::move(ex)), in_(std::move(input)), piece_(std::max<std::size_t>(piece, 1)) {}

  // Each read first lets every handler already queued on the executor run, so
  // that a request the caller starts beside the reader goes out before the
  // scripted answer comes in.
  bool yield_before_read = false;
  std::vector<std::uint8_t> written;
  bool shut = false;
  bool closed = false;

  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    if (yield_before_read) co_await asio::post(ex_, asio::use_awaitable);
    const std::size_t n = std::min({buf.size(), piece_, in_.size() - off_});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(off_), n, buf.begin());
    off_ += n;
    co_return n;
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override {
    written.insert(written.end(), buf.begin(), buf.end());
    co_return;
  }
  asio::awaitable<void> shutdown_write() override {
    shut = true;
    co_return;
  }
  void close() noexcept override { closed = true; }

 private:
  asio::any_io_executor ex_;
  std::vector<std::uint8_t> in_;
  std::size_t piece_;
  std::size_t off_ = 0;
};

}  // namespace tavo::io
