// The invitation program: the invite-info reply and its rewards, the merge by load generation,
// the share text, the link's display form, the code formatter and referrer reader, the copy
// marks and the share sequence on virtual time, the code sheet's window, deadline timer and
// reactions to the service's codes, and the profile card's hours.
#include <gtest/gtest.h>

#include <algorithm>

#include "ui/account/invite.hpp"
#include "ui/account/invite_controller.hpp"
#include "ui/account/profile.hpp"
#include "ui/account/tests/account_test_support.hpp"
#include "ui/shell/tests/app_dialogs_fake.hpp"
#include "ui/shell/tests/test_support.hpp"

namespace tavo::ui::account {
namespace {

// Goes through the same response-to-map step as a real reply object, so the parsers see its
// envelope fields beside the data.
OrderedJson envelopeMap(std::int64_t code, OrderedJson data) {
  return apiResponseToMap(testing::reply(code, std::move(data)));
}

// The type and trigger are written last and replace any such keys in `extra`.
OrderedJson reward(const char* type, const char* trigger, OrderedJson extra = OrderedJson::object()) {
  OrderedJson r = extra;
  r["type"] = type;
  r["trigger"] = trigger;
  return r;
}

// A translator that shows the key and its params: "key{a=1,b=2}".
std::string showKey(const std::string& key, const TextParams& p) {
  // Params are joined in the order given, so the tests can compare the whole text and catch a
  // changed order too.
  std::string out = key;
  if (p.empty()) return out;
  out += "{";
  for (std::size_t i = 0; i < p.size(); ++i) out += (i ? "," : "") + p[i].first + "=" + p[i].second;
  return out + "}";
}

// An entry the parser cannot use gives nullopt instead of an error, so one unknown reward does not
// spoil the reply.
TEST(InviteRecords, RewardEntriesAreReadByTypeAndTrigger) {
  struct Case {
    OrderedJson in;
    std::optional<InviteReward> want;
  } cases[] = {
      {reward("traffic", "register", {{"gb", 5}}), InviteReward{InviteRewardType::traffic, InviteRewardTrigger::register_, 5, 0, 0}},
      {reward("traffic", "register", {{"gb", "5"}}), InviteReward{InviteRewardType::traffic, InviteRewardTrigger::register_, 5, 0, 0}},
      {reward("traffic", "register", {{"gb", 2.9}}), InviteReward{InviteRewardType::traffic, InviteRewardTrigger::register_, 2, 0, 0}},
      {reward("traffic", "register"), std::nullopt},
      {reward("unlimited_traffic", "subscribe"), InviteReward{InviteRewardType::unlimitedTraffic, InviteRewardTrigger::subscribe, 0, 0, 0}},
      {reward("point", "subscribe", {{"amount", "12.7"}}), InviteReward{InviteRewardType::point, InviteRewardTrigger::subscribe, 0, 12, 0}},
      {reward("point", "subscribe", {{"amount", OrderedJson::array()}}), std::nullopt},
      {reward("point_percent", "subscribe", {{"percent_bp", 1250}}), InviteReward{InviteRewardType::pointPercent, InviteRewardTrigger::subscribe, 0, 0, 1250}},
      {reward("point_percent", "register", {{"percent_bp", 1250}}), std::nullopt},
      {reward("cash", "register"), std::nullopt},
      {reward("traffic", "login", {{"gb", 1}}), std::nullopt},
      {OrderedJson("traffic"), std::nullopt},
  };
  // Amounts are read from numbers or texts and cut to whole ones: 2.9 gives 2 and "12.7" gives 12.
  // A type without its amount, an unknown type or trigger, and a percentage on registration are
  // all refused.
  for (const auto& c : cases) EXPECT_EQ(parseInviteReward(c.in), c.want) << c.in.dump();
}

TEST(InviteRecords, PreviewKeepsServerEmptyApartFromUnreadable) {
  // The service did list a reward here, only of an unknown type. The list ends up empty but
  // serverEmpty stays false, so the state is unknown and the user isn't told that there is no
  // reward.
  auto unread = parseRewardPreview({{"inviter", {reward("cash", "register")}}, {"invitee", OrderedJson::array()}});
  ASSERT_TRUE(unread);
  EXPECT_TRUE(unread->inviter.empty());
  EXPECT_FALSE(unread->serverEmpty);
  EXPECT_EQ(rewardAvailability(unread), InviteRewardState::unknown);

  // Both lists are empty as sent, which is a definite "no reward", and the share texts switch to
  // their plain forms.
  auto empty = parseRewardPreview({{"inviter", OrderedJson::array()}, {"invitee", OrderedJson::array()}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->serverEmpty);
  EXPECT_EQ(rewardAvailability(empty), InviteRewardState::none);
  EXPECT_TRUE(rewardLines(*empty).empty());
  EXPECT_EQ(shareMessageFor(empty).key, "share_message_plain");
  EXPECT_EQ(shareParagraphs(empty), std::vector<std::string>{"share_no_reward"});

  // Both sides must be present; a preview with one missing counts as no preview at all.
  EXPECT_FALSE(parseRewardPreview({{"inviter", OrderedJson::array()}}));
  EXPECT_FALSE(parseRewardPreview(OrderedJson::array()));
}

TEST(InviteRecords, RewardLinesGoByTriggerThenSide) {
  // Each side lists its subscribe reward first, so the expected order below can't come from simply
  // copying the input.
  auto p = parseRewardPreview({{"inviter", {reward("point_percent", "subscribe", {{"percent_bp", 1250}}),
                                            reward("traffic", "register", {{"gb", 3}})}},
                               {"invitee", {reward("point", "subscribe", {{"amount", 100}}),
                                            reward("unlimited_traffic", "register")}}});
  ASSERT_TRUE(p);
  // Register rewards come before subscribe ones, and within each trigger the inviter comes before
  // the invitee. The 1250 basis points are shown as 12.5 percent.
  const std::vector<InviteRewardCopy> want = {
      {"invite_reward_inviter_register_traffic", {{"gb", "3"}}},
      {"invite_reward_invitee_register_unlimited", {}},
      {"invite_reward_inviter_subscribe_percent", {{"percent", "12.5"}}},
      {"invite_reward_invitee_subscribe_point", {{"amount", "100"}}},
  };
  EXPECT_EQ(rewardLines(*p), want);
  EXPECT_EQ(rewardAvailability(p), InviteRewardState::available);
  EXPECT_EQ(shareParagraphs(p), std::vector<std::string>{"share_exchange"});
}

TEST(InviteRecords, BasisPointsAsPercent) {
  // One hundred basis points make one percent: 1205 is 12 and 05, giving "12.05". Trailing zeros
  // go, so 1250 gives "12.5" and 1000 gives "10", while 5 keeps its inner zero as "0.05".
  const std::pair<std::int64_t, const char*> cases[] = {
      {1250, "12.5"}, {1205, "12.05"}, {1000, "10"}, {5, "0.05"}, {0, "0"}, {99, "0.99"}, {-50, "-1.5"}};
  for (auto [bp, want] : cases) EXPECT_EQ(formatBasisPoints(bp), want) << bp;
}

TEST(InviteRecords, ShareTextPicksTheInviteesRegisterReward) {
  // The invitee has two register rewards, and the traffic amount wins although unlimited is listed
  // first. The inviter's 9 GB must not appear, because the text is addressed to the friend who
  // receives it.
  auto p = parseRewardPreview({{"inviter", {reward("traffic", "register", {{"gb", 9}})}},
                               {"invitee", {reward("unlimited_traffic", "register"), reward("traffic", "register", {{"gb", 7}})}}});
  EXPECT_EQ(shareMessageFor(p), (InviteRewardCopy{"share_message_traffic", {{"gb", "7"}}}));
  auto unlimited = parseRewardPreview({{"inviter", OrderedJson::array()}, {"invitee", {reward("unlimited_traffic", "register")}}});
  EXPECT_EQ(shareMessageFor(unlimited).key, "share_message_unlimited");
  EXPECT_EQ(shareMessageFor(std::nullopt).key, "share_message_plain");
  // Rendered with the link and the code; the caller's values win.
  EXPECT_EQ(renderCopy(shareMessageFor(p), showKey, {{"link", "https://T.CO/x"}, {"code", "AB12CD"}}),
            "share_message_traffic{gb=7,link=https://T.CO/x,code=AB12CD}");
}

// Some fields are lenient and others strict, and the test fixes which is which.
TEST(InviteRecords, InfoParseTakesDefaultsAndRejectsWrongTypes) {
  auto info = parseInviteInfo(envelopeMap(0, {{"invite_code", "Ab12Cd"},
                                              {"short_url", "https://t.co/i/Ab12Cd"},
                                              {"invite_member_count", 3.7},
                                              {"record", {{{"time", "1700000000"}, {"user_status", " joined "}, {"reward", 5}}}}}));
  EXPECT_EQ(info.inviteCode, "Ab12Cd");
  // A fractional count is cut, 3.7 to 3. Totals that are absent become the text "0", since they
  // are shown as text and not calculated with here.
  EXPECT_EQ(info.inviteMemberCount, 3);
  EXPECT_EQ(info.totalPoints, "0");
  EXPECT_EQ(info.totalTraffic, "0");
  ASSERT_EQ(info.records.size(), 1u);
  // Inside a record the time is accepted as text, the status is trimmed, a missing field becomes
  // empty and the number 5 becomes "5".
  EXPECT_EQ(info.records[0], (InviteRecord{1700000000, "joined", "", "5"}));
  EXPECT_FALSE(info.rewardPreview);
  // The list is read from "record" but written out as "invite_records".
  EXPECT_EQ(inviteInfoToMap(info)["invite_records"].size(), 1u);

  // One element that is not a map empties the list.
  auto broken = parseInviteInfo(envelopeMap(0, {{"record", {{{"time", 1}}, "x"}}}));
  EXPECT_TRUE(broken.records.empty());

  // The totals must be texts and the member count a number. The other way round throws, which the
  // controller reports as a failed load.
  EXPECT_THROW(parseInviteInfo(envelopeMap(0, {{"total_points", 12}})), std::runtime_error);
  EXPECT_THROW(parseInviteInfo(envelopeMap(0, {{"invite_member_count", "3"}})), std::runtime_error);
  EXPECT_THROW(parseInviteInfo(OrderedJson::array()), std::runtime_error);
}

// mergeInviteInfo gets the state, the reply, that reply's generation and the last one applied, and
// returns the generation now applied with the resulting state.
TEST(InviteRecords, MergeGoesByGenerationAndKeepsThePreview) {
  InviteState s;
  auto withPreview = parseInviteInfo(envelopeMap(
      0, {{"invite_code", "AAAAAA"}, {"reward_preview", {{"inviter", OrderedJson::array()}, {"invitee", OrderedJson::array()}}}}));
  auto [g1, s1] = mergeInviteInfo(s, withPreview, 1, 0);
  EXPECT_EQ(g1, 1);
  EXPECT_EQ(s1.inviteCode, "AAAAAA");
  ASSERT_TRUE(s1.rewardPreview);
  auto without = parseInviteInfo(envelopeMap(0, {{"invite_code", "BBBBBB"}}));
  auto [g2, s2] = mergeInviteInfo(s1, without, 2, g1);
  EXPECT_EQ(s2.inviteCode, "BBBBBB");
  // The second reply has no preview, so the earlier one is carried over instead of being wiped.
  EXPECT_EQ(s2.rewardPreview, s1.rewardPreview);
  // An older reply after a newer one, a business error and no reply change nothing.
  auto [g3, s3] = mergeInviteInfo(s2, withPreview, 1, g2);
  EXPECT_EQ(g3, 2);
  EXPECT_EQ(s3, s2);
  auto refused = parseInviteInfo(envelopeMap(20001, {{"invite_code", "CCCCCC"}}));
  // Generation 3 is newer than 2, yet the error code keeps both the state and, as the next line
  // shows for a missing reply, the applied generation where they were.
  EXPECT_EQ(mergeInviteInfo(s2, refused, 3, 2).second, s2);
  EXPECT_EQ(mergeInviteInfo(s2, std::nullopt, 3, 2).first, 2);
}

TEST(InviteRecords, SeedTakesTheCachedCodeOnlyForAnEmptyState) {
  AuthState a;
  a.inviteCode = "CACHED";
  a.inviteShortUrl = "https://t.co/CACHED";
  EXPECT_EQ(seedInviteState(std::nullopt, a).inviteCode, "CACHED");
  InviteState has;
  // A link alone is enough to count as a state of its own. The cached code is then not mixed in,
  // which would pair a code with a link that doesn't belong to it.
  has.shortUrl = "https://t.co/own";
  EXPECT_EQ(seedInviteState(has, a).inviteCode, "");
}

// Only the host is changed: the path, query and fragment hold the code, whose letter case matters,
// and user info and port stay as they are. Text without a scheme comes back untouched.
TEST(InviteRecords, LinkDisplayFormUpperCasesTheHostOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://tavo.cc:8443/i/Ab12Cd?x=Yz#Frag", "https://TAVO.CC:8443/i/Ab12Cd?x=Yz#Frag"},
      {"https://tavo.cc/i/Ab12Cd", "https://TAVO.CC/i/Ab12Cd"},
      {"http://me:pw@t.io", "http://me:pw@T.IO"},
      {"http://[::1]:80/a", "http://[::1]:80/a"},
      {"not a link", "not a link"},
      {"", ""},
      {"tavo.cc/i/x", "tavo.cc/i/x"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(linkDisplayForm(in), want) << in;
}

// Takes whatever lands in the field, whether a pasted link, a code or half-typed text, and gives
// at most six ASCII letters and digits with their case kept.
TEST(InviteCode, FormatterTakesLinksCodesAndTyping) {
  const std::pair<std::string, const char*> cases[] = {
      {"https://tavo.cc/invite/Ab12Cd?src=x", "Ab12Cd"},
      {"tavo.cc/invite/Ab12Cd", "Ab12Cd"},
      {"HTTPS://TAVO.CC/i/xY9zQ1", "xY9zQ1"},
      {"https://tavo.cc/i/Ab12Cd/extra", "Ab12Cd"},
      {"  Ab12Cd  ", "Ab12Cd"},
      {"ab-12 cd", "ab12cd"},
      {"ab-12 cd-e", "ab12cd"},
      {"abc", "abc"},
      {"é1中2", "12"},
      {std::string(100000, '/') + "abcdefgh", "abcdef"},
  };
  // From a link the segment after "invite" or "i" is taken and what follows it ignored. Otherwise
  // other characters are removed before the cut to six: "ab-12 cd-e" becomes "ab12cde" and then
  // "ab12cd". The message shows only the first 40 characters because one input is 100,000 long.
  for (const auto& [in, want] : cases) EXPECT_EQ(inviteCodeFormatter(in), want) << in.substr(0, 40);
}

TEST(InviteCode, ReferrerCodeFromQueryOrBarePairs) {
  // The first invite_code in the referrer wins over a repeated one.
  EXPECT_EQ(inviteCodeFromReferrer("utm_source=x&invite_code=Ab12Cd&invite_code=zz"), "Ab12Cd");
  EXPECT_EQ(inviteCodeFromReferrer("https://tavo.cc/dl?invite_code=Q1w2E3"), "Q1w2E3");
  // The value is percent-decoded, and %41 is "A".
  EXPECT_EQ(inviteCodeFromReferrer("invite_code=%41b12Cd"), "Ab12Cd");
  // An empty value counts as no code, the same as a missing key.
  EXPECT_EQ(inviteCodeFromReferrer("invite_code="), std::nullopt);
  EXPECT_EQ(inviteCodeFromReferrer(""), std::nullopt);
  EXPECT_EQ(inviteCodeFromReferrer("utm_source=x"), std::nullopt);
}

TEST(InviteCode, WindowAndStatusLine) {
  const std::int64_t now = 1'700'000'000'000;
  // The deadline is in seconds while the clock is in milliseconds. The first flag keeps the window
  // open even with no deadline, and the third closes it even with 60 s left.
  EXPECT_FALSE(isInviteWindowClosed(true, 0, false, now));
  EXPECT_TRUE(isInviteWindowClosed(false, 0, false, now));
  EXPECT_FALSE(isInviteWindowClosed(false, now / 1000 + 60, false, now));
  EXPECT_TRUE(isInviteWindowClosed(false, now / 1000 + 60, true, now));
  // The deadline itself is already too late: the window is open only strictly before it.
  EXPECT_TRUE(isInviteWindowClosed(false, now / 1000, false, now));
  // The largest deadline must stay open. Turning it into milliseconds with a plain multiplication
  // by 1000 would overflow.
  EXPECT_FALSE(isInviteWindowClosed(false, INT64_MAX, false, now));

  // The status line has a fixed priority: the closed window hides an error, and an error hides the
  // length hint.
  EXPECT_EQ(inviteCodeStatus(true, std::string("bad"), "abc").key, "invite_code_window_closed");
  EXPECT_EQ(inviteCodeStatus(false, std::string("bad"), "abc").text, "bad");
  EXPECT_EQ(inviteCodeStatus(false, std::nullopt, "abcde").key, "invite_code_length_hint");
  EXPECT_EQ(inviteCodeStatus(false, std::nullopt, "abcdef").key, "");
  // An empty field gives no hint; it starts with the first character typed and ends at the sixth.
  EXPECT_EQ(inviteCodeStatus(false, std::nullopt, "").key, "");
  EXPECT_FALSE(inviteCodeConfirmEnabled(false, "abcde"));
  EXPECT_TRUE(inviteCodeConfirmEnabled(false, "abcdef"));
  EXPECT_FALSE(inviteCodeConfirmEnabled(true, "abcdef"));
}

TEST(InvitePage, StepTemplateSplitsAroundPlaceholders) {
  using S = TemplateSpan;
  // The code is followed by a space of its own, and the blank text between the two placeholders
  // yields no span, so the pieces don't add up to double spacing.
  EXPECT_EQ(expandStepTemplate("Enter {code}  {icon} now", "AB12CD"),
            (std::vector<S>{{S::text, "Enter "}, {S::code, "AB12CD "}, {S::icon, ""}, {S::text, " now"}}));
  EXPECT_EQ(expandStepTemplate("{icon}{code}", "X"), (std::vector<S>{{S::icon, ""}, {S::code, "X "}}));
  EXPECT_EQ(expandStepTemplate("plain", "X"), (std::vector<S>{{S::text, "plain"}}));
  EXPECT_EQ(friendUnitKey(0), "friends");
  EXPECT_EQ(friendUnitKey(1), "friend");
  EXPECT_EQ(friendUnitKey(2), "friends");
  // Decimals are filled or cut to two places, not rounded: "12.5" gives 12.50 and "1.255" gives
  // 1.25. Zero decimals vanish, and text that is not a complete number is shown as it came after
  // the dollar sign.
  const std::pair<const char*, const char*> earned[] = {
      {"12.5", "$12.50"}, {"12", "$12"}, {"0", "$0"}, {"12.00", "$12"}, {"3.05", "$3.05"},
      {"1.255", "$1.25"}, {"-4.5", "$-4.50"}, {"abc", "$abc"}, {"12.", "$12."}, {"", "$"}, {".5", "$.5"}};
  for (const auto& [in, want] : earned) EXPECT_EQ(earnedValueText(in), want) << in;
}

TEST(InvitePage, RemainingTextInWholeDays) {
  const std::int64_t h = 3600 * 1000;
  // Days are cut, not rounded, so 47 hours is still one day. Less than 24 hours, zero and negative
  // times all give the "ending" text with no number.
  const std::pair<std::int64_t, InviteRemaining> table[] = {
      {23 * h + 59 * 60 * 1000, {"home_invite_ending", 0}},
      {24 * h, {"home_invite_days", 1}},
      {47 * h, {"home_invite_days", 1}},
      {522'000'000, {"home_invite_days", 6}},  // 6 days and 1 hour
      {5 * h, {"home_invite_ending", 0}},
      {0, {"home_invite_ending", 0}},
      {-48 * h, {"home_invite_ending", 0}},
  };
  for (const auto& [ms, want] : table) EXPECT_EQ(inviteRemaining(ms), want) << ms;
}

TEST(InvitePage, HomeCardDaysFadeAndDismissal) {
  const std::int64_t now = 1'700'000'000'000;
  // 30 hours are one whole day, so the card reads 1 and not 2.
  auto v = homeInviteCardView(now + 30LL * 3600 * 1000, now, false, 0, false);
  EXPECT_FALSE(v.hidden);
  EXPECT_EQ(v.key, "home_invite_days");
  EXPECT_EQ(v.days, 1);
  EXPECT_EQ(homeInviteCardView(now + 30 * 60 * 1000, now, false, 0, false).key, "home_invite_ending");
  // Reaching the deadline hides the card, and so does the dismissed flag while time is left.
  EXPECT_TRUE(homeInviteCardView(now, now, false, 0, false).hidden);
  EXPECT_TRUE(homeInviteCardView(now + 1000, now, true, 0, false).hidden);
  // The fade has not begun at 0.4, but the card already stops taking input, so it cannot be tapped
  // while it is going away.
  auto at04 = homeInviteCardView(now + 1000, now, false, 0.4, false);
  EXPECT_DOUBLE_EQ(at04.opacity, 1);
  EXPECT_FALSE(at04.interactive);
  auto at1 = homeInviteCardView(now + 1000, now, false, 1.0, false);
  EXPECT_NEAR(at1.opacity, 0, 1e-9);
  EXPECT_DOUBLE_EQ(at1.shiftY, -60);
  EXPECT_DOUBLE_EQ(homeInviteCardView(now + 1000, now, false, 1.0, true).shiftY, 0);
  // Opacity falls evenly from 1 at 0.4 to 0 at 1.0: at 0.7 half of that stretch is done, (0.7 -
  // 0.4) / 0.6 = 0.5.
  EXPECT_NEAR(homeInviteCardView(now + 1000, now, false, 0.7, false).opacity, 0.5, 1e-6);
  // The list of users acts as a set: adding a user already in it changes nothing, and removing
  // takes out all copies.
  EXPECT_EQ(withUser({1, 2}, 3, true), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(withUser({1, 3}, 3, true), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(withUser({3, 1, 3}, 3, false), (std::vector<std::int64_t>{1}));
}

// Hours go up to the next whole one, unlike the days above: 1800 s gives 1 and 3601 s gives 2. A
// deadline reached or not set gives no value, so 0 hours is not shown.
TEST(InvitePage, ProfileHoursRoundUp) {
  const std::int64_t now = 1'700'000'000'000;
  EXPECT_EQ(profileInviteHours(now / 1000 + 30 * 3600, now), 30);
  EXPECT_EQ(profileInviteHours(now / 1000 + 1800, now), 1);
  EXPECT_EQ(profileInviteHours(now / 1000 + 3601, now), 2);
  EXPECT_EQ(profileInviteHours(now / 1000, now), std::nullopt);
  EXPECT_EQ(profileInviteHours(0, now), std::nullopt);
}

// ---- the controller on virtual time ----

struct InviteFixture : ::testing::Test {
  // Base of the controller tests. The controller gets plain pointers to auth, sched and overlay,
  // so it is declared after them and destroyed first.
  std::shared_ptr<ui::testing::MemPlatform> platform = std::make_shared<ui::testing::MemPlatform>();
  KeyValueStore kv{PrefMap{}, platform, std::make_shared<MemorySecureStore>()};
  AuthStore auth{kv};
  UiPrefsStore ui{kv};
  SessionStore session{kv};
  home::VirtualScheduler sched;
  LoadingOverlay overlay;
  // The reply callbacks are kept, not answered, so a test decides when each reply arrives and in
  // which order.
  std::vector<InviteReply> infoCalls, reportCalls;
  // The journal records copies and shares in one sequence, which the two separate lists could not
  // show.
  std::vector<std::string> clipboard, shared, journal;
  std::vector<UiNotice> notices;
  bool clipboardWorks = true, shareWorks = true;
  std::unique_ptr<InviteController> ctl;

  void SetUp() override {
    // The controller loads nothing while signed out, so an account must be in place before it is
    // used.
    auth.setAuthToken("tok");
    auth.setUserId(42);
    InviteControllerDeps d{
        .auth = &auth,
        .sched = &sched,
        .overlay = &overlay,
        .fetchInfo = [this](InviteReply r) { infoCalls.push_back(std::move(r)); },
        .reportShare = [this](InviteReply r) { reportCalls.push_back(std::move(r)); },
        .copyText =
            [this](const std::string& t) {
              // A refused copy leaves no trace in the clipboard or the journal; the controller
              // learns of it only from the false returned.
              if (!clipboardWorks) return false;
              clipboard.push_back(t);
              journal.push_back("copy");
              return true;
            },
        .shareText =
            [this](const std::string& text, const std::string&, std::optional<UiRect>, std::function<void(bool)> done) {
              // Notes whether the overlay was up at the very moment the share sheet opens. That
              // can't be checked later, since `done` is called at once and the overlay is taken
              // down.
              journal.push_back(std::string("share overlay=") + (overlay.shown() ? "on" : "off"));
              shared.push_back(text);
              done(shareWorks);
            },
        .translate = showKey,
        .postNotice = [this](const UiNotice& n) { notices.push_back(n); },
        .track = [](const std::string&, const OrderedJson&) {},
        .publish = [] {},
    };
    ctl = std::make_unique<InviteController>(std::move(d));
  }
  static ApiResponse info(const std::string& code, std::int64_t members) {
    return testing::reply(0, {{"invite_code", code}, {"short_url", "https://tavo.cc/i/" + code}, {"invite_member_count", members}});
  }
};

TEST_F(InviteFixture, RepliesInReverseOrderEndWithTheNewerOne) {
  ctl->loadInviteInfo();
  ctl->loadInviteInfo();
  ASSERT_EQ(infoCalls.size(), 2u);
  // The second request is answered first and applied as generation 2. The late answer to the first
  // has generation 1 and must be ignored, or the page would fall back to older data.
  infoCalls[1](info("NEWER1", 2), "");
  infoCalls[0](info("OLDER1", 1), "");
  EXPECT_EQ(ctl->state().inviteCode, "NEWER1");
  EXPECT_EQ(ctl->state().inviteMemberCount, 2);
  EXPECT_EQ(ctl->appliedGeneration(), 2);
  EXPECT_EQ(auth.state().inviteCode, "NEWER1");
  // The accepted code is also written to the preferences, where the next start can find it.
  EXPECT_EQ(kv.read<std::string>("com.tavo.cc/inviteCode").value_or(""), "NEWER1");
  EXPECT_EQ(auth.state().inviteShortUrl, "https://tavo.cc/i/NEWER1");
}

TEST_F(InviteFixture, BusinessErrorAndEmptyFieldsWriteNothing) {
  ctl->loadInviteInfo();
  // The reply carries a code, but with an error beside it nothing may be taken from it. The load
  // still counts as done.
  infoCalls[0](testing::reply(20001, {{"invite_code", "XXXXXX"}}), "");
  EXPECT_EQ(ctl->state().inviteCode, "");
  EXPECT_TRUE(ctl->loaded());
  EXPECT_FALSE(kv.read<std::string>("com.tavo.cc/inviteCode"));
  ctl->loadInviteInfo();
  // Each field is stored by itself: the empty code is skipped and the link beside it is kept.
  infoCalls[1](testing::reply(0, {{"invite_code", ""}, {"short_url", "https://tavo.cc/i/Q"}}), "");
  EXPECT_FALSE(kv.read<std::string>("com.tavo.cc/inviteCode"));
  EXPECT_EQ(kv.read<std::string>("com.tavo.cc/inviteShortUrl").value_or(""), "https://tavo.cc/i/Q");
}

TEST_F(InviteFixture, AWronglyTypedReplyIsLoggedAndTheStateKept) {
  ctl->loadInviteInfo();
  infoCalls[0](info("FIRST1", 1), "");
  int published = 0;
  // The callback has to run after a failed parse as well, or whoever waits for the load would
  // hang.
  ctl->loadInviteInfo([&] { ++published; });
  infoCalls[1](testing::reply(0, {{"total_points", 5}}), "");
  EXPECT_EQ(published, 1);
  EXPECT_TRUE(ctl->loadFailed());
  EXPECT_EQ(ctl->state().inviteCode, "FIRST1");
}

// The load stores the code and link in the auth state: that is no account change, so a shown
// page does not load again (and again). Another account, or a new session, is.
TEST_F(InviteFixture, AShownPageReloadsWhenTheAccountChangesOnly) {
  // From here on the controller loads by itself when it sees the account change; the list of calls
  // shows each such load.
  ctl->setPageShown(true);
  ctl->loadInviteInfo();
  ASSERT_EQ(infoCalls.size(), 1u);
  infoCalls[0](info("FIRST1", 1), "");
  EXPECT_EQ(auth.state().inviteCode, "FIRST1");
  EXPECT_EQ(infoCalls.size(), 1u);
  // The device id is part of the auth state but not of the account, so it starts no load.
  auth.setDeviceId("dev-2");
  EXPECT_EQ(infoCalls.size(), 1u);
  auth.setUserId(43);
  ASSERT_EQ(infoCalls.size(), 2u);
  infoCalls[1](info("OTHER1", 0), "");
  EXPECT_EQ(ctl->state().inviteCode, "OTHER1");
  EXPECT_EQ(infoCalls.size(), 2u);
  // A different e-mail address counts as another account, just like a different user id.
  auth.setUserEmail("b@example.com");
  EXPECT_EQ(infoCalls.size(), 3u);
  // The page is gone: account changes load nothing.
  ctl->setPageShown(false);
  auth.setAuthToken("tok-2");
  auth.setUserId(44);
  EXPECT_EQ(infoCalls.size(), 3u);
  // Shown again after a sign-in that invalidated the state: one load fills the fresh state.
  ctl->setPageShown(true);
  ctl->invalidate();
  EXPECT_EQ(infoCalls.size(), 4u);
  // Signed out: the change is seen, but nothing is loaded for nobody.
  auth.setAuthToken("");
  EXPECT_EQ(infoCalls.size(), 4u);
}

TEST_F(InviteFixture, SignedOutLoadsNothing) {
  // With no token the load ends before a request is made.
  auth.setAuthToken("");
  ctl->loadInviteInfo();
  EXPECT_TRUE(infoCalls.empty());
}

TEST_F(InviteFixture, CopyMarksLast500And800Ms) {
  ctl->loadInviteInfo();
  infoCalls[0](info("Ab12Cd", 0), "");
  ctl->copyInviteLink();
  // A second copy while the mark is up does nothing, so a double tap leaves one entry in the
  // clipboard.
  ctl->copyInviteLink();
  // The link is copied in its display form, with the host in upper case.
  EXPECT_EQ(clipboard, std::vector<std::string>{"https://TAVO.CC/i/Ab12Cd"});
  EXPECT_TRUE(ctl->state().linkCopied);
  sched.advance(499);
  // The link's mark lasts 500 ms and the code's 800 ms; each is checked one millisecond before its
  // end and then exactly at it.
  EXPECT_TRUE(ctl->state().linkCopied);
  sched.advance(1);
  EXPECT_FALSE(ctl->state().linkCopied);

  ctl->copyInviteCode();
  ctl->copyInviteCode();
  EXPECT_EQ(clipboard.back(), "Ab12Cd");
  EXPECT_EQ(clipboard.size(), 2u);
  EXPECT_FALSE(overlay.shown());
  sched.advance(799);
  EXPECT_TRUE(ctl->state().codeCopied);
  sched.advance(1);
  EXPECT_FALSE(ctl->state().codeCopied);

  // When the copy fails there is a notice and no mark, so the page does not claim something was
  // copied.
  clipboardWorks = false;
  ctl->copyInviteLink();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].key, "copy_failed");
  EXPECT_FALSE(ctl->state().linkCopied);
}

TEST_F(InviteFixture, FirstShareLoadsCopiesPausesSharesAndReportsOnce) {
  bool done = false;
  // Nothing is loaded yet, so the share has to fetch the link first, and the overlay covers that
  // wait from the start.
  ctl->shareInvite(UiRect{1, 2, 3, 4}, [&] { done = true; });
  EXPECT_TRUE(overlay.shown());
  ASSERT_EQ(infoCalls.size(), 1u);
  infoCalls[0](testing::reply(0, {{"invite_code", "Ab12Cd"},
                                  {"short_url", "https://tavo.cc/i/Ab12Cd"},
                                  {"reward_preview", {{"inviter", OrderedJson::array()},
                                                      {"invitee", {reward("traffic", "register", {{"gb", 5}})}}}}}),
               "");
  // The reply leads straight to the copy, but the share sheet follows 500 ms later, which leaves
  // the "copied" mark visible first.
  EXPECT_EQ(journal, std::vector<std::string>{"copy"});
  EXPECT_TRUE(ctl->state().linkCopied);
  sched.advance(499);
  EXPECT_TRUE(shared.empty());
  sched.advance(1);
  ASSERT_EQ(shared.size(), 1u);
  // The reply's 5 GB for the invitee selects the traffic text, and the link has the same form as
  // the one copied.
  EXPECT_EQ(shared[0], "share_message_traffic{gb=5,link=https://TAVO.CC/i/Ab12Cd,code=Ab12Cd}");
  EXPECT_TRUE(done);
  EXPECT_FALSE(overlay.shown());
  ASSERT_EQ(reportCalls.size(), 1u);
  reportCalls[0](testing::reply(0), "");
  // The report counts only once the service has accepted it, not when it is sent.
  EXPECT_TRUE(ctl->shareReported());

  // Loaded: the overlay waits for the pause; no second report.
  journal.clear();
  // With the link known no request is made. The overlay stays down during the pause, so the mark
  // is not covered, and comes up just before the share sheet opens.
  ctl->shareInvite(std::nullopt);
  EXPECT_FALSE(overlay.shown());
  EXPECT_EQ(infoCalls.size(), 1u);
  sched.advance(500);
  EXPECT_EQ(journal, (std::vector<std::string>{"copy", "share overlay=on"}));
  EXPECT_FALSE(overlay.shown());
  EXPECT_EQ(reportCalls.size(), 1u);
}

TEST_F(InviteFixture, RefusedReportIsRetriedAndFailedShareNotReported) {
  ctl->loadInviteInfo();
  infoCalls[0](info("Ab12Cd", 0), "");
  ctl->shareInvite(std::nullopt);
  sched.advance(500);
  ASSERT_EQ(reportCalls.size(), 1u);
  // A refused report leaves shareReported false, so the next successful share sends it again.
  reportCalls[0](testing::reply(20001), "");
  EXPECT_FALSE(ctl->shareReported());
  sched.advance(500);
  ctl->shareInvite(std::nullopt);
  sched.advance(500);
  EXPECT_EQ(reportCalls.size(), 2u);

  // A failed share gives a notice, sends no further report and still takes the overlay down.
  shareWorks = false;
  sched.advance(500);
  ctl->shareInvite(std::nullopt);
  sched.advance(500);
  EXPECT_EQ(reportCalls.size(), 2u);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().key, "share_failed");
  EXPECT_FALSE(overlay.shown());
}

TEST_F(InviteFixture, InvalidateDropsRunningWorkAndReseeds) {
  auth.setInviteCode("CACHED");
  ctl->shareInvite(std::nullopt);
  EXPECT_TRUE(overlay.shown());
  // The share is waiting for its reply when the state is dropped. The old reply, arriving
  // afterwards, must neither fill the new state nor go on to copy a link, and the overlay must not
  // be left hanging.
  ctl->invalidate();
  infoCalls[0](info("OLD111", 1), "");
  EXPECT_FALSE(overlay.shown());
  // The fresh state starts from the code cached in the auth store, and counts as not loaded.
  EXPECT_EQ(ctl->state().inviteCode, "CACHED");
  EXPECT_FALSE(ctl->loaded());
  EXPECT_TRUE(clipboard.empty());
}

// ---- the code service and sheet ----

struct SheetFixture : InviteFixture {
  // Holds each submitted code with its callback, so a test can look at the busy state before it
  // answers.
  std::vector<std::pair<std::string, InviteReply>> submits;
  std::vector<std::string> dialogEvents, locations;
  // Takes dialogEvents by reference, so that list has to be declared before it.
  ui::testing::RecordingDialogs dialogs{dialogEvents};
  int closed = 0, refreshes = 0, accepted = 0;
  std::unique_ptr<InviteCodeService> service;

  void SetUp() override {
    // The base must run first: it signs in user 42, under whom the typed code is looked up later.
    InviteFixture::SetUp();
    InviteCodeServiceDeps d{
        .auth = &auth,
        .session = &session,
        .ui = &ui,
        .submit = [this](const std::string& code, InviteReply r) { submits.emplace_back(code, std::move(r)); },
        .refreshUserInfo =
            [this](auto done) {
              ++refreshes;
              done(std::nullopt);
            },
        .referrer = [] { return std::string("utm=1&invite_code=Zx-9y8w7"); },
    };
    service = std::make_unique<InviteCodeService>(std::move(d));
  }
  // Each call opens a new sheet over the same service and stores, the way a user closes and
  // reopens it. The sheet gets plain pointers to the fixture's members, so it must not outlive the
  // test body.
  std::unique_ptr<InviteCodeSheet> open() {
    InviteCodeSheetDeps d{
        .service = service.get(),
        .auth = &auth,
        .session = &session,
        .ui = &ui,
        .sched = &sched,
        .translate = showKey,
        .postNotice = [this](const UiNotice& n) { notices.push_back(n); },
        .goLocation = [this](const std::string& l) { locations.push_back(l); },
        .dialogs = &dialogs,
        .close = [this] { ++closed; },
        .publish = [] {},
        .accepted = [this] { ++accepted; },
    };
    return std::make_unique<InviteCodeSheet>(std::move(d));
  }
  // The deadline is in whole seconds, counted from the scheduler's own clock, so advancing the
  // scheduler is what reaches it.
  void deadlineIn(std::int64_t seconds) { session.setInviteDeadline(sched.wallMs() / 1000 + seconds); }
};

TEST_F(SheetFixture, ReferrerCodeIsFormattedOnceAndPrefillsTheField) {
  // The referrer's "Zx-9y8w7" loses its hyphen and is cut to six characters, "Zx9y8w".
  service->handleFirstLaunchReferrer();
  EXPECT_EQ(ui.state().acceptInviteCode, "Zx9y8w");
  EXPECT_FALSE(ui.state().isFirstLaunch);
  // Emptied by hand, so a second run that read the referrer again would show. The first-launch
  // flag, now off, prevents it.
  ui.setAcceptInviteCode("");
  service->handleFirstLaunchReferrer();
  EXPECT_EQ(ui.state().acceptInviteCode, "");

  ui.setAcceptInviteCode("Pend01");
  deadlineIn(600);
  auto sheet = open();
  EXPECT_EQ(sheet->text(), "Pend01");
  // The typed text is kept by the service and not by the sheet, so it survives the sheet being
  // destroyed below.
  EXPECT_EQ(sheet->edit("ab"), "ab");
  sheet.reset();
  // The user's own typing comes back before the accepted code.
  EXPECT_EQ(open()->text(), "ab");
}

TEST_F(SheetFixture, DeadlineClosesTheWindowWithoutAnyAction) {
  deadlineIn(60);
  auto sheet = open();
  sheet->edit("https://tavo.cc/i/Ab12Cd?x=1");
  EXPECT_EQ(sheet->text(), "Ab12Cd");
  EXPECT_TRUE(sheet->confirmEnabled());
  // The sheet's own timer has to close the window exactly at the deadline, with no typing or
  // tapping to prompt it. One millisecond earlier it is still open.
  sched.advance(59'999);
  EXPECT_FALSE(sheet->windowClosed());
  sched.advance(1);
  EXPECT_TRUE(sheet->windowClosed());
  EXPECT_EQ(sheet->status().key, "invite_code_window_closed");
  EXPECT_FALSE(sheet->confirmEnabled());
  // Confirming after the close must not open a dialog, even though the field holds a full code.
  sheet->confirm();
  EXPECT_TRUE(dialogEvents.empty());
}

TEST_F(SheetFixture, ALongDeadlineReArmsInSteps) {
  deadlineIn(40LL * 24 * 3600);  // 40 days: beyond one timer's reach
  auto sheet = open();
  // A single timer runs at a time; when a step ends before the deadline the next one is armed for
  // the rest.
  EXPECT_EQ(sched.liveTimers(), 1u);
  sched.advance(InviteCodeSheet::kMaxTimerStepMs);
  EXPECT_FALSE(sheet->windowClosed());
  EXPECT_EQ(sched.liveTimers(), 1u);
  // The rest of the 40 days after the first step. At the deadline no timer may be left running.
  sched.advance(40LL * 24 * 3600 * 1000 - InviteCodeSheet::kMaxTimerStepMs);
  EXPECT_TRUE(sheet->windowClosed());
  EXPECT_EQ(sched.liveTimers(), 0u);
}

TEST_F(SheetFixture, InvitedAccountWithoutDeadlineIsOpen) {
  // No deadline is set, so only the invited flag keeps the window open. The sheet reads it live,
  // which is why clearing it closes the window at once.
  session.setInvited(true);
  auto sheet = open();
  EXPECT_FALSE(sheet->windowClosed());
  session.setInvited(false);
  EXPECT_TRUE(sheet->windowClosed());
}

TEST_F(SheetFixture, SubmitReactsToTheServicesCode) {
  // Each case gives the service's code and message, then how often the sheet closes, where it
  // navigates, the text under the field, the notice, and whether the pending code is cleared.
  struct Case {
    std::int64_t code;
    std::string message;
    int closes;
    std::string location, errorText, noticeKey, noticeMessage;
    bool cleared;
  } cases[] = {
      {0, "", 1, "", "", "invite_code_submit_success", "", true},
      {20009, "Already invited", 1, "", "", "", "Already invited", true},
      {20008, "Unknown code", 0, "", "Unknown code", "", "", false},
      {20010, "", 0, "", "notice_failed_please_try_again", "", "", false},
      {401, "", 1, "/login", "", "", "", false},
      {20001, "", 1, "/login", "", "", "", false},
      {500, "Busy", 0, "", "", "failed_please_try_again", "Busy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The stores and lists are shared by the cases, and an accepted code changes the session, so
    // everything a case checks is put back first.
    closed = 0;
    accepted = 0;
    locations.clear();
    notices.clear();
    submits.clear();
    session.setInvited(false);
    deadlineIn(3600);
    ui.setAcceptInviteCode("Pend01");
    // The deadline and invited flag have to be set before the sheet opens, as it arms its timer
    // from them.
    auto sheet = open();
    sheet->edit("Ab12Cd");
    sheet->confirm();
    ASSERT_TRUE(dialogs.open);
    EXPECT_EQ(dialogs.open->request.title, "invite_code_confirm_title{code=Ab12Cd}");
    EXPECT_EQ(dialogs.open->request.confirmLabel, "confirm");
    EXPECT_FALSE(dialogs.open->request.destructive);
    dialogs.confirm();
    // The dialog stays, busy, while the code goes out.
    EXPECT_TRUE(dialogs.open && dialogs.open->busy);
    EXPECT_TRUE(sheet->submitting());
    ASSERT_EQ(submits.size(), 1u);
    // Nothing goes out until the dialog is confirmed, and the code sent is the typed one, not the
    // pending "Pend01".
    EXPECT_EQ(submits[0].first, "Ab12Cd");
    submits[0].second(testing::reply(c.code, OrderedJson::object(), c.message), "");
    EXPECT_FALSE(dialogs.open) << "the submission closes its dialog";
    EXPECT_FALSE(sheet->submitting());
    EXPECT_EQ(closed, c.closes);
    EXPECT_EQ(accepted, c.code == 0 ? 1 : 0) << "only a taken code offers the share pop-up";
    EXPECT_EQ(locations.empty() ? "" : locations.back(), c.location);
    // Codes 20008 and 20010 keep the sheet open and put their text under the field; a reply
    // without a message falls back to a general text. Both sign-in codes close the sheet and go to
    // the login page.
    EXPECT_EQ(sheet->status().text, c.errorText);
    if (!c.noticeKey.empty() || !c.noticeMessage.empty()) {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].key, c.noticeKey);
      EXPECT_EQ(notices[0].message.value_or(""), c.noticeMessage);
    } else {
      EXPECT_TRUE(notices.empty());
    }
    // Accepted and "already invited" end the same way: both stored codes are emptied, the account
    // is marked as invited and the deadline goes to 0. After the other codes the typed text stays,
    // so the user can try again.
    EXPECT_EQ(service->typedCode(42).empty(), c.cleared);
    EXPECT_EQ(ui.state().acceptInviteCode.empty(), c.cleared);
    EXPECT_EQ(session.state().invited, c.cleared);
    if (c.cleared) {
      EXPECT_EQ(session.state().inviteDeadline, 0);
    }
  }
  // This counter is not reset in the loop, so it is the total over the seven cases.
  EXPECT_EQ(refreshes, 2);
}

TEST_F(SheetFixture, CancelledDialogAndFailedRequest) {
  deadlineIn(3600);
  auto sheet = open();
  sheet->edit("Ab12Cd");
  sheet->confirm();
  sheet->confirm();  // one dialog at a time
  // Cancelling before the submission sends nothing and shows no notice.
  dialogs.cancel();
  EXPECT_TRUE(submits.empty());
  EXPECT_TRUE(notices.empty());
  sheet->confirm();
  dialogs.confirm();
  // Once confirmed, the dialog waits for the service. It can't be cancelled then, as the code is
  // already on its way.
  dialogs.cancel();  // busy: not cancelled
  ASSERT_EQ(submits.size(), 1u);
  // No reply at all gives a general notice and leaves the sheet open with the typed code.
  submits[0].second(std::nullopt, "connection refused");
  EXPECT_FALSE(dialogs.open);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].key, "failed_please_try_again");
  EXPECT_EQ(closed, 0);
  // Five characters: nothing to confirm.
  sheet->edit("Ab12C");
  sheet->confirm();
  // Two dialogs in all: the one cancelled and the one confirmed. The repeated confirm and the
  // five-character code opened none.
  EXPECT_EQ(std::count_if(dialogEvents.begin(), dialogEvents.end(),
                          [](const std::string& e) { return e.rfind("dialog invite_code_confirm_title", 0) == 0; }),
            2);
}

}  // namespace
}  // namespace tavo::ui::account

namespace tavo::ui::account {
namespace {

TEST(ProfilePanels, SettingsListByLanguageUpdateAndVersion) {
  // The arguments are the language, whether an update is waiting, and the version text.
  auto en = desktopSettingsRows("en", false, "");
  ASSERT_EQ(en.size(), 4u);
  EXPECT_EQ(en[1].key, "help_center");
  EXPECT_EQ(en[2].key, "report");
  EXPECT_EQ(en[3], (SettingsListRow{2, "about_us", "info", "/about", false, ""}));
  auto ru = desktopSettingsRows("ru", true, "");
  // Russian has one row more, the Telegram group, placed before "about us", so that last row is at
  // index 4 here and 3 in English.
  ASSERT_EQ(ru.size(), 5u);
  EXPECT_EQ(ru[3].key, "telegram_group");
  EXPECT_TRUE(ru[4].dot);
  // The update dot is shown even when no version text is known.
  EXPECT_EQ(ru[4].value, "");
  EXPECT_EQ(desktopSettingsRows("de", true, "2.1.0").back().value, "2.1.0");

  EXPECT_EQ(settingsRowAction("/help", false, true), SettingsRowAction::openHelpSite);
  EXPECT_EQ(settingsRowAction("/telegram-ru", false, true), SettingsRowAction::openTelegram);
  // The first flag sends the report row to sign-in, while the settings row opens either way. The
  // help and Telegram rows leave the app's own pages with the second flag set.
  EXPECT_EQ(settingsRowAction("/report", true, false), SettingsRowAction::signIn);
  EXPECT_EQ(settingsRowAction("/report", false, false), SettingsRowAction::navigate);
  EXPECT_EQ(settingsRowAction("/setting", true, false), SettingsRowAction::navigate);
}

}  // namespace
}  // namespace tavo::ui::account
