/*
 * Lets tests run coroutines to completion without a server and gives them client groups whose node
 * selection is plain index arithmetic. A builder turns lane inputs into a factory holding one
 * group per non-empty lane, and code under test then reaches the groups through that factory.
 * Groups, factory and builder keep what they were given or asked in public fields, so a test can
 * assert on it afterwards. Nothing here locks, so use them from one thread.
 */
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/rules/clients.hpp"
#include "engine/rules/log.hpp"
#include "engine/rules/route_decision.hpp"
#include "engine/rules/tests/test_util.hpp"

namespace corvel::rules::test {

// Blocks until the coroutine ends on a private io_context. The coroutine must finish with a value
// using only work queued there, because `out` is dereferenced unconditionally once run() returns.
// The optional spares T a default constructor.
template <typename T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await std::move(aw); }, asio::detached);
  io.run();
  return std::move(*out);
}

inline void run_void(asio::awaitable<void> aw) {
  asio::io_context io;
  asio::co_spawn(io, std::move(aw), asio::detached);
  io.run();
}

class FakeGroup : public ClientGroup {
 public:
  explicit FakeGroup(std::vector<Text> nodes) : nodes_(std::move(nodes)) {}
  void optimize_client(const std::optional<Text>& node, bool auto_flag) override {
    calls.push_back({node, auto_flag});
    if (node) {
      auto it = std::find(nodes_.begin(), nodes_.end(), *node);
      index_ = it == nodes_.end() ? -1 : static_cast<int>(it - nodes_.begin());
    }
  }
  bool advance_node() override {
    // With three nodes the index goes 0, 1, 2, 0; from -1 (unknown node) it also restarts at 0.
    // The result only says whether there is another node to move to, so a single-node group
    // returns false.
    index_ = (index_ < 0 || index_ + 1 >= static_cast<int>(nodes_.size())) ? 0 : index_ + 1;
    return nodes_.size() >= 2;
  }
  std::optional<Text> current_node() const override {
    // An empty group ends up here too: its index 0 is not below size 0.
    if (index_ < 0 || index_ >= static_cast<int>(nodes_.size())) return std::nullopt;
    return nodes_[index_];
  }
  std::vector<Text> node_names() const override { return nodes_; }
  void choose(int i) { index_ = i; }

  struct Call {
    std::optional<Text> node;
    bool auto_flag;
  };
  std::vector<Call> calls;

 private:
  std::vector<Text> nodes_;
  int index_ = 0;
};

class FakeFactory : public ClientFactory {
 public:
  std::shared_ptr<ClientGroup> fallback_group() const override { return local; }
  std::shared_ptr<ClientGroup> preferred_group() const override { return across; }
  std::shared_ptr<ClientGroup> find_group(std::string_view name) const override {
    for (const auto& [n, g] : named)
      if (n.view() == name) return g;
    return nullptr;
  }
  std::vector<std::pair<Text, std::shared_ptr<ClientGroup>>> named_groups() const override {
    return {named.begin(), named.end()};
  }
  std::shared_ptr<FakeGroup> local, across;
  std::vector<std::pair<Text, std::shared_ptr<ClientGroup>>> named;
};

// Builds one group per lane and service from the inputs.
class FakeBuilder : public ClientFactoryBuilder {
 public:
  std::shared_ptr<ClientFactory> build_fresh(const ClientGroupInputs& in, AutoSelectionNotifier,
                                             std::chrono::seconds d) override {
    ++fresh;
    return make(in, d);
  }
  std::shared_ptr<ClientFactory> rebuild(const std::shared_ptr<ClientFactory>&, const ClientGroupInputs& in,
                                         AutoSelectionNotifier, std::chrono::seconds d) override {
    // The previous factory is ignored, so selections made in its groups do not carry over; only
    // the counter differs from build_fresh.
    ++reused;
    return make(in, d);
  }
  std::shared_ptr<ClientFactory> make(const ClientGroupInputs& in, std::chrono::seconds d) {
    last_inputs = in;
    last_duration = d;
    auto f = std::make_shared<FakeFactory>();
    // A lane without nodes leaves its pointer null, and a service without nodes gets no entry, so
    // find_group returns null for it.
    if (!in.local.nodes.empty()) f->local = std::make_shared<FakeGroup>(in.local.nodes);
    if (!in.across.nodes.empty()) f->across = std::make_shared<FakeGroup>(in.across.nodes);
    for (const auto& [name, lane] : in.services)
      if (!lane.nodes.empty()) f->named.emplace_back(name, std::make_shared<FakeGroup>(lane.nodes));
    return f;
  }
  int fresh = 0, reused = 0;
  ClientGroupInputs last_inputs;
  std::chrono::seconds last_duration{0};
};

}  // namespace corvel::rules::test
