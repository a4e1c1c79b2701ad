/*
 * Routes each record to at most three places: the observer, the capture sink of the current task
 * and, for ERROR and WARN, the forwarding target. Callers ask enabled() first and log_record()
 * then delivers without checking the level again, so a direct call to it skips the limit. The
 * level, target and observer are process-wide atomics that can be swapped while other threads log,
 * whereas the capture sink belongs to the running task.
 */
#include "engine/infra/base/log.hpp"

#include <ctime>

namespace corvel::log {

namespace {
std::atomic<std::uint8_t> g_max_level{0};
std::atomic<std::shared_ptr<const NotifyTarget>> g_forwarding;
std::atomic<std::shared_ptr<const std::function<void(const Record&)>>> g_observer;
std::atomic<bool> g_observer_set{false};  // enabled() reads this, not the pointer

// Padding to `digits` keeps the leading zeros: 5000 with 6 digits becomes "005000" and then "005".
// Zero comes back empty, so each caller decides what to show for it.
std::string trim_fraction(std::uint64_t frac, int digits) {
  // frac holds `digits` decimal digits; drop trailing zeros.
  std::string s = fmt::format("{:0{}}", frac, digits);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}
}  // namespace

void install_as_log_backend() {
  auto b = std::make_shared<tavo::log::Backend>();
  b->filter = [](Level level) { return ::corvel::log::enabled(level); };
  b->write = [](Level level, std::string_view target, std::string_view message) {
    log_record(Record{level, target, {}, 0, message});
  };
  tavo::log::set_backend(std::move(b));
}

void set_max_level(Level level) {
  g_max_level.store(static_cast<std::uint8_t>(level));
}
Level max_level() {
  return static_cast<Level>(g_max_level.load(std::memory_order_relaxed));
}

void set_forwarding(std::shared_ptr<const NotifyTarget> target) {
  g_forwarding.store(std::move(target));
}
std::shared_ptr<const NotifyTarget> forwarding() {
  return g_forwarding.load();
}

// The consumer runs under mu_, so disarm() waits for a delivery in progress and none can follow
// it. The consumer must not call back into the same sink, as the mutex is not recursive.
bool CaptureSink::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!consumer_) return false;
  consumer_(line);
  return true;
}

void CaptureSink::disarm() {
  std::lock_guard lock(mu_);
  consumer_ = nullptr;
}

tavo::async::TaskLocal<std::shared_ptr<CaptureSink>>& log_capture() {
  static tavo::async::TaskLocal<std::shared_ptr<CaptureSink>> slot;
  return slot;
}

bool capture_active() {
  auto* sink = log_capture().get();
  return sink != nullptr && *sink != nullptr;
}

bool enabled(Level level) {
  const auto max = g_max_level.load(std::memory_order_relaxed);
  const auto lv = static_cast<std::uint8_t>(level);
  // With the initial maximum of 0 every level is refused, and a record at level 0 never passes
  // whatever the maximum.
  if (lv == 0 || lv > max) return false;
  if (level == Level::Error || level == Level::Warn) return true;
  return g_observer_set.load(std::memory_order_relaxed) || capture_active();
}

std::string format_timestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  // Floor division so that instants before 1970 count backwards correctly.
  std::int64_t secs = ns_total / 1000000000;
  std::int64_t frac = ns_total % 1000000000;
  // Division truncates toward zero, so one nanosecond before 1970 gives secs 0 and frac -1; this
  // makes them -1 and 999999999, and the day split below then yields 1969-12-31
  // 23:59:59.999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // Each 400-year era has 146097 days; the subtraction makes a negative z round down, so doe stays
  // within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Years are counted from March up to here, so January and February belong to the next civil
  // year. Day 0 gives z 719468, era 4, yoe 369, doy 306 and mp 10, which is 1 January with y
  // raised from 1969 to 1970.
  if (m <= 2) y += 1;
  std::string frac_text = trim_fraction(static_cast<std::uint64_t>(frac), 9);
  if (frac_text.empty()) frac_text = "0";
  std::string year =
      y > 9999 ? fmt::format("+{}", y) : (y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y));
  return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} +00:00:00", year, m, d, rem / 3600, (rem / 60) % 60,
                     rem % 60, frac_text);
}

std::string format_line(const Record& r, std::chrono::system_clock::time_point now) {
  return fmt::format("{} {} [{}] {} ({}:{})", format_timestamp(now), level_name(r.level), r.target, r.message,
                     r.file, r.line);
}

void set_record_observer(std::function<void(const Record&)> observer) {
  const bool set = static_cast<bool>(observer);
  g_observer.store(set ? std::make_shared<const std::function<void(const Record&)>>(std::move(observer))
                       : nullptr);
  g_observer_set.store(set);
}

void log_record(const Record& record) {
  // `obs` shares ownership, so replacing the observer from another thread cannot destroy it during
  // the call.
  if (auto obs = g_observer.load()) (*obs)(record);
  if (auto* slot = log_capture().get(); slot != nullptr && *slot != nullptr) {
    (*slot)->write_line(format_line(record, std::chrono::system_clock::now()));
  }
  if (record.level == Level::Error || record.level == Level::Warn) {
    if (auto target = forwarding()) {
      std::string text;
      text.reserve(record.message.size() + 8);
      text.append(level_name(record.level));
      text.push_back(' ');
      text.append(record.message);
      text.push_back('\n');
      target->notify("log", text);
    }
  }
}

std::string format_duration(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  auto with_unit = [](std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
    std::string f = trim_fraction(frac, digits);
    return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
  };
  if (ns >= 1000000000ull) return with_unit(ns / 1000000000ull, ns % 1000000000ull, 9, "s");
  if (ns >= 1000000ull) return with_unit(ns / 1000000ull, ns % 1000000ull, 6, "ms");
  if (ns >= 1000ull) return with_unit(ns / 1000ull, ns % 1000ull, 3, "\xC2\xB5s");
  return fmt::format("{}ns", ns);
}

std::string timer_cost_text(std::string_view name, std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  const auto s = duration_cast<seconds>(elapsed).count();
  const auto ms = duration_cast<milliseconds>(elapsed).count();
  const auto us = duration_cast<microseconds>(elapsed).count();
  // Each unit is used from 2 upward and cut to a whole number: 2500ms reads 2s, 1999ms stays
  // 1999ms, and 1500ns falls through to 1.5µs.
  if (s >= 2) return fmt::format("{} cost {}s", name, s);
  if (ms >= 2) return fmt::format("{} cost {}ms", name, ms);
  if (us >= 2) return fmt::format("{} cost {}\xC2\xB5s", name, us);
  return fmt::format("{} cost {}", name, format_duration(elapsed));
}

// The name is kept as a view, so its text must outlive the watch.
TimerWatch::TimerWatch(std::string_view name) : name_(name) {
  CORVEL_WARN("corvel_infra::timer_watch", "start {}", name_);
  // Read after the start line is logged, so writing that line is not counted.
  start_ = std::chrono::steady_clock::now();
}

TimerWatch::~TimerWatch() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  CORVEL_WARN("corvel_infra::timer_watch", "{}", timer_cost_text(name_, elapsed));
}

}  // namespace corvel::log
