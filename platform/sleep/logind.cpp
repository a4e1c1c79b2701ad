#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/dbus/bus_connection.hpp"
#include "platform/sleep/sleep_monitor.hpp"

namespace tavo::platform {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kBus = "org.freedesktop.DBus";

dbus::Message bus_call(const char* member, std::vector<dbus::Arg> args) {
  return dbus::method_call(kBus, "/org/freedesktop/DBus", kBus, member, std::move(args));
}

class LogindSleepMonitor final : public SleepMonitor {
 public:
  explicit LogindSleepMonitor(LogindSleepOptions o) : opts_(std::move(o)), retry_(io_) { gate_->io = &io_; }
  ~LogindSleepMonitor() override { stop(); }

  void start(SleepHandler handler) override {
    if (thread_.joinable()) return;
    handler_ = std::move(handler);
    delay_ = opts_.retry_first;
    work_.emplace(io_.get_executor());
    asio::post(io_, [this] { connect(); });
    thread_ = std::thread([this] { io_.run(); });
  }

  void stop() override {
    if (!thread_.joinable()) return;
    {
      // A sleep completion that comes later finds nothing to post to.
      std::lock_guard lk(gate_->mu);
      gate_->io = nullptr;
    }
    asio::post(io_, [this] {
      stopped_ = true;
      retry_.cancel();
      if (bus_) bus_->close();
      bus_.reset();
      lock_.reset();
      work_.reset();
    });
    thread_.join();
  }

 private:
  void log(const std::string& line) {
    if (opts_.log) opts_.log("[SleepMonitor] " + line);
  }

  void connect() {
    if (stopped_) return;
    auto bus = dbus::BusConnection::create(io_);
    const std::uint64_t generation = ++generation_;
    std::string error;
    bool ok = bus->open(
        opts_.bus_address, [this](dbus::Message& m) { on_message(m); },
        [this, generation](const std::string& why) {
          if (generation == generation_) lost(why);
        },
        error);
    if (!ok) {
      // Said once per outage; the attempts after it stay quiet.
      if (!outage_) log("no system bus at " + opts_.bus_address + " (" + error + "); trying again");
      outage_ = true;
      return retry_later();
    }
    bus_ = std::move(bus);
    const std::string sender = std::string("sender='") + kLogind + "'";
    bus_->call(bus_call("AddMatch", {"type='signal'," + sender + ",interface='" + kManager +
                                         "',member='PrepareForSleep',path='" + kLogindPath + "'"}),
               [this](dbus::Message& r) { check("AddMatch", r); });
    bus_->call(bus_call("AddMatch", {std::string("type='signal',sender='") + kBus + "',interface='" + kBus +
                                     "',member='NameOwnerChanged',arg0='" + kLogind + "'"}),
               [this](dbus::Message& r) { check("AddMatch", r); });
    bus_->call(bus_call("GetNameOwner", {std::string(kLogind)}), [this](dbus::Message& r) {
      // The bus answers: it works, so the next loss waits the shortest time again.
      answered_ = true;
      delay_ = opts_.retry_first;
      if (outage_) log("system bus at " + opts_.bus_address + " is back");
      outage_ = false;
      if (r.type == dbus::MessageType::Error) {
        log("logind is not on the system bus (" + r.error_name + "); waiting for it");
        return;
      }
      if (!r.args.empty())
        if (auto* s = std::get_if<std::string>(&r.args[0])) owner_changed(*s);
    });
  }

  // The connection ended: nothing of it holds any more (a new bus hands out unique names
  // afresh, so the old owner's name could come back meaning someone else).
  void lost(const std::string& why) {
    bus_.reset();
    lock_.reset();
    owner_.clear();
    inhibiting_ = false;
    sleeping_ = false;
    ++round_;
    if (!outage_)
      log(answered_ ? "system bus connection lost: " + why + "; connecting again"
                    : "system bus at " + opts_.bus_address + " closed the connection (" + why + "); trying again");
    outage_ = true;
    answered_ = false;
    retry_later();
  }

  void retry_later() {
    if (stopped_) return;
    retry_.expires_after(delay_);
    delay_ = std::min(delay_ * 2, opts_.retry_max);
    retry_.async_wait([this](std::error_code ec) {
      if (!ec) connect();
    });
  }

  void check(const char* what, dbus::Message& r) {
    if (r.type == dbus::MessageType::Error) log(std::string(what) + " refused: " + r.error_name);
  }

  void owner_changed(const std::string& owner) {
    if (owner == owner_) return;
    owner_ = owner;
    lock_.reset();  // a lock of a logind that went away means nothing
    sleeping_ = false;
    if (!owner_.empty()) take_lock();
  }

  void take_lock() {
    if (lock_ || inhibiting_ || owner_.empty() || !bus_) return;
    inhibiting_ = true;
    auto m = dbus::method_call(kLogind, kLogindPath, kManager, "Inhibit",
                               {std::string("sleep"), opts_.who, opts_.why, std::string("delay")});
    const std::string asked = owner_;
    auto serial = bus_->call(std::move(m), [this, asked](dbus::Message& r) {
      inhibiting_ = false;
      if (r.type == dbus::MessageType::Error) {
        log("no delay lock from logind: " + r.error_name);
        return;
      }
      const dbus::FdIndex* index = r.args.size() == 1 ? std::get_if<dbus::FdIndex>(&r.args[0]) : nullptr;
      if (!index || index->index >= r.fds.size()) {
        log("logind answered Inhibit without a descriptor");
        return;
      }
      // A lock taken for a logind that has gone, or while the machine goes to sleep, is
      // of no use: dropping it here closes it.
      if (asked != owner_ || sleeping_) return;
      lock_ = std::move(r.fds[index->index]);
    });
    if (serial == 0) inhibiting_ = false;
  }

  void on_message(dbus::Message& m) {
    if (m.type != dbus::MessageType::Signal) return;
    if (m.sender == kBus && m.interface == kBus && m.member == "NameOwnerChanged") {
      if (m.args.size() == 3 && m.args[0] == dbus::Arg(std::string(kLogind)))
        if (auto* owner = std::get_if<std::string>(&m.args[2])) owner_changed(*owner);
      return;
    }
    // Only logind's own signal counts: a unicast signal from another peer is ignored.
    if (owner_.empty() || m.sender != owner_ || m.interface != kManager || m.member != "PrepareForSleep" ||
        m.path != kLogindPath)
      return;
    const bool* start = m.args.size() == 1 ? std::get_if<bool>(&m.args[0]) : nullptr;
    if (!start) return;
    if (*start) {
      if (sleeping_) return;
      sleeping_ = true;
      const std::uint64_t round = ++round_;
      if (handler_.sleep)
        handler_.sleep([this, gate = gate_, round] {
          std::lock_guard lk(gate->mu);
          if (!gate->io) return;
          asio::post(*gate->io, [this, round] {
            // Ready for sleep: the machine may go once every delay lock is gone.
            if (round == round_ && sleeping_) lock_.reset();
          });
        });
      else
        lock_.reset();
    } else {
      if (!sleeping_) return;
      sleeping_ = false;
      ++round_;
      if (handler_.wake) handler_.wake();
      take_lock();
    }
  }

  struct Gate {
    std::mutex mu;
    asio::io_context* io = nullptr;
  };

  LogindSleepOptions opts_;
  SleepHandler handler_;
  asio::io_context io_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  asio::steady_timer retry_;
  std::chrono::milliseconds delay_{0};
  std::uint64_t generation_ = 0;
  bool stopped_ = false;
  bool outage_ = false;    // a failure was logged and the bus has not answered since
  bool answered_ = false;  // the current connection has answered a call
  std::shared_ptr<dbus::BusConnection> bus_;
  std::string owner_;
  dbus::OwnedFd lock_;
  bool inhibiting_ = false;
  bool sleeping_ = false;
  std::uint64_t round_ = 0;
};

}  // namespace

std::unique_ptr<SleepMonitor> make_logind_sleep_monitor(LogindSleepOptions options) {
  return std::make_unique<LogindSleepMonitor>(std::move(options));
}

}  // namespace tavo::platform
