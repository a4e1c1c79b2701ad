// Moves packets between a TUN device and an engine through corvel.h only:
// a reader thread hands what the kernel sends into the TUN to
// corvel_input_batch, and the engine's receive callback writes its packets
// back into the TUN. Loss and reordering can be injected in both directions.
// On a TUN opened with offload (`vnet_hdr`), the kernel's super-packets are
// handed in as segments and runs of the engine's segments leave as one write.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/lifecycle/corvel.h"
#include "platform/tun/offload.hpp"

namespace tavo::testing {

struct PumpImpairment {
  double loss = 0;     // probability of dropping a packet
  double reorder = 0;  // probability of holding a packet back behind the next one
};

class TunPump {
 public:
  explicit TunPump(int tun_fd, PumpImpairment impairment = {}, bool vnet_hdr = false);
  ~TunPump();
  TunPump(const TunPump&) = delete;
  TunPump& operator=(const TunPump&) = delete;

  // For corvel_new: notify keeps the texts, receive writes to the TUN.
  CorvelCallbacks callbacks();
  // Starts moving TUN packets into the engine.
  void start(CorvelHandle* engine);
  void stop();

  std::vector<std::string> notes() const;
  std::uint64_t packets_in() const { return in_.load(); }
  std::uint64_t packets_out() const { return out_.load(); }
  std::uint64_t largest_batch() const { return largest_batch_.load(); }

 private:
  static void on_notify(void* ctx, const char* text);
  static void on_receive(void* ctx, BytesIter packets);
  void read_loop();
  bool drop(std::mt19937& rng);
  bool hold_back(std::mt19937& rng);

  int fd_;
  PumpImpairment imp_;
  bool vnet_;
  CorvelHandle* engine_ = nullptr;
  std::thread reader_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> in_{0}, out_{0}, largest_batch_{0};
  mutable std::mutex mu_;
  std::vector<std::string> notes_;
  std::mt19937 in_rng_{7};   // the reader thread's
  std::mt19937 out_rng_{8};  // under mu_
  std::vector<std::uint8_t> held_out_;  // under mu_
  tavo::platform::PacketList kept_;      // under mu_
  tavo::platform::VnetCoalescer coalescer_;  // under mu_
};

}  // namespace tavo::testing
