#pragma once
// The slide-up guide on the phone home's sheet handle: until the user first opens the sheet, the
// handle is two stacked marks that bob upwards; they fade out as the sheet opens (gone at 80 %)
// and are not drawn on a fully open sheet. Once the sheet was used, the guide is gone for good.
namespace tavo::ui {
class UiPrefsStore;
class KeyValueStore;
}  // namespace tavo::ui

namespace tavo::ui::home {

struct SlideUpGuideLook {
  bool guide = false;    // the two bobbing marks, else the one handle mark
  double opacity = 1;    // of the guide's marks
  bool operator==(const SlideUpGuideLook&) const = default;
};

// progress: the sheet's opening, 1 when fully open.
SlideUpGuideLook slideUpGuideLook(bool guideSeen, double progress);

// The sheet was used: the state's flag first, then "com.tavo.cc/haveShowHomeSlideUpGuide" as
// true. Nothing when it is set already; false when the write failed (the state holds it).
bool markSlideUpGuideSeen(UiPrefsStore& prefs, KeyValueStore& kv);

}  // namespace tavo::ui::home
