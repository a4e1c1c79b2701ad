// The provider's app messages beyond rules and switches: node selection, console
// commands with their output files, the diagnostics files, and the engine's notifications.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/container/files.hpp"
#include "tunnel/provider/provider.hpp"

namespace tavo::tunnel {

using platform::Dict;
using platform::Value;

namespace {

constexpr const char* kAppsVisitTime = "tavo/apps_visit_time";
constexpr const char* kAppsLearnList = "tavo/apps_learn_list";
constexpr const char* kCommandFolder = "command-streams";
constexpr std::size_t kDmgChunk = 524'288;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool starts(const Bytes& m, std::string_view key) {
  return m.size() >= key.size() && std::equal(key.begin(), key.end(), m.begin());
}
bool is(const Bytes& m, std::string_view key) { return m.size() == key.size() && starts(m, key); }

// What one running command writes to: its provider (weakly) and its file.
struct CommandOutputFileWriter {
  std::weak_ptr<PacketTunnelProvider> instance;
  std::string file;  // full path, as replied to the host
};

Dict visit_times(platform::DefaultsSuite* suite) {
  Dict out;
  if (!suite) return out;
  if (auto v = suite->get(kAppsVisitTime); v && v->as_dict())
    for (const auto& [k, t] : *v->as_dict())
      if (t.as_int()) out[k] = t;
  return out;
}

platform::Array learn_list(platform::DefaultsSuite* suite) {
  platform::Array out;
  if (!suite) return out;
  if (auto v = suite->get(kAppsLearnList); v && v->as_array())
    for (const auto& e : *v->as_array())
      if (e.as_text()) out.push_back(e);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Node selection: active-only engine calls on the tunnel queue.

void PacketTunnelProvider::activeOnlyStep(const char* tag, std::optional<Bytes> gone_reply, Bytes refused_reply,
                                          std::function<void(PacketTunnelProvider&, const MessageCompletion&)> call,
                                          MessageCompletion completion) {
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  queue_->async([weak, tag, gone_reply = std::move(gone_reply), refused_reply = std::move(refused_reply),
                 call = std::move(call), completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return completion(gone_reply);
    if (!self->nativeCallAllowed(false)) {
      self->logSkip(tag);
      return completion(refused_reply);
    }
    call(*self, completion);
  });
}

void PacketTunnelProvider::handleOptimizeMessage(const Bytes& message, std::size_t key_len,
                                                 MessageCompletion completion) {
  if (message.size() <= key_len) {
    log("[handleOptimizeMessage] Optimize message too short");
    return completion(Bytes{0x00});
  }
  const bool on = message[key_len] != 0;
  if (message.size() == key_len + 1) {
    log("[handleOptimizeMessage] Optimize payload is empty");
    return completion(Bytes{0x00});
  }
  Bytes payload(message.begin() + static_cast<std::ptrdiff_t>(key_len + 1), message.end());
  activeOnlyStep(
      "handleOptimizeMessage", Bytes{0x00}, Bytes{0x00},
      [payload = std::move(payload), on](PacketTunnelProvider& p, const MessageCompletion& reply) {
        p.log("[handleOptimizeMessage] Calling *(corvel_optimize), nodeSelectData.count: " +
              std::to_string(payload.size()) + ", autoOptimize: " + (on ? "true" : "false"));
        int status = corvel_optimize(p.corvelHandle_.load(), payload.data(), payload.size(), on ? 1 : 0);
        p.log("[handleOptimizeMessage] *(corvel_optimize) completed with status: " + std::to_string(status));
        if (status != 0) {
          p.logNativeCallFailure("handleOptimizeMessage", "corvel_optimize", status);
          return reply(Bytes{0x00});
        }
        reply(Bytes{0x01});
      },
      std::move(completion));
}

void PacketTunnelProvider::handleRouteNextMessage(MessageCompletion completion) {
  activeOnlyStep(
      "handleRouteNextMessage", Bytes{0x00}, Bytes{0x00},
      [](PacketTunnelProvider& p, const MessageCompletion& reply) {
        p.log("[handleRouteNextMessage] Calling *(corvel_route_next)");
        std::uint8_t switched = 0;
        int status = corvel_route_next(p.corvelHandle_.load(), &switched);
        p.log("[handleRouteNextMessage] Received from *(corvel_route_next): " + std::to_string(status) +
              ", switched: " + (switched ? "true" : "false"));
        if (status != 0) {
          p.logNativeCallFailure("handleRouteNextMessage", "corvel_route_next", status);
          return reply(Bytes{0x00});
        }
        reply(Bytes{switched});
      },
      std::move(completion));
}

void PacketTunnelProvider::handleDirectMessage(const Bytes& message, std::size_t key_len,
                                               MessageCompletion completion) {
  if (message.size() <= key_len) {
    log("[handleDirectMessage] Direct message too short");
    return completion(Bytes{0x00});
  }
  Bytes payload(message.begin() + static_cast<std::ptrdiff_t>(key_len), message.end());
  activeOnlyStep(
      "handleDirectMessage", Bytes{0x00}, Bytes{0x00},
      [payload = std::move(payload)](PacketTunnelProvider& p, const MessageCompletion& reply) {
        p.log("[handleDirectMessage] Calling *(corvel_direct_addrs), payloadLength: " +
              std::to_string(payload.size()));
        int status = corvel_direct_addrs(p.corvelHandle_.load(), payload.data(), payload.size());
        p.log("[handleDirectMessage] *(corvel_direct_addrs) completed with status: " + std::to_string(status));
        if (status != 0) {
          p.logNativeCallFailure("handleDirectMessage", "corvel_direct_addrs", status);
          return reply(Bytes{0x00});
        }
        reply(Bytes{0x01});
      },
      std::move(completion));
}

void PacketTunnelProvider::handleAutoSelectedNodesMessage(MessageCompletion completion) {
  activeOnlyStep(
      "handleAutoSelectedNodesMessage", std::nullopt, Bytes{},
      [](PacketTunnelProvider& p, const MessageCompletion& reply) {
        CorvelBuffer out{nullptr, 0};
        int status = corvel_auto_selected_nodes(p.corvelHandle_.load(), &out);
        if (status != 0) {
          p.logNativeCallFailure("handleAutoSelectedNodesMessage", "corvel_auto_selected_nodes", status);
          return reply(Bytes{});
        }
        // The engine keeps these bytes in its handle until its next such call: copied now.
        if (!out.ptr || out.len == 0) return reply(Bytes{});
        reply(Bytes(out.ptr, out.ptr + out.len));
      },
      std::move(completion));
}

// ---------------------------------------------------------------------------------------
// Commands

std::optional<std::string> PacketTunnelProvider::createCommandOutputFile() {
  int dir = env_.app_group ? env_.app_group->container_fd() : -1;
  auto path = env_.app_group ? env_.app_group->container_path() : std::nullopt;
  if (dir < 0 || !path) return std::nullopt;
  auto gid = platform::group_id(platform::kContainerGroup);
  platform::DirFd folder = platform::open_subdirectory(dir, kCommandFolder, true, 02750, gid);
  if (!folder) return std::nullopt;
  std::string name = "command-" + uuid_upper() + ".jsonl";
  int fd = ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return std::nullopt;
  if (gid) (void)::fchown(fd, static_cast<uid_t>(-1), *gid);
  ::close(fd);
  return *path + "/" + kCommandFolder + "/" + name;
}

void PacketTunnelProvider::handleCommandRequest(const Bytes& message, std::size_t key_len,
                                                const MessageCompletion& completion) {
  if (message.size() <= key_len) {
    log("[handleAppMessage] command message too short");
    return completion(text_bytes("failure"));
  }
  std::string command(message.begin() + static_cast<std::ptrdiff_t>(key_len), message.end());
  if (!valid_utf8(command)) {
    log("[handleAppMessage] command message cannot be decoded as UTF-8 string");
    return completion(text_bytes("failure"));
  }
  log("[handleAppMessage] start command: " + command);
  auto file = createCommandOutputFile();
  if (!file) {
    log("[handleAppMessage] Failed to create command output file");
    return completion(text_bytes("failure"));
  }
  completion(text_bytes(*file));
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  commandQueue_->async([weak, command = std::move(command), file = *file] {
    if (auto self = weak.lock()) self->runQueuedCommand(command, file);
  });
}

void PacketTunnelProvider::runQueuedCommand(const std::string& command, const std::string& file) {
  CommandOutputFileWriter writer{weak_from_this(), file};
  bool called = false;
  queue_->sync([&] { called = handleCommandMessage(command, &writer); });
  // Every chunk was queued during the engine call; the completion record goes after them.
  commandOutputFileQueue_->sync([&] { appendCommandOutputRecord("complete", std::nullopt, file); });
  if (called) log("[handleAppMessage] command execution returned");
}

bool PacketTunnelProvider::handleCommandMessage(const std::string& command, void* writer) {
  if (!nativeCallAllowed(false)) {
    logSkip("handleCommandMessage");
    return false;
  }
  auto line = [](void* ctx, const char* text) {
    if (!ctx || !text) return;
    auto* w = static_cast<CommandOutputFileWriter*>(ctx);
    std::string t(text);
    if (t.empty() || !valid_utf8(t)) return;
    auto p = w->instance.lock();
    if (!p) return;
    std::weak_ptr<PacketTunnelProvider> weak = p;
    p->commandOutputFileQueue_->async([weak, file = w->file, t = std::move(t)] {
      if (auto s = weak.lock()) s->appendCommandOutputRecord("chunk", t, file);
    });
  };
  int status = corvel_command(corvelHandle_.load(), command.c_str(), writer, line);
  if (status != 0) logNativeCallFailure("handleCommandMessage", "corvel_command", status);
  return true;
}

void PacketTunnelProvider::appendCommandOutputRecord(const char* type, const std::optional<std::string>& output,
                                                     const std::string& file) {
  nlohmann::json record{{"type", type}};
  if (output) record["output"] = *output;
  const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::string name = file.substr(file.find_last_of('/') + 1);
  bool ok = false;
  int dir = env_.app_group ? env_.app_group->container_fd() : -1;
  if (dir >= 0) {
    auto gid = platform::group_id(platform::kContainerGroup);
    platform::DirFd folder = platform::open_subdirectory(dir, kCommandFolder, true, 02750, gid);
    if (folder) {
      int fd = ::openat(folder.get(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0 && errno == ENOENT)  // the file went away: the record starts it again
        fd = ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
      if (platform::regular_with_one_name(fd)) {
        ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      }
      if (fd >= 0) ok = ::close(fd) == 0 && ok;
    }
  }
  if (!ok) return log("[command] Failed to append record");
  if (output && !output->empty()) log("[command] " + *output);
  else if (std::string_view(type) == "complete") log("[command] stream complete");
}

// ---------------------------------------------------------------------------------------
// Diagnostics files

namespace {

// "dmg_file_read:": 8-byte big-endian size, then up to 512 KiB from the offset; only the
// command-output files can be read.
std::optional<Bytes> readDmgFile(platform::AppGroup* group, const Bytes& payload) {
  auto j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto p = j.find("path");
  auto o = j.find("offset");
  if (p == j.end() || !p->is_string() || o == j.end() || !o->is_number()) return std::nullopt;
  std::uint64_t offset = 0;
  if (o->is_number_unsigned()) offset = o->get<std::uint64_t>();
  else if (o->is_number_integer()) return std::nullopt;  // negative
  else {
    double d = o->get<double>();
    if (!(d >= 0) || d >= 18446744073709551616.0) return std::nullopt;
    offset = static_cast<std::uint64_t>(d);
  }
  int dir = group ? group->container_fd() : -1;
  if (dir < 0) return std::nullopt;
  std::vector<std::string> parts;
  std::string cur;
  for (char c : p->get<std::string>() + "/") {
    if (c != '/') {
      cur += c;
      continue;
    }
    if (!cur.empty()) parts.push_back(cur);
    cur.clear();
  }
  if (parts.size() != 2 || parts[0] != kCommandFolder || parts[1].find("..") != std::string::npos) return std::nullopt;
  Bytes reply(8, 0);
  platform::DirFd folder = platform::open_subdirectory(dir, kCommandFolder, false, 0, std::nullopt);
  if (!folder) return reply;
  int fd = ::openat(folder.get(), parts[1].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return reply;
  struct stat st{};
  if (!platform::regular_with_one_name(fd) || ::fstat(fd, &st) != 0) {
    ::close(fd);
    return reply;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  for (int i = 0; i < 8; ++i) reply[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
  if (offset < size) {
    Bytes chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kDmgChunk, size - offset)));
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
    if (n > 0) reply.insert(reply.end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  return reply;
}

}  // namespace

bool PacketTunnelProvider::handleDmgMessage(const Bytes& message, const MessageCompletion& completion) {
  if (starts(message, "dmg_log_read:")) {
    std::string name(message.begin() + 13, message.end());
    if (!valid_utf8(name)) name.clear();
    if (name != "notify.log" && name != "library.log") return completion(text_bytes("failure")), true;
    completion(env_.log->read_log(name));
    return true;
  }
  if (is(message, "dmg_log_clear")) {
    env_.log->clear_logs();
    completion(text_bytes("success"));
    return true;
  }
  if (starts(message, "dmg_file_read:")) {
    auto reply = readDmgFile(env_.app_group, Bytes(message.begin() + 14, message.end()));
    completion(reply ? std::move(*reply) : text_bytes("failure"));
    return true;
  }
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  if (is(message, "dmg_apps_get")) {
    queue_->async([weak, completion] {
      auto self = weak.lock();
      auto* suite = self && self->env_.app_group ? self->env_.app_group->shared_defaults() : nullptr;
      Dict record{{"visit", Value(visit_times(suite))}, {"learn", Value(learn_list(suite))}};
      auto bytes = self ? platform::to_binary_plist(Value(std::move(record))) : std::nullopt;
      completion(bytes ? std::move(*bytes) : text_bytes("failure"));
    });
    return true;
  }
  if (starts(message, "dmg_apps_set:")) {
    auto parsed = platform::from_plist(message.data() + 13, message.size() - 13);
    if (!parsed || !parsed->as_dict()) return completion(text_bytes("failure")), true;
    queue_->async([weak, record = *parsed->as_dict(), completion] {
      auto self = weak.lock();
      if (!self) return completion(text_bytes("failure"));
      auto* suite = self->env_.app_group ? self->env_.app_group->shared_defaults() : nullptr;
      if (suite) {
        if (auto it = record.find("visit"); it != record.end() && it->second.as_dict()) {
          bool all_int = true;
          for (const auto& [k, v] : *it->second.as_dict()) all_int = all_int && v.as_int();
          if (all_int) suite->set(kAppsVisitTime, it->second);
        }
        if (auto it = record.find("learn"); it != record.end() && it->second.as_array()) {
          bool all_text = true;
          for (const auto& v : *it->second.as_array()) all_text = all_text && v.as_text();
          if (all_text) suite->set(kAppsLearnList, it->second);
        }
      }
      completion(text_bytes("success"));
    });
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Engine notifications

void PacketTunnelProvider::scheduleAbortReconnect() {
  log("[notifyCallback] Received abort message, preparing to reconnect");
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  auto item = std::make_shared<platform::WorkItem>([weak] {
    if (auto self = weak.lock()) self->reconnectAfterAbort();
  });
  // Engine threads may report aborts at the same moment: one pending reconnect at a time.
  std::lock_guard lk(abortMu_);
  if (abortWorkItem_) abortWorkItem_->cancel();
  abortWorkItem_ = item;
  queue_->async_after(std::chrono::seconds(1), item);
}

void PacketTunnelProvider::reconnectAfterAbort() {
  log("[notifyCallback] Executing abort handling, starting reconnect");
  std::int64_t id = ++networkChangeID_;
  log("[notifyCallback] *(notify) abort Calling (addressCurrentIpDns) with changeID: " + std::to_string(id));
  lastIpData_.clear();
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  addressCurrentIpDns(id, true, [weak](std::optional<ProviderError> err) {
    if (auto self = weak.lock())
      self->log(err ? "[notifyCallback] Reconnect failed" : "[notifyCallback] Reconnect successful");
  });
}

void PacketTunnelProvider::recordAppVisit(const std::string& app, std::int64_t timestamp) {
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  queue_->async([weak, app, timestamp] {
    auto self = weak.lock();
    if (!self) return;
    auto* suite = self->env_.app_group ? self->env_.app_group->shared_defaults() : nullptr;
    if (suite) {
      Dict visits = visit_times(suite);
      visits[app] = Value(timestamp);
      suite->set(kAppsVisitTime, Value(std::move(visits)));
      if (auto fresh = self->env_.app_group->open_suite()) fresh->synchronize();
    }
    if (self->env_.platform) self->env_.platform->notify_post("AppVisitedNotification");
  });
  queue_->async([weak, app] {
    auto self = weak.lock();
    auto* suite = self && self->env_.app_group ? self->env_.app_group->shared_defaults() : nullptr;
    if (!suite) return;
    platform::Array list = learn_list(suite);
    for (const auto& e : list)
      if (*e.as_text() == app) return;
    list.push_back(Value(app));
    suite->set(kAppsLearnList, Value(std::move(list)));
  });
}

}  // namespace tavo::tunnel
