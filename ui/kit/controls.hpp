#pragma once
// The display-free rules of the kit's shared controls: the window's layout class, the vertical
// button bar's inset, flag asset names, the close button's geometry, the edge fade, the TV
// design scale, the progress ring's look and the OK key's select-or-hold decision. The QML
// controls (ui/kit/qml) draw what these answer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/home/scheduler.hpp"
#include "ui/kit/kit_base.hpp"
#include "ui/shell/models.hpp"

namespace tavo::ui::kit {

enum class AppLayout { phone, tabletPortrait, tabletLandscape, splitLandscape };
const char* appLayoutName(AppLayout l);

struct DisplayFeature {
  enum class Type { fold, hinge, cutout } type = Type::fold;
  KitRect bounds;
};
// family: "mobile", "desktop" or "tv".
AppLayout appLayoutOf(const std::string& family, double width, double height,
                      const std::vector<DisplayFeature>& features = {});

struct ViewPadding {
  double left = 0, top = 0, right = 0, bottom = 0;
};
struct VerticalBarInset {
  double left = 0, width = 0, top = 0;
  bool operator==(const VerticalBarInset&) const = default;
};
// The window geometry is the host's record (ui/shell/models.hpp).
std::optional<VerticalBarInset> verticalBarInsetOf(const WindowGeometry& g, double windowWidth,
                                                   const ViewPadding& padding, AppLayout layout);

// "qrc:/assets/images/country_rect/<code>.svg" for a code of [a-z0-9_-]{1,16} after
// lower-casing; none for anything else (no path is ever built from other text).
std::optional<std::string> flagAssetPath(const std::string& code);

// Where Debian's iso-flags-svg puts the countries' flags (4:3), one "<iso code>.svg" each.
inline constexpr const char* kSystemFlagsDir = "/usr/share/iso-flags-svg/country-4x3";

// The picture a region code's flag is drawn from: the application's own picture
// (`flagAssetPath`) when one is bundled, else the system's flag of the country the code names
// (its leading two letters, alone or before "-" or "_"; "uk" is the United Kingdom, "gb"; the
// codes ISO leaves to users name none) in
// `systemDir`, as a file URL; none for an unsafe code or one without a picture. `exists` tells
// whether a path (":/..." for the application's own) holds a file.
std::optional<std::string> flagPicture(const std::string& code, const std::string& systemDir,
                                       const std::function<bool(const std::string&)>& exists);

// Remembers the codes whose image failed, so each code falls back once and is not retried.
class FlagFailures {
 public:
  bool failed(const std::string& code) const;
  void markFailed(const std::string& code);

 private:
  std::vector<std::string> codes_;
};

struct CloseButtonGeometry {
  double width = 44, height = 44, iconTop = 12, centre = 22;
  bool operator==(const CloseButtonGeometry&) const = default;
};
CloseButtonGeometry closeButtonGeometry(std::optional<double> rowHeight, double topOffset = 12);

// Mask stops (position, opacity) of an edge fade along an extent.
struct FadeStop {
  double position = 0, opacity = 1;
  bool operator==(const FadeStop&) const = default;
};
std::vector<FadeStop> edgeFadeStops(double extent, double startFade, double endFade);

struct TvDesignBox {
  double scale = 1, width = 0, height = 0, devicePixelRatio = 1;
  ViewPadding padding;
};
TvDesignBox tvDesignBox(double availableWidth, double availableHeight, double devicePixelRatio,
                        const ViewPadding& padding);

struct ProgressRingLook {
  bool showsAction = false;
  double scale = 1, opacity = 0;
};
ProgressRingLook progressRingLook(double progress, bool reduceMotion);

// The safe-mode icon of the mobile mode dock. Its image bounces over 800 ms (v from 0 to 1,
// linear) when first shown and whenever (on, selected) changes: selected, it dips to 0.8 over
// the first 35 % (ease in-out) and springs back to 1 (elastic out, period 0.4); unselected it
// keeps its size. The image is tinted with the theme's primary colour when on, keeps its own
// colours when selected but not connected, and is grey when not selected.
double safeModeBounceScale(double v, bool selected);
enum class SafeModeTint { primary, none, grey };
SafeModeTint safeModeTint(bool connected, bool selected);

// The first user-perceived character of a trimmed name, given the caller's grapheme splitter
// and upper-caser; "?" for a blank name.
std::string letterTileText(const std::string& name,
                           const std::function<std::string(const std::string&)>& firstGrapheme,
                           const std::function<std::string(const std::string&)>& upper);

// Tells a short OK press from a held one: key down remembers the key and starts a 500 ms
// timer; a repeat of that key or the timer runs hold; key up of the remembered key runs
// select; key up after a hold, or of another key, runs nothing; focus loss forgets the key.
class SelectHoldKeys {
 public:
  enum class Key { select, enter, numpadEnter, space, gameA, other };
  SelectHoldKeys(home::RuntimeScheduler& sched, std::function<void()> onSelect, std::function<void()> onHold);
  ~SelectHoldKeys();
  static bool isActivation(Key k) { return k != Key::other; }
  // Returns whether the event was handled.
  bool keyDown(Key k, bool repeat);
  bool keyUp(Key k);
  void focusLost();
  bool pending() const { return down_.has_value(); }

 private:
  void hold();
  home::RuntimeScheduler& sched_;
  std::function<void()> onSelect_, onHold_;
  std::optional<Key> down_;
  home::RuntimeScheduler::TimerId timer_ = 0;
};

// ---- rows of the per-application routing sheets ----

// The subtitle of a blocked application: "home_app_blacklist_added_on" {month, day} when it was
// added in the current year of the local calendar, else "home_app_blacklist_added_on_year"
// {year, month, day}. Both instants in milliseconds since the Unix epoch.
struct TextKey {
  std::string key;
  std::vector<std::pair<std::string, std::string>> params;
  bool operator==(const TextKey&) const = default;
};
TextKey addedOnText(std::int64_t addedMs, std::int64_t nowMs);

// A question followed by its link text: split after the last question mark of any kind ("？",
// "?" or "؟"); an ASCII "?" gets one blank after it. Without a mark the whole text is link.
struct QuestionLink {
  std::string question, link;
  bool operator==(const QuestionLink&) const = default;
};
QuestionLink splitQuestionLink(const std::string& text);

// ---- toasts ----

enum class NoticeKind { success, info, warning, error };
// "success", "info", "warning" or "error"; anything else is info.
NoticeKind noticeKindFrom(const std::string& name);
// The toast's display time: the given seconds, else 3, 5, 7 or 7 by kind.
int toastSeconds(NoticeKind kind, std::optional<int> seconds = std::nullopt);

// The title-bar buttons' rectangle is the shell's WindowButtonsFrame (ui/shell/models.hpp).
// The desktop sidebar's width: 220 (230 with the outer margin) outside the standard size
// class; in it 72, or with the outer margin the buttons' width plus their insets (82 for the
// default frame).
double desktopSidebarWidth(DesktopLayout sizeClass, bool outerMargin, const WindowButtonsFrame& frame = {});
// A toast's left inset: the sidebar's width on desktop pages that show the sidebar, else 0.
double toastLeftInset(bool desktopFamily, const std::string& location, DesktopLayout sizeClass, bool sidebarHidden,
                      const WindowButtonsFrame& frame = {});

// The notice card's swipe: the offset follows the finger within −80 and 0; the card goes at
// −24, or at −8 when flicked upwards faster than 500 units a second.
double noticeSwipeOffset(double offset, double dy);
bool noticeSwipeDismisses(double offset, double velocityY);

}  // namespace tavo::ui::kit
