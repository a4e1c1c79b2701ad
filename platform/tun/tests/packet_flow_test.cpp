// The TUN packet flow over a datagram socket pair, which keeps packet boundaries as a TUN
// does: what the reader hands on, when, on which thread, and that nothing is lost or reordered.
#include "platform/tun/packet_flow.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Packet i: an IPv4 or IPv6 version nibble, then the index in two bytes.
Bytes packet(int i, int version = 4) {
  return Bytes{static_cast<std::uint8_t>(version << 4), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0};
}
int index_of(const Bytes& p) { return p.size() >= 3 ? p[1] << 8 | p[2] : -1; }

struct Batches {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PacketBatch> batches;
  std::vector<std::vector<int>> protocols;
  std::vector<std::thread::id> threads;
  ReadCompletion completion() {
    return [this](PacketBatch b, std::vector<int> p) {
      std::lock_guard lk(mu);
      batches.push_back(std::move(b));
      protocols.push_back(std::move(p));
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return batches.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return batches.size();
  }
};

class PacketFlowPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    flow_fd_ = sv[0];
    peer_ = sv[1];
    flow_ = std::make_unique<TunPacketFlow>(flow_fd_);
  }
  void TearDown() override {
    flow_.reset();
    ::close(peer_);
  }
  void send(const Bytes& p) { ASSERT_EQ(::write(peer_, p.data(), p.size()), static_cast<ssize_t>(p.size())); }
  int flow_fd_ = -1, peer_ = -1;
  std::unique_ptr<TunPacketFlow> flow_;
};

// The reader is named for its work: made on another thread (the daemon's settings queue), it
// would otherwise show under that thread's name in a profile.
TEST_F(PacketFlowPair, TheReaderThreadCarriesItsOwnName) {
  int named = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    named += comm == "tavo.tun.reader";
  }
  EXPECT_EQ(named, 1);
}

// No thread reads while no request is outstanding: waiting packets stay on the interface.
bool waits_on_socket(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

TEST_F(PacketFlowPair, PacketsWaitingForARequestAreReadAtOnceOnTheCallersThread) {
  // Nothing is read before the first request: the packets stay on the socket.
  send(packet(0));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(waits_on_socket(flow_fd_));

  Batches got;
  flow_->read_packets(got.completion());
  ASSERT_EQ(got.count(), 1u);  // ran inside read_packets
  EXPECT_EQ(got.threads[0], std::this_thread::get_id());
  EXPECT_EQ(index_of(got.batches[0].at(0)), 0);

  // With no request outstanding nobody reads; the next request takes them all at once.
  send(packet(1));
  send(packet(2, 6));
  send(Bytes{0x50, 0, 3});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(waits_on_socket(flow_fd_));
  EXPECT_EQ(got.count(), 1u);
  flow_->read_packets(got.completion());
  ASSERT_EQ(got.count(), 2u);
  EXPECT_EQ(got.threads[1], std::this_thread::get_id());
  ASSERT_EQ(got.batches[1].size(), 3u);
  EXPECT_EQ(index_of(got.batches[1][0]), 1);
  EXPECT_EQ(index_of(got.batches[1][1]), 2);
  EXPECT_EQ(got.protocols[1], (std::vector<int>{kProtocolIPv4, kProtocolIPv6, 0}));
  EXPECT_FALSE(waits_on_socket(flow_fd_));

  // Nothing waiting: the request is outstanding until a packet comes, which the reader
  // thread reads and hands on.
  flow_->read_packets(got.completion());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.count(), 2u);
  send(packet(4));
  ASSERT_TRUE(got.wait_for(3));
  EXPECT_NE(got.threads[2], std::this_thread::get_id());
  EXPECT_EQ(index_of(got.batches[2].at(0)), 4);

  // Again on the reader thread after it completed one: its watch was armed anew.
  flow_->read_packets(got.completion());
  send(packet(5));
  ASSERT_TRUE(got.wait_for(4));
  EXPECT_NE(got.threads[3], std::this_thread::get_id());
  EXPECT_EQ(index_of(got.batches[3].at(0)), 5);
}

// A line of the reader thread's /proc status ("State", "voluntary_ctxt_switches"), empty
// when there is none.
std::string reader_status(const std::string& key) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != "tavo.tun.reader") continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// The reader's voluntary context switches once it sleeps in its wait: it is woken only for
// what it reads (or for its end).
long reader_switches() {
  for (int i = 0; i < 1000 && reader_status("State").find('S') == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  const std::string n = reader_status("voluntary_ctxt_switches");
  return n.empty() ? -1 : std::stol(n);
}

// A request made on a serial queue that finds nothing waits on that queue: the packets that
// come are read and handed on there, and the reader thread is never woken for them. A request
// from elsewhere still goes through the reader, and the queue takes over again after it.
TEST_F(PacketFlowPair, ARequestMadeOnASerialQueueCompletesOnThatQueueWithoutTheReader) {
  SerialQueue queue("test.packets");
  std::thread::id on_queue;
  queue.sync([&] { on_queue = std::this_thread::get_id(); });
  Batches got;
  const long switches = reader_switches();
  ASSERT_GE(switches, 0);
  for (int i = 0; i < 3; ++i) {
    queue.sync([&] { flow_->read_packets(got.completion()); });
    EXPECT_EQ(got.count(), static_cast<std::size_t>(i));  // nothing waited: outstanding
    send(packet(10 + i));
    ASSERT_TRUE(got.wait_for(i + 1));
    EXPECT_EQ(got.threads[i], on_queue);
    EXPECT_EQ(index_of(got.batches[i].at(0)), 10 + i);
  }
  EXPECT_EQ(reader_switches(), switches);

  // From a thread of no queue: the reader watches and hands on.
  flow_->read_packets(got.completion());
  send(packet(20));
  ASSERT_TRUE(got.wait_for(4));
  EXPECT_NE(got.threads[3], on_queue);
  EXPECT_NE(got.threads[3], std::this_thread::get_id());
  const long after_reader = reader_switches();

  // The queue again: a packet already waiting is read at once there; the next request
  // waits on the queue.
  send(packet(21));
  queue.sync([&] { flow_->read_packets(got.completion()); });
  ASSERT_EQ(got.count(), 5u);
  EXPECT_EQ(got.threads[4], on_queue);
  queue.sync([&] { flow_->read_packets(got.completion()); });
  send(packet(22));
  ASSERT_TRUE(got.wait_for(6));
  EXPECT_EQ(got.threads[5], on_queue);
  EXPECT_EQ(index_of(got.batches[5].at(0)), 22);

  // Another queue asks (the packet loop after the first request from the main queue): the
  // watch moves there.
  SerialQueue next("test.next");
  std::thread::id on_next;
  next.sync([&] {
    on_next = std::this_thread::get_id();
    flow_->read_packets(got.completion());
  });
  send(packet(23));
  ASSERT_TRUE(got.wait_for(7));
  EXPECT_EQ(got.threads[6], on_next);
  EXPECT_EQ(index_of(got.batches[6].at(0)), 23);
  EXPECT_EQ(reader_switches(), after_reader);

  // Closed while a request waits on the queue: it never completes, and the queue runs on.
  queue.sync([&] { flow_->read_packets(got.completion()); });
  flow_->close();
  std::this_thread::sleep_for(100ms);
  queue.drain();
  EXPECT_EQ(got.count(), 7u);
}

// A queue that ends while its watch waits leaves the flow whole: the flow's end releases the
// watch afterwards.
TEST_F(PacketFlowPair, AQueueThatEndsBeforeTheFlowLeavesItsWatchHarmless) {
  Batches got;
  {
    SerialQueue queue("test.gone");
    queue.sync([&] { flow_->read_packets(got.completion()); });
  }
  send(packet(1));
  flow_.reset();
  EXPECT_EQ(got.count(), 0u);
}

TEST_F(PacketFlowPair, PacketsPastOneBatchWaitOnTheInterfaceAndArriveWholeInOrder) {
  Batches got;
  flow_->read_packets(got.completion());
  send(packet(0));
  ASSERT_TRUE(got.wait_for(1));
  constexpr int kTotal = 3 * TunPacketFlow::kMaxBatch + 10;
  std::atomic<int> sent{0};
  // Writes as the socket takes them; ends early when the test does.
  std::jthread writer([&](std::stop_token stop) {
    for (int i = 1; i <= kTotal && !stop.stop_requested();) {
      const Bytes p = packet(i);
      if (::send(peer_, p.data(), p.size(), MSG_DONTWAIT) == static_cast<ssize_t>(p.size())) {
        ++i;
        ++sent;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  // The reader holds at most one batch; the rest stays on the socket until asked for.
  for (int i = 0; i < 1000 && sent.load() < 2 * static_cast<int>(TunPacketFlow::kMaxBatch); ++i)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(waits_on_socket(flow_fd_));
  int next = 1;
  for (int asked = 0; next <= kTotal && asked < 100; ++asked) {
    std::size_t before = got.count();
    flow_->read_packets(got.completion());
    ASSERT_TRUE(got.wait_for(before + 1));
    std::lock_guard lk(got.mu);
    for (std::size_t b = before; b < got.batches.size(); ++b) {
      EXPECT_LE(got.batches[b].size(), TunPacketFlow::kMaxBatch);
      for (const auto& p : got.batches[b]) EXPECT_EQ(index_of(p), next++);
    }
  }
  writer.join();
  EXPECT_EQ(next, kTotal + 1);
}

// Batches given back are read into again: the next packets land in the buffers of the
// recycled ones, at most kSpareBuffers are kept, and a buffer grown past kSpareBufferBytes
// is freed.
TEST_F(PacketFlowPair, RecycledBatchesAreReadIntoAgain) {
  Batches got;
  for (int i = 0; i < 3; ++i) send(packet(i));
  flow_->read_packets(got.completion());  // all three wait: read at once
  std::vector<const std::uint8_t*> recycled;
  std::size_t n = 0;
  {
    std::lock_guard lk(got.mu);
    for (auto& b : got.batches) {
      n += b.size();
      for (const auto& p : b) recycled.push_back(p.data());
      flow_->recycle(std::move(b), {});
    }
    got.batches.clear();
  }
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(flow_->spare_buffers(), 3u);

  // Read on the reader thread this time (the request waits for them).
  flow_->read_packets(got.completion());
  for (int i = 3; i < 6; ++i) send(packet(i));
  // The reader may hand on the first packets alone; the rest wait for the next requests.
  auto received = [&] {
    std::lock_guard lk(got.mu);
    std::size_t total = 0;
    for (const auto& b : got.batches) total += b.size();
    return total;
  };
  for (std::size_t asked = 1; received() < 3 && asked < 10; ++asked) {
    ASSERT_TRUE(got.wait_for(asked));
    if (received() < 3) flow_->read_packets(got.completion());
  }
  {
    std::lock_guard lk(got.mu);
    std::size_t reused = 0, total = 0;
    int next = 3;
    for (const auto& b : got.batches) {
      for (const auto& p : b) {
        EXPECT_EQ(index_of(p), next++);
        ++total;
        reused += std::find(recycled.begin(), recycled.end(), p.data()) != recycled.end();
      }
    }
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(reused, 3u);
  }
  EXPECT_EQ(flow_->spare_buffers(), 0u);

  PacketBatch big{Bytes(TunPacketFlow::kSpareBufferBytes + 1)};
  flow_->recycle(std::move(big), {});
  EXPECT_EQ(flow_->spare_buffers(), 0u);
  flow_->recycle(PacketBatch(TunPacketFlow::kSpareBuffers + 10, Bytes(100)), {});
  EXPECT_EQ(flow_->spare_buffers(), TunPacketFlow::kSpareBuffers);
}

TEST_F(PacketFlowPair, AfterCloseAnOutstandingReadNeverCompletesAndWritesAreDropped) {
  Batches got;
  flow_->read_packets(got.completion());
  send(packet(0));
  ASSERT_TRUE(got.wait_for(1));
  send(packet(1));
  std::this_thread::sleep_for(100ms);
  flow_->close();
  flow_->read_packets(got.completion());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(got.count(), 1u);
  Bytes out = packet(9);
  std::span<const std::uint8_t> one(out);
  int proto = kProtocolIPv4;
  flow_->write_packets(std::span(&one, 1), std::span(&proto, 1));
  EXPECT_EQ(flow_->dropped_writes(), 1u);
}

}  // namespace
}  // namespace tavo::platform
