#pragma once
// The invitation program's records and rules: the invite-info reply and its reward preview,
// the state the invite pages show, the merge of a reply by load generation, the share text and
// reward lines, the link's display form, the invite-code formatter and referrer reader, the
// invite window, the share steps' template and the profile card's hours. No Qt, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/account/notices.hpp"
#include "ui/shell/localisation.hpp"
#include "ui/shell/models.hpp"
#include "ui/shell/stores.hpp"

namespace tavo::ui::account {

struct InviteReward {
  InviteRewardType type = InviteRewardType::traffic;
  InviteRewardTrigger trigger = InviteRewardTrigger::register_;
  std::int64_t gb = 0, amount = 0, percentBp = 0;
  bool operator==(const InviteReward&) const = default;
};

struct InviteRewardPreview {
  std::vector<InviteReward> inviter, invitee;
  bool serverEmpty = false;  // both lists arrived empty, before unreadable entries were dropped
  bool operator==(const InviteRewardPreview&) const = default;
};

struct InviteRecord {
  std::int64_t time = 0;  // seconds since the epoch
  std::string userStatus, rewardStatus, reward;
  bool operator==(const InviteRecord&) const = default;
};

struct InviteState {
  std::string inviteCode, shortUrl;
  std::int64_t inviteMemberCount = 0;
  std::string totalPoints = "0", totalTraffic = "0";
  std::vector<InviteRecord> records;
  bool recordsExpanded = false, codeCopied = false, linkCopied = false;
  std::optional<InviteRewardPreview> rewardPreview;
  bool operator==(const InviteState&) const = default;
};

struct InviteInfo {
  std::int64_t id = 0;
  std::string name;
  int httpStatus = 0;
  std::optional<std::int64_t> code;
  std::string message;
  OrderedJson data = OrderedJson::object();
  std::string inviteCode, shortUrl;
  std::int64_t inviteMemberCount = 0;
  std::string totalPoints = "0", totalTraffic = "0";
  std::vector<InviteRecord> records;
  std::optional<InviteRewardPreview> rewardPreview;
};

// A text to be localised: a key and its placeholder values.
struct InviteRewardCopy {
  std::string key;
  TextParams params;
  bool operator==(const InviteRewardCopy&) const = default;
};

// The reply map (envelope with the data fields laid over it). Throws std::runtime_error when
// the envelope or one of the five typed counters has the wrong type.
InviteInfo parseInviteInfo(const OrderedJson& map);
OrderedJson inviteInfoToMap(const InviteInfo& info);
std::optional<InviteRewardPreview> parseRewardPreview(const OrderedJson& value);
OrderedJson rewardPreviewToMap(const InviteRewardPreview& p);
std::optional<InviteReward> parseInviteReward(const OrderedJson& value);
OrderedJson inviteRewardToMap(const InviteReward& r);
// A list read whole or not at all: one element that is not a map gives no records.
std::vector<InviteRecord> parseInviteRecords(const OrderedJson& value);

// The base state of a load: the current one, its empty code and link filled from the auth
// state when both are empty.
InviteState seedInviteState(const std::optional<InviteState>& current, const AuthState& auth);
// (applied generation, state): the reply is merged only when it carries code 0 and its load
// is newer than the last merged one; a reply without a preview keeps the previous preview.
std::pair<std::int64_t, InviteState> mergeInviteInfo(const InviteState& state, const std::optional<InviteInfo>& info,
                                                     std::int64_t requestGeneration, std::int64_t appliedGeneration);

InviteRewardCopy shareMessageFor(const std::optional<InviteRewardPreview>& preview);
std::vector<InviteRewardCopy> rewardLines(const InviteRewardPreview& preview);
std::string formatBasisPoints(std::int64_t bp);
InviteRewardState rewardAvailability(const std::optional<InviteRewardPreview>& preview);
// The copy's params with the extra ones laid over them (the extra win), translated.
std::string renderCopy(const InviteRewardCopy& copy, const Translator& translate, const TextParams& extra = {});

// scheme://[user@]HOST[:port]/path[?query][#fragment] with the host in upper case; a text
// without a scheme and a host is returned unchanged.
std::string linkDisplayForm(const std::string& text);

// The invite-code field's formatter: a pasted share link gives the six-character last segment
// of its path, six letters and digits stay, anything else keeps its letters and digits, at
// most six. Letter case is kept.
std::string inviteCodeFormatter(const std::string& text);
// The value of "invite_code" in a referrer text (an address's query, or a bare key=value
// list), none when absent or empty.
std::optional<std::string> inviteCodeFromReferrer(const std::string& text);

// Open when the account is invited; closed without a deadline, once the sheet saw it pass, or
// when it is not later than now.
bool isInviteWindowClosed(bool invited, std::int64_t inviteDeadlineSeconds, bool deadlinePassed, std::int64_t nowMs);

// The invite-code sheet's status line: which text shows under the field (empty key: none).
struct InviteCodeStatus {
  std::string key;       // "invite_code_window_closed", "invite_code_length_hint" or ""
  std::string text;      // the inline error when set
  bool error = false;
};
InviteCodeStatus inviteCodeStatus(bool windowClosed, const std::optional<std::string>& errorText,
                                  const std::string& fieldText);
bool inviteCodeConfirmEnabled(bool windowClosed, const std::string& fieldText);

// The share steps' second template split around "{code}" and "{icon}".
struct TemplateSpan {
  enum Kind { text, code, icon } kind = text;
  std::string value;
  bool operator==(const TemplateSpan&) const = default;
};
std::vector<TemplateSpan> expandStepTemplate(const std::string& tmpl, const std::string& inviteCode);
// The paragraphs under the steps: "share_exchange" (points among the rewards),
// "share_no_reward", or none.
std::vector<std::string> shareParagraphs(const std::optional<InviteRewardPreview>& preview);
// "friend" for one friend, else "friends" (0 friends, 2 friends).
std::string friendUnitKey(std::int64_t count);
// The earned statistic: "$" and the service's total, an amount with cents shown with two
// decimals ("12.5" is "$12.50"), a whole amount without ("$12"); a text that is no amount as
// the service gave it.
std::string earnedValueText(const std::string& totalPoints);
// "yy/MM/dd" of local time.
std::string recordDate(std::int64_t seconds);

// The offer's remaining time as the invite cards show it: under one whole day
// "home_invite_ending", else "home_invite_days" with the whole days (rounded down).
struct InviteRemaining {
  std::string key;
  std::int64_t days = 0;
  bool operator==(const InviteRemaining&) const = default;
};
InviteRemaining inviteRemaining(std::int64_t remainingMs);

// The home invite card: hidden once dismissed or at the deadline; "home_invite_ending" under
// one day, else "home_invite_days" with the whole days left; it fades and rises as the home's
// header collapses (from 0.4 on) and ignores taps from there.
struct HomeInviteCardView {
  bool hidden = true;
  std::string key;
  std::int64_t days = 0;
  double opacity = 1, shiftY = 0;
  bool interactive = true;
};
HomeInviteCardView homeInviteCardView(std::int64_t deadlineMs, std::int64_t nowMs, bool dismissed,
                                      double collapseProgress, bool reducedMotion);
// The dismissal list with the user added (once) or removed.
std::vector<std::int64_t> withUser(std::vector<std::int64_t> ids, std::int64_t userId, bool present);

// Hours left before the invite deadline, rounded up; none when there is no deadline left.
std::optional<std::int64_t> profileInviteHours(std::int64_t deadlineSeconds, std::int64_t nowMs);

}  // namespace tavo::ui::account
