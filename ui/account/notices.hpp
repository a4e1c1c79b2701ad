#pragma once
// What a notice on the UI event bus becomes: its text (the message, else the code's text with
// its parameters, plus a second line), its kind and time from the notice table, and where it
// shows (a toast while the window is visible, else a desktop notification titled "tip").
#include <optional>
#include <string>

#include "ui/kit/controls.hpp"
#include "ui/shell/hooks.hpp"
#include "ui/shell/localisation.hpp"
#include "ui/shell/shell_stores.hpp"

namespace tavo::ui::account {

// "notice_" + code for a code of the table; any other code is a text key itself.
std::string noticeKeyFor(const std::string& code);
// The table's kind, or none for a code outside it.
std::optional<kit::NoticeKind> noticeTableKind(const std::string& code);

using Translator = std::function<std::string(const std::string& key, const TextParams& params)>;

// Parameters whose name ends in "Key" name a code or text key: "regionKey" = "global_error"
// becomes "region" = the text of the notice_global_error key unless "region" already holds a text;
// the "...Key" entry goes either way.
TextParams translateNoticeParams(const TextParams& params, const Translator& translate);

struct NoticeDisplay {
  std::string text;
  kit::NoticeKind kind = kit::NoticeKind::info;
  int seconds = 5;
  bool nativeAlert = false;
  std::string title;  // the native alert's title
};
NoticeDisplay presentNotice(const UiNotice& notice, const Translator& translate, bool appVisible);
// The code's text, ": ", the detail, a line break and the second code's text: an error toast for
// the error kind's time.
NoticeDisplay presentErrorDetail(const UiErrorDetailNotice& notice, const Translator& translate);

// The notice presenter's handling of each event of the UI event bus.
struct NoticePresenterDeps {
  Hook<std::string(const std::string& key, const TextParams& params)> translate;
  Hook<bool()> appVisible;
  Hook<void(const NoticeDisplay&)> show;  // a toast, or the native alert it asks for
  Hook<void()> showLoadingOverlay;
  Hook<void()> hideLoadingOverlay;                      // nothing happens when none is shown
  Hook<void()> dismissPrompt;                           // closes the system prompt open, if any
  Hook<std::optional<UiRouteLocation>()> currentRoute;  // none: no router mounted
};
void presentUiEvent(const UiEvent& event, const NoticePresenterDeps& deps);

}  // namespace tavo::ui::account
