#pragma once
// The app dialog: a title, an optional icon, picture and message, the confirm button and cancel. Its
// confirm action runs while the dialog stays open: the confirm button shows its busy state and
// the dialog cannot be dismissed until the action has ended. The action closes the dialog through
// the dialog's own context when it is done; a dialog it leaves open (a refused action) lets the
// user confirm again or cancel.
#include <functional>
#include <string>

namespace tavo::ui {

struct AppDialogRequest {
  std::string title, message, confirmLabel;  // translated texts
  std::string icon;                          // a glyph under the title, "" for none
  std::string image;                         // a picture ("qrc:/..." address) under the icon, "" for none
  std::string cancelLabel;                   // translated; "" for the text of "cancel"
  bool destructive = false;
  bool showCancel = true;
};

// The dialog's own context, handed to its confirm action.
struct AppDialogContext {
  std::function<bool()> mounted;  // the dialog still shows
  std::function<void()> close;    // closes it (once; later calls do nothing)
};

// The confirm action; it calls ended() once it has finished, which clears the busy state of a
// dialog still shown.
using AppDialogConfirm = std::function<void(const AppDialogContext& dialog, std::function<void()> ended)>;

class AppDialogs {
 public:
  virtual ~AppDialogs() = default;
  // closed(byAction) runs once when the dialog has gone: true when its confirm action closed it,
  // false when it was cancelled or dismissed, or when no root view could show it.
  virtual void showAppDialog(AppDialogRequest request, AppDialogConfirm onConfirm,
                             std::function<void(bool byAction)> closed) = 0;
};

}  // namespace tavo::ui
