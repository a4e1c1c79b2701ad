#pragma once
// The invitation screens inside App: the object "invite" that the share page, the in-app share
// sheet, the invite-code sheet, the profile page and the TV invite section read and act
// through, and the image provider "inviteqr" that draws the share link's QR code.
#include <QObject>
#include <QString>
#include <QRectF>
#include <QVariantList>
#include <QVariantMap>
#include <memory>

#include "ui/account/invite_controller.hpp"
#include "ui/shell/app_dialog.hpp"
#include "ui/account/profile.hpp"
#include "ui/kit/qt/kit_bindings.hpp"
#include "ui/kit/screen_hooks.hpp"

class QQmlEngine;

namespace tavo::ui {
class AppShell;
namespace account {
class AccountBridge;

class InviteBridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString inviteCode READ inviteCode NOTIFY changed)
  Q_PROPERTY(QString link READ link NOTIFY changed)
  Q_PROPERTY(int memberCount READ memberCount NOTIFY changed)
  Q_PROPERTY(QString totalPoints READ totalPoints NOTIFY changed)
  Q_PROPERTY(QString earnedValue READ earnedValue NOTIFY changed)
  Q_PROPERTY(QString memberUnitKey READ memberUnitKey NOTIFY changed)
  Q_PROPERTY(QString totalTraffic READ totalTraffic NOTIFY changed)
  Q_PROPERTY(QVariantList records READ records NOTIFY changed)
  Q_PROPERTY(bool recordsExpanded READ recordsExpanded NOTIFY changed)
  Q_PROPERTY(bool codeCopied READ codeCopied NOTIFY changed)
  Q_PROPERTY(bool linkCopied READ linkCopied NOTIFY changed)
  Q_PROPERTY(QString rewardState READ rewardState NOTIFY changed)
  Q_PROPERTY(QString stepsRichText READ stepsRichText NOTIFY changed)
  // The picture of the copy mark the steps keep a place for.
  Q_PROPERTY(QString stepsMarkSource READ stepsMarkSource NOTIFY changed)
  Q_PROPERTY(QStringList rewardLines READ rewardLines NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(bool loadFailed READ loadFailed NOTIFY changed)
  Q_PROPERTY(QString qrSource READ qrSource NOTIFY changed)
  // The in-app share sheet.
  Q_PROPERTY(bool shareSheetOpen READ shareSheetOpen NOTIFY shareChanged)
  Q_PROPERTY(QString shareText READ shareText NOTIFY shareChanged)
  // The invite-code sheet.
  Q_PROPERTY(bool codeSheetOpen READ codeSheetOpen NOTIFY sheetChanged)
  Q_PROPERTY(QString codeText READ codeText NOTIFY sheetChanged)
  Q_PROPERTY(QString codeStatus READ codeStatus NOTIFY sheetChanged)
  Q_PROPERTY(bool codeStatusError READ codeStatusError NOTIFY sheetChanged)
  Q_PROPERTY(bool codeConfirmEnabled READ codeConfirmEnabled NOTIFY sheetChanged)
  Q_PROPERTY(bool codeWindowClosed READ codeWindowClosed NOTIFY sheetChanged)
  // The profile card: the hours left (rounded up), or 0 when no deadline lies ahead.
  Q_PROPERTY(int profileHours READ profileHours NOTIFY changed)

 public:
  InviteBridge(AppShell& shell, AccountBridge& account, QObject* parent = nullptr);
  ~InviteBridge() override;

  bool signedIn() const;
  QString inviteCode() const { return QString::fromStdString(ctl_->state().inviteCode); }
  QString link() const { return QString::fromStdString(linkDisplayForm(ctl_->state().shortUrl)); }
  int memberCount() const { return static_cast<int>(ctl_->state().inviteMemberCount); }
  QString totalPoints() const { return QString::fromStdString(ctl_->state().totalPoints); }
  QString earnedValue() const { return QString::fromStdString(account::earnedValueText(ctl_->state().totalPoints)); }
  QString memberUnitKey() const { return QString::fromStdString(account::friendUnitKey(ctl_->state().inviteMemberCount)); }
  QString totalTraffic() const { return QString::fromStdString(ctl_->state().totalTraffic); }
  QVariantList records() const;
  bool recordsExpanded() const { return ctl_->state().recordsExpanded; }
  bool codeCopied() const { return ctl_->state().codeCopied; }
  bool linkCopied() const { return ctl_->state().linkCopied; }
  QString rewardState() const;
  QString stepsRichText() const;
  QString stepsMarkSource() const;
  QStringList rewardLines() const;
  bool loaded() const { return ctl_->loaded(); }
  bool loadFailed() const { return ctl_->loadFailed(); }
  QString qrSource() const;
  bool shareSheetOpen() const { return shareOpen_; }
  QString shareText() const { return shareText_; }
  bool codeSheetOpen() const { return sheet_ != nullptr; }
  QString codeText() const { return sheet_ ? QString::fromStdString(sheet_->text()) : QString(); }
  QString codeStatus() const;
  bool codeStatusError() const { return sheet_ && sheet_->status().error; }
  bool codeConfirmEnabled() const { return sheet_ && sheet_->confirmEnabled(); }
  bool codeWindowClosed() const { return sheet_ && sheet_->windowClosed(); }
  int profileHours() const;

  // The share page: shown (its analytics event and the first load after the frame; from then
  // on another account reloads), App back in the foreground while shown (reload), the share
  // button with its rectangle.
  Q_INVOKABLE void pageShown();
  // The page is gone: account changes no longer reload.
  Q_INVOKABLE void pageHidden();
  Q_INVOKABLE void load();
  Q_INVOKABLE void share(double x, double y, double width, double height);
  Q_INVOKABLE void copyLink();
  Q_INVOKABLE void copyCode();
  Q_INVOKABLE void toggleRecords();
  Q_INVOKABLE void closeShareSheet();
  // The share pop-up: shown (its analytics event after the first frame and a load), its button
  // with the button's rectangle, and its closing without a share (its exit event).
  Q_INVOKABLE void popupShown();
  Q_INVOKABLE void popupShare(double x, double y, double width, double height);
  Q_INVOKABLE void popupDismissed();
  Q_INVOKABLE void setPendingShare() { ctl_->setPendingShare(true); }
  Q_INVOKABLE bool takePendingShare() { return ctl_->readPendingShare(); }
  // The invite-code sheet.
  Q_INVOKABLE void openCodeSheet();
  Q_INVOKABLE void closeCodeSheet();
  // The field's edit; answers the text the field shows.
  Q_INVOKABLE QString editCode(const QString& text);
  // Six characters in an open window: the code's app dialog, which submits it.
  Q_INVOKABLE void confirmCode();

  // The TV invite section: loads, then refreshed() follows.
  Q_INVOKABLE void refresh();
  // The TV settings page's remote focus over control rectangles (scene coordinates): the index
  // of the control that entering a pane focuses, and of the one a move ("up", "right", "down",
  // "left") focuses from `current`; -1 for none.
  Q_INVOKABLE int focusEnter(const QVariantList& rects, bool rightToLeft) const;
  Q_INVOKABLE int focusMove(const QRectF& current, const QVariantList& rects, const QString& direction,
                            bool rightToLeft) const;
  // The latency label of a speed-test result: {kind: "nothing"|"spinner"|"text", text, colour}.
  Q_INVOKABLE QVariantMap latencyLabel(const QString& status, const QVariant& latencyMs, bool focused) const;
  // The TV apps-and-services pane: per-application routing offered, and the discovery flag.
  Q_PROPERTY(bool appsAvailable READ appsAvailable NOTIFY tvPaneChanged)
  Q_PROPERTY(bool appDiscovery READ appDiscovery NOTIFY tvPaneChanged)
  bool appsAvailable() const;
  bool appDiscovery() const;

  // The home invite card: shown while the account's invite window is open and the user has not
  // dismissed it. homeCardView(collapse, reducedMotion) gives {hidden, text, opacity, shiftY,
  // interactive}; the day count follows the clock (re-checked at least every minute).
  Q_PROPERTY(bool homeCardPending READ homeCardPending NOTIFY homeCardChanged)
  Q_PROPERTY(bool homeCardBusy READ homeCardBusy NOTIFY homeCardChanged)
  bool homeCardPending() const;
  bool homeCardBusy() const { return homeCardBusy_; }
  Q_INVOKABLE QVariantMap homeCardView(double collapseProgress, bool reducedMotion) const;
  // The invite cards' remaining-time text for a remaining time in seconds.
  Q_INVOKABLE QString remainingText(double seconds) const;
  Q_INVOKABLE void submitFromHomeCard();
  Q_INVOKABLE void dismissHomeCard();
  Q_INVOKABLE void undoDismissHomeCard();

  // The desktop settings list for a language tag: rows {group, key, icon, route, dot, value}.
  Q_INVOKABLE QVariantList settingsRows(const QString& localeTag) const;
  // A row's tap: the external address to open (help site, Telegram group, "https:..."), the
  // route to navigate to, or "" when it went to "/login".
  Q_INVOKABLE QString settingsRowTapped(const QString& route);

  InviteController& controller() { return *ctl_; }
  InviteCodeService& codeService() { return *codes_; }

 signals:
  void changed();
  void shareChanged();
  void sheetChanged();
  void refreshed();
  void tvPaneChanged();
  void homeCardChanged();
  // The floating bar with "home_invite_dismissed" and its undo action.
  void homeCardDismissed();
  // A code entered from the home's invite card was taken: the home offers the share pop-up.
  void homeCardCodeAccepted();

 private:
  AppShell& shell_;
  AccountBridge& account_;
  kit::QtRuntimeScheduler sched_{this};
  std::unique_ptr<InviteController> ctl_;
  std::unique_ptr<InviteCodeService> codes_;
  std::unique_ptr<InviteCodeSheet> sheet_;
  home::OneShotTimer cardOneShot_{sched_};
  std::unique_ptr<kit::InviteCardTimer> cardTimer_;
  bool homeCardBusy_ = false;
  std::int64_t deadlineMs() const;
  bool homeCardDismissedByUser() const;
  bool shareOpen_ = false;
  QString shareText_;
  std::vector<Subscription> subs_;
  AppDialogs* dialogs_ = nullptr;  // the root's, from registration on
  friend void register_invite_bridge(InviteBridge&, QQmlEngine&, AppDialogs&);
};

// Hands "invite" and the "inviteqr" image provider to QML; the code sheet's dialogs show
// through dialogs. The bridge outlives the engine.
void register_invite_bridge(InviteBridge& bridge, QQmlEngine& engine, AppDialogs& dialogs);

}  // namespace account
}  // namespace tavo::ui
