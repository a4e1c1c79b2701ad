/*
 * Replaces the timers, random source and canvas that the kit's code takes with doubles that keep
 * what was asked of them, so a test asserts on counters and on a list of operations. Timers still
 * run: the scheduler notes a start and passes it on, and the callback fires when the test advances
 * the clock. Nothing here resets itself, so counts and operations add up over the life of an
 * object.
 */
#pragma once
// Virtual time, a recording canvas and scripted randomness for the kit's tests.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/kit/effects.hpp"
#include "ui/home/scheduler.hpp"
#include "ui/kit/kit_base.hpp"

namespace tavo::ui::kit::testing {

// The UI scheduler on virtual time, recording each timer start and its delay.
class RecordingScheduler : public home::VirtualScheduler {
 public:
  // Only the latest start is kept, and stopping a timer leaves lastDelay as it was, so whether a
  // timer is still armed has to be asked of the timer itself.
  TimerId startTimer(std::int64_t delayMs, bool periodic, std::function<void()> fire) override {
    lastDelay = delayMs;
    ++starts;
    return VirtualScheduler::startTimer(delayMs, periodic, std::move(fire));
  }
  std::int64_t lastDelay = 0;
  int starts = 0;
};

// Draws from a fixed list, then repeats its last value.
class ScriptedRandom : public EffectRandom {
 public:
  explicit ScriptedRandom(std::vector<double> values) : EffectRandom(1), values_(values.begin(), values.end()) {}
  // With {0.2, 0.7} the draws give 0.2, 0.7, 0.7 and so on; an empty list gives 0.0. Repeated
  // values count in draws too.
  double nextDouble() override {
    ++draws;
    if (values_.empty()) return last_;
    last_ = values_.front();
    values_.pop_front();
    return last_;
  }
  int draws = 0;

 private:
  std::deque<double> values_;
  double last_ = 0.0;
};

// One canvas call. nums holds its numeric arguments in call order, and a field the call does not
// use keeps its default, such as image at -1.
struct CanvasOp {
  std::string kind;
  std::vector<double> nums;
  Paint paint;
  KitPath path;
  int image = -1;
  BlendMode blend = BlendMode::srcOver;
};

class RecordingCanvas : public KitCanvas {
 public:
  void fillRect(const KitRect& r, Argb c) override {
    CanvasOp op{"fillRect", {r.left, r.top, r.right, r.bottom}};
    op.paint.colour = c;
    ops.push_back(op);
  }
  void line(KitPoint a, KitPoint b, const Paint& p) override { ops.push_back({"line", {a.x, a.y, b.x, b.y}, p}); }
  void circle(KitPoint c, double r, const Paint& p) override { ops.push_back({"circle", {c.x, c.y, r}, p}); }
  void path(const KitPath& path, const Paint& p) override { ops.push_back({"path", {}, p, path}); }
  void roundRect(const KitRect& r, double rad, const Paint& p) override {
    ops.push_back({"roundRect", {r.left, r.top, r.right, r.bottom, rad}, p});
  }
  void gradientPath(const KitPath& path, const VerticalGradient& g) override {
    // The two colours travel in nums as doubles, which hold a 32-bit value exactly, so they can be
    // compared with ==.
    CanvasOp op{"gradient", {g.y0, g.y1, double(g.top), double(g.bottom)}};
    op.path = path;
    ops.push_back(op);
  }
  void dashedLine(KitPoint a, KitPoint b, double dash, double period, const Paint& p) override {
    ops.push_back({"dashed", {a.x, a.y, b.x, b.y, dash, period}, p});
  }
  void image(int id, const KitRect& dst, double opacity, BlendMode blend) override {
    CanvasOp op{"image", {dst.left, dst.top, dst.right, dst.bottom, opacity}};
    op.image = id;
    op.blend = blend;
    ops.push_back(op);
  }
  void save() override { ops.push_back({"save"}); }
  void clipRect(const KitRect& r) override { ops.push_back({"clip", {r.left, r.top, r.right, r.bottom}}); }
  void restore() override { ops.push_back({"restore"}); }

  // Matches the recorded tag, which can be shorter than the method's name: "gradient", "dashed",
  // "clip". An unknown tag gives an empty list, the same as no such call.
  std::vector<CanvasOp> of(const std::string& kind) const {
    std::vector<CanvasOp> out;
    for (const auto& o : ops) if (o.kind == kind) out.push_back(o);
    return out;
  }
  std::vector<CanvasOp> ops;
};

}  // namespace tavo::ui::kit::testing
