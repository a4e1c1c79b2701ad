/*
 * Computes layouts, insets, picture paths, animation values and texts for the kit's controls.
 * Nearly all of it is stateless functions from measurements to plain values, with file checks,
 * grapheme splitting and upper-casing passed in as callbacks. State is kept in two places:
 * FlagFailures remembers codes, and SelectHoldKeys lets key events and a timer settle each press
 * as a select or a hold.
 */
#include "ui/kit/controls.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <string_view>

namespace tavo::ui::kit {

const char* appLayoutName(AppLayout l) {
  switch (l) {
    case AppLayout::phone: return "phone";
    case AppLayout::tabletPortrait: return "tabletPortrait";
    case AppLayout::tabletLandscape: return "tabletLandscape";
    case AppLayout::splitLandscape: return "splitLandscape";
  }
  return "phone";
}

// Folds and hinges are tried before the window's shape, and the first one centred within 8 units
// decides. In a window 1000 wide, an upright fold from 490 to 510 has its centre at 500 and gives
// splitLandscape. Without such a fold, 1280 by 800 gives tabletLandscape and 1000 by 700
// splitLandscape.
AppLayout appLayoutOf(const std::string& family, double w, double h, const std::vector<DisplayFeature>& features) {
  if (family != "mobile") return AppLayout::phone;
  if (w < 600) return AppLayout::phone;
  for (const auto& f : features) {
    if (f.type != DisplayFeature::Type::fold && f.type != DisplayFeature::Type::hinge) continue;
    const double fw = f.bounds.width(), fh = f.bounds.height();
    if (fh > fw) {
      if (std::abs(f.bounds.left + fw / 2 - w / 2) <= 8) return AppLayout::splitLandscape;
    } else if (std::abs(f.bounds.top + fh / 2 - h / 2) <= 8) {
      return AppLayout::tabletPortrait;
    }
  }
  if (w <= h) return AppLayout::tabletPortrait;
  return w >= 1130 ? AppLayout::tabletLandscape : AppLayout::splitLandscape;
}

std::optional<VerticalBarInset> verticalBarInsetOf(const WindowGeometry& g, double windowWidth,
                                                   const ViewPadding& padding, AppLayout layout) {
  if (!g.edge || layout == AppLayout::tabletPortrait) return std::nullopt;
  const bool left = *g.edge == VerticalBarEdge::left;
  const double width = left ? padding.left : padding.right;
  if (width < 54) return std::nullopt;
  const double x = left ? 0 : windowWidth - width;
  double top = padding.top;
  for (const auto& o : g.occlusions) {
    // Only occlusions that overlap the bar's horizontal span push it down; touching its edge is
    // not enough. With a top padding of 24 and an overlapping occlusion ending at 40, the bar's
    // content starts at 48.
    if (o.left + o.width > x && o.left < x + width) top = std::max(top, o.top + o.height);
  }
  return VerticalBarInset{x, width, top + 8};
}

std::optional<std::string> flagAssetPath(const std::string& code) {
  if (code.empty() || code.size() > 16) return std::nullopt;
  std::string lower;
  for (char c : code) {
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // Leaving out '/' and '.' keeps a code from changing the folder or the extension of the path
    // built below.
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_' || l == '-')) return std::nullopt;
    lower += l;
  }
  return "qrc:/assets/images/country_rect/" + lower + ".svg";
}

std::optional<std::string> flagPicture(const std::string& code, const std::string& systemDir,
                                       const std::function<bool(const std::string&)>& exists) {
  const auto own = flagAssetPath(code);
  if (!own) return std::nullopt;
  if (exists(own->substr(3))) return own;  // "qrc:/..." is ":/..." to the resource system
  // The lowered code: what follows "qrc:/assets/images/country_rect/", without ".svg".
  static const std::string ownDir = "qrc:/assets/images/country_rect/";
  const std::string lower = own->substr(ownDir.size(), own->size() - ownDir.size() - 4);
  // "us-ca" counts as a country and can fall back to the picture of "us"; "usa" does not and gets
  // none.
  const bool country = lower.size() >= 2 && std::isalpha(static_cast<unsigned char>(lower[0])) &&
                       std::isalpha(static_cast<unsigned char>(lower[1])) &&
                       (lower.size() == 2 || lower[2] == '-' || lower[2] == '_');
  if (!country || systemDir.empty()) return std::nullopt;
  std::string iso = lower.substr(0, 2);
  if (iso == "uk") iso = "gb";
  // The codes ISO 3166 leaves to users (aa, qm-qz, xa-xz, zz) name no country; the package's
  // "zz" is its own placeholder picture.
  if (iso == "aa" || iso == "zz" || iso[0] == 'x' || (iso[0] == 'q' && iso[1] >= 'm')) return std::nullopt;
  const std::string path = systemDir + "/" + iso + ".svg";
  if (!exists(path)) return std::nullopt;
  return "file://" + path;
}

bool FlagFailures::failed(const std::string& code) const {
  return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
}
void FlagFailures::markFailed(const std::string& code) {
  if (!failed(code)) codes_.push_back(code);
}

CloseButtonGeometry closeButtonGeometry(std::optional<double> rowHeight, double topOffset) {
  // With an offset of 20 and a row of 56, c is 48 and the result {44, 58, 38, 48}. Without a row c
  // is 22, and the second value is held at 44.
  const double c = rowHeight ? topOffset + *rowHeight / 2 : 22;
  return {44, std::max(c + 10, 44.0), c - 10, c};
}

std::vector<FadeStop> edgeFadeStops(double extent, double startFade, double endFade) {
  double s = 0, e = 0;
  if (extent > 0) {
    // The cap of 0.45 keeps the stops in order, at 0.45 and 0.55, even when the fades are longer
    // than the extent. An extent of 200 with a start fade of 20 puts the first opaque stop at 0.1.
    s = std::clamp(startFade / extent, 0.0, 0.45);
    e = std::clamp(endFade / extent, 0.0, 0.45);
  }
  return {{0, startFade > 0 ? 0.0 : 1.0}, {s, 1}, {1 - e, 1}, {1, endFade > 0 ? 0.0 : 1.0}};
}

TvDesignBox tvDesignBox(double w, double h, double dpr, const ViewPadding& p) {
  TvDesignBox b;
  // A 1920 by 1080 window at ratio 1 gets scale 2: a box of 960 by 540 at ratio 2, with the
  // paddings halved. A width of zero keeps scale 1, which avoids dividing by zero.
  b.scale = w > 0 ? w / 960 : 1;
  b.width = 960;
  b.height = h / b.scale;
  b.devicePixelRatio = dpr * b.scale;
  b.padding = {p.left / b.scale, p.top / b.scale, p.right / b.scale, p.bottom / b.scale};
  return b;
}

ProgressRingLook progressRingLook(double progress, bool reduceMotion) {
  const double p = std::clamp(progress, 0.0, 1.0);
  // Progress 0.5 gives {false, 0.9, 1}: the last value is already full at one third, while the
  // scale grows until the end.
  return {p >= 1, reduceMotion ? 1.0 : 0.8 + 0.2 * p, std::clamp(3 * p, 0.0, 1.0)};
}

double safeModeBounceScale(double v, bool selected) {
  if (!selected) return 1;
  v = std::clamp(v, 0.0, 1.0);
  if (v < 0.35) return 1 - 0.2 * kEaseInOut.transform(v / 0.35);
  const double t = (v - 0.35) / 0.65, period = 0.4;
  constexpr double kPi = 3.14159265358979323846;
  // At t = 0 the sine is -1, so elastic is 0 and the scale starts at 0.8, then swings past 1 and
  // settles. The formula would still be about 0.001 off at t = 1, hence the exact 1 there.
  const double elastic = t >= 1 ? 1 : std::pow(2.0, -10 * t) * std::sin((t - period / 4) * 2 * kPi / period) + 1;
  return 0.8 + 0.2 * elastic;
}

SafeModeTint safeModeTint(bool connected, bool selected) {
  if (!selected) return SafeModeTint::grey;
  return connected ? SafeModeTint::primary : SafeModeTint::none;
}

std::string letterTileText(const std::string& name, const std::function<std::string(const std::string&)>& firstGrapheme,
                           const std::function<std::string(const std::string&)>& upper) {
  const auto isBlank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t a = 0, b = name.size();
  while (a < b && isBlank(static_cast<unsigned char>(name[a]))) ++a;
  while (b > a && isBlank(static_cast<unsigned char>(name[b - 1]))) --b;
  if (a == b) return "?";
  return upper(firstGrapheme(name.substr(a, b - a)));
}

SelectHoldKeys::SelectHoldKeys(home::RuntimeScheduler& sched, std::function<void()> onSelect,
                               std::function<void()> onHold)
    : sched_(sched), onSelect_(std::move(onSelect)), onHold_(std::move(onHold)) {}

SelectHoldKeys::~SelectHoldKeys() {
  if (timer_) sched_.cancelTimer(timer_);
}

// down_ names the key whose press is still undecided. Key up, the 500 ms timer or the first repeat
// of that key settles it and clears down_, so whichever comes later does nothing. A second
// activation key takes over down_ and restarts the timer. The result only tells whether k is an
// activation key.
bool SelectHoldKeys::keyDown(Key k, bool repeat) {
  if (!isActivation(k)) return false;
  if (repeat) {
    if (down_ == k) hold();
    return true;
  }
  down_ = k;
  if (timer_) sched_.cancelTimer(timer_);
  timer_ = sched_.startTimer(500, false, [this] {
    // The timer has fired, so its id is dropped before hold() could cancel it.
    timer_ = 0;
    hold();
  });
  return true;
}

bool SelectHoldKeys::keyUp(Key k) {
  if (!isActivation(k)) return false;
  if (down_ != k) return true;  // the key up after a hold selects nothing
  // Cleared before onSelect_ runs, so a callback that leads to focusLost() or another key event
  // finds no press pending.
  down_.reset();
  if (timer_) sched_.cancelTimer(timer_), timer_ = 0;
  if (onSelect_) onSelect_();
  return true;
}

void SelectHoldKeys::hold() {
  if (!down_) return;
  down_.reset();
  if (timer_) sched_.cancelTimer(timer_), timer_ = 0;
  if (onHold_) onHold_();
}

void SelectHoldKeys::focusLost() {
  // Drops the press without a select or a hold; a key up that still arrives is accepted but
  // selects nothing.
  down_.reset();
  if (timer_) sched_.cancelTimer(timer_), timer_ = 0;
}

// ---- rows of the per-application routing sheets ----

TextKey addedOnText(std::int64_t addedMs, std::int64_t nowMs) {
  auto local = [](std::int64_t ms) {
    // Integer division rounds towards zero, so times before 1970 need one second less: -1500 ms
    // gives -1 - 1 = -2.
    const std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
  };
  const std::tm added = local(addedMs), now = local(nowMs);
  const std::string month = std::to_string(added.tm_mon + 1), day = std::to_string(added.tm_mday);
  if (added.tm_year == now.tm_year) return {"home_app_blacklist_added_on", {{"month", month}, {"day", day}}};
  return {"home_app_blacklist_added_on_year",
          {{"year", std::to_string(added.tm_year + 1900)}, {"month", month}, {"day", day}}};
}

QuestionLink splitQuestionLink(const std::string& text) {
  static constexpr std::string_view kMarks[] = {"\xEF\xBC\x9F", "?", "\xD8\x9F"};  // ？ ? ؟
  std::size_t at = std::string::npos;
  std::string_view mark;
  for (auto m : kMarks) {
    const auto p = text.rfind(m);
    // The last mark of any kind wins, so earlier questions stay in the question part. "Lost?
    // Stuck? Get help" splits into "Lost? Stuck? " and "Get help". The marks differ in byte
    // length, which is why mark is kept along with its position.
    if (p != std::string::npos && (at == std::string::npos || p > at)) at = p, mark = m;
  }
  auto trim = [](std::string_view v) {
    const auto ws = " \t\r\n\f\v";
    const auto b = v.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::string();
    return std::string(v.substr(b, v.find_last_not_of(ws) - b + 1));
  };
  if (at == std::string::npos) return {"", trim(text)};
  const std::size_t end = at + mark.size();
  QuestionLink out{text.substr(0, end), trim(std::string_view(text).substr(end))};
  if (mark == "?") out.question += ' ';
  return out;
}

// ---- toasts ----

NoticeKind noticeKindFrom(const std::string& n) {
  if (n == "success") return NoticeKind::success;
  if (n == "warning") return NoticeKind::warning;
  if (n == "error") return NoticeKind::error;
  return NoticeKind::info;
}

int toastSeconds(NoticeKind kind, std::optional<int> seconds) {
  if (seconds) return *seconds;
  switch (kind) {
    case NoticeKind::success: return 3;
    case NoticeKind::info: return 5;
    case NoticeKind::warning:
    case NoticeKind::error: return 7;
  }
  return 5;
}

double desktopSidebarWidth(DesktopLayout sizeClass, bool outerMargin, const WindowButtonsFrame& f) {
  if (sizeClass != DesktopLayout::standard) return outerMargin ? 230 : 220;
  if (!outerMargin) return 72;
  // The gap left of the buttons, less 10, is repeated on their right, and the outer margin adds
  // 10. Buttons from 20 to 72 give 52 + 20 + 10 = 82.
  return (f.right - f.left) + 2 * (f.left - 10) + 10;
}

double toastLeftInset(bool desktopFamily, const std::string& location, DesktopLayout sizeClass, bool sidebarHidden,
                      const WindowButtonsFrame& frame) {
  const bool plainPage = location == "/splash" || location == "/unavailable_country" || location == "/must_update" ||
                         location.rfind("/login", 0) == 0;
  // sidebarHidden counts only in the wide class; the standard class shows its sidebar regardless.
  const bool sidebarShown =
      sizeClass == DesktopLayout::standard || (sizeClass == DesktopLayout::wide && !sidebarHidden);
  return desktopFamily && !plainPage && sidebarShown ? desktopSidebarWidth(sizeClass, true, frame) : 0;
}

double noticeSwipeOffset(double offset, double dy) { return std::clamp(offset + dy, -80.0, 0.0); }

bool noticeSwipeDismisses(double offset, double velocityY) {
  // A short swipe needs speed: -10 at -600 dismisses, -10 at -400 does not, and from -24 on speed
  // no longer matters.
  return offset <= -24 || (offset <= -8 && velocityY < -500);
}

}  // namespace tavo::ui::kit
