/*
 * Works out how visible the guide's marks are and records, in state and storage, that the guide is
 * done.
 */
#include "ui/home/page/slide_up_guide.hpp"

#include <algorithm>

#include "ui/shell/stores.hpp"

namespace tavo::ui::home {

SlideUpGuideLook slideUpGuideLook(bool guideSeen, double progress) {
  SlideUpGuideLook look;
  look.guide = !guideSeen && progress != 1.0;
  // At progress 0 this is 1 - 0.2 = 0.8; from 0.8 on the clamp holds it at 0.
  look.opacity = look.guide ? 1.0 - std::clamp(progress + 0.2, 0.0, 1.0) : 0.0;
  return look;
}

bool markSlideUpGuideSeen(UiPrefsStore& prefs, KeyValueStore& kv) {
  if (prefs.state().haveShowHomeSlideUpGuide) return true;
  UiPrefsState next = prefs.state();
  next.haveShowHomeSlideUpGuide = true;
  prefs.replace(std::move(next));
  return kv.write("com.tavo.cc/haveShowHomeSlideUpGuide", PrefValue(true));
}

}  // namespace tavo::ui::home
