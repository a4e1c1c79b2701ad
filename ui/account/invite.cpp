/*
 * Carries invite data from the service's JSON to what the pages show. A reply is parsed into a
 * record, merged into the invite state under a generation check, and its reward preview is then
 * turned into text keys with parameters that renderCopy hands to the translator. A second group of
 * functions extracts invite codes from typed text and referrers and judges the code field and its
 * deadline. Current time, generations and earlier state are passed in by the caller; nothing but
 * two compiled patterns is kept here.
 */
#include "ui/account/invite.hpp"

#include <cstdlib>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <charconv>
#include <cmath>
#include <ctime>
#include <regex>
#include <stdexcept>

#include "ui/kit/kit_base.hpp"
#include "ui/shell/reply_envelope.hpp"
#include "ui/shell/text.hpp"

namespace tavo::ui::account {

namespace {

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Treats null like a missing key, so callers need one pointer check. The pointer leads into map
// and holds only while map lives unchanged.
const OrderedJson* field(const OrderedJson& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return nullptr;
  return &*it;
}

// An int as is, another number truncated, a boolean as 1 or 0, a text as an integer or a
// truncated decimal number; anything else none.
std::optional<std::int64_t> readInt(const OrderedJson* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->is_number_unsigned() ? static_cast<std::int64_t>(v->get<std::uint64_t>())
                                                             : v->get<std::int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // The bound lies just under 2^63 (about 9.223e18); casting a double beyond the integer's range
    // is undefined.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) {
    const std::string s = trim(v->get<std::string>());
    if (s.empty()) return std::nullopt;
    std::int64_t out = 0;
    // from_chars does not accept a leading plus, so it is stepped over.
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(b, s.data() + s.size(), out);
    // Taken only when the whole text was used. "12.9" stops at the point and an integer too large
    // fails, and both go on to the decimal reading, which gives 12 for the first and refuses the
    // second by its bound.
    if (ec == std::errc() && p == s.data() + s.size()) return out;
    // stod throws both for a text that is no number and for one out of range.
    try {
      std::size_t used = 0;
      const double d = std::stod(s, &used);
      if (used != s.size() || !std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(d);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A text trimmed (other values by their text form), none when empty.
std::optional<std::string> readText(const OrderedJson* v) {
  if (!v) return std::nullopt;
  std::string s = v->is_string() ? v->get<std::string>() : v->dump();
  s = trim(s);
  if (s.empty()) return std::nullopt;
  return s;
}

// The strict counterpart of readText: absent or null gives the fallback, another type throws and
// so fails the whole reply. The text is not trimmed.
std::string typedText(const OrderedJson& map, const char* key, const char* fallback) {
  const OrderedJson* v = field(map, key);
  if (!v) return fallback;
  if (!v->is_string()) throw std::runtime_error(std::string("invite info: \"") + key + "\" is not a text");
  return v->get<std::string>();
}

// These names go into the maps and also into the translation keys that rewardLines builds, so
// changing one here breaks the lookup of its texts. The underscore in register_ is there because
// register is a C++ keyword.
const char* triggerName(InviteRewardTrigger t) { return t == InviteRewardTrigger::register_ ? "register" : "subscribe"; }

}  // namespace

// A reward is accepted whole or not at all: an unknown trigger or type, or a missing figure for
// its type, gives none. Figures that do not belong to the type keep their defaults.
std::optional<InviteReward> parseInviteReward(const OrderedJson& value) {
  if (!value.is_object()) return std::nullopt;
  InviteReward r;
  const OrderedJson* trig = field(value, "trigger");
  if (!trig || !trig->is_string()) return std::nullopt;
  const std::string t = trig->get<std::string>();
  if (t == "register") r.trigger = InviteRewardTrigger::register_;
  else if (t == "subscribe") r.trigger = InviteRewardTrigger::subscribe;
  else return std::nullopt;
  const OrderedJson* type = field(value, "type");
  if (!type || !type->is_string()) return std::nullopt;
  const std::string ty = type->get<std::string>();
  if (ty == "traffic") {
    auto gb = readInt(field(value, "gb"));
    if (!gb) return std::nullopt;
    r.type = InviteRewardType::traffic;
    r.gb = *gb;
  } else if (ty == "unlimited_traffic") {
    r.type = InviteRewardType::unlimitedTraffic;
  } else if (ty == "point") {
    auto amount = readInt(field(value, "amount"));
    if (!amount) return std::nullopt;
    r.type = InviteRewardType::point;
    r.amount = *amount;
  } else if (ty == "point_percent") {
    auto bp = readInt(field(value, "percent_bp"));
    // A percentage is accepted only for a subscription; with the register trigger the reward is
    // dropped.
    if (!bp || r.trigger != InviteRewardTrigger::subscribe) return std::nullopt;
    r.type = InviteRewardType::pointPercent;
    r.percentBp = *bp;
  } else {
    return std::nullopt;
  }
  return r;
}

OrderedJson inviteRewardToMap(const InviteReward& r) {
  OrderedJson j = OrderedJson::object();
  j["type"] = valueName(r.type);
  j["trigger"] = triggerName(r.trigger);
  j["gb"] = r.gb;
  j["amount"] = r.amount;
  j["percent_bp"] = r.percentBp;
  return j;
}

std::optional<InviteRewardPreview> parseRewardPreview(const OrderedJson& value) {
  if (!value.is_object()) return std::nullopt;
  const OrderedJson* inviter = field(value, "inviter");
  const OrderedJson* invitee = field(value, "invitee");
  // Both lists must be present, even if empty; a preview with one side missing counts as no
  // preview.
  if (!inviter || !invitee || !inviter->is_array() || !invitee->is_array()) return std::nullopt;
  InviteRewardPreview p;
  // Entries are judged one by one, so an unknown reward kind costs that entry and not the list.
  for (const auto& e : *inviter)
    if (auto r = parseInviteReward(e)) p.inviter.push_back(*r);
  for (const auto& e : *invitee)
    if (auto r = parseInviteReward(e)) p.invitee.push_back(*r);
  // Taken from the raw lists, not the parsed ones. If the service sends one reward of an unknown
  // kind, both vectors end up empty but this stays false, and rewardAvailability answers unknown
  // instead of none.
  p.serverEmpty = inviter->empty() && invitee->empty();
  return p;
}

OrderedJson rewardPreviewToMap(const InviteRewardPreview& p) {
  OrderedJson j = OrderedJson::object();
  j["inviter"] = OrderedJson::array();
  for (const auto& r : p.inviter) j["inviter"].push_back(inviteRewardToMap(r));
  j["invitee"] = OrderedJson::array();
  for (const auto& r : p.invitee) j["invitee"].push_back(inviteRewardToMap(r));
  j["server_empty"] = p.serverEmpty;
  return j;
}

std::vector<InviteRecord> parseInviteRecords(const OrderedJson& value) {
  std::vector<InviteRecord> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    // One element that is not an object discards the whole list, including records already read.
    // Missing fields inside an object merely become 0 or "".
    if (!e.is_object()) return {};
    InviteRecord r;
    r.time = readInt(field(e, "time")).value_or(0);
    r.userStatus = readText(field(e, "user_status")).value_or("");
    r.rewardStatus = readText(field(e, "reward_status")).value_or("");
    r.reward = readText(field(e, "reward")).value_or("");
    out.push_back(std::move(r));
  }
  return out;
}

InviteInfo parseInviteInfo(const OrderedJson& map) {
  // The envelope is read first; the payload keys below come from the same flat map.
  ApiResponse envelope = readReplyEnvelope(map, "invite info");
  // Unlike the other replies, a "code" of another type refuses the reply.
  if (const OrderedJson* c = field(map, "code"); c && !c->is_number())
    throw std::runtime_error("invite info \"code\" is not a number");
  InviteInfo info;
  info.id = envelope.id;
  info.name = std::move(envelope.name);
  info.httpStatus = envelope.httpStatus;
  info.code = envelope.code;
  info.message = std::move(envelope.message);
  info.data = std::move(envelope.data);

  info.inviteCode = typedText(map, "invite_code", "");
  info.shortUrl = typedText(map, "short_url", "");
  if (const OrderedJson* n = field(map, "invite_member_count")) {
    // Stricter than readInt, which would also take "5" or true: here the value has to be a JSON
    // number, or the reply fails.
    if (!n->is_number()) throw std::runtime_error("invite info: \"invite_member_count\" is not a number");
    info.inviteMemberCount = readInt(n).value_or(0);
  }
  info.totalPoints = typedText(map, "total_points", "0");
  info.totalTraffic = typedText(map, "total_traffic", "0");
  // Unlike the fields above, these two do not fail the reply for a wrong shape: bad records give
  // an empty list and a bad preview gives none.
  if (const OrderedJson* r = field(map, "record")) info.records = parseInviteRecords(*r);
  if (const OrderedJson* p = field(map, "reward_preview")) info.rewardPreview = parseRewardPreview(*p);
  return info;
}

OrderedJson inviteInfoToMap(const InviteInfo& info) {
  OrderedJson j = OrderedJson::object();
  j["code"] = info.code ? OrderedJson(*info.code) : OrderedJson(nullptr);
  j["message"] = info.message;
  // True for an HTTP success that carries a nonzero code. A reply without a code is not counted.
  j["is_bizz_error"] = info.httpStatus == 200 && info.code && *info.code != 0;
  j["invite_code"] = info.inviteCode;
  j["short_url"] = info.shortUrl;
  j["invite_member_count"] = info.inviteMemberCount;
  j["total_points"] = info.totalPoints;
  j["total_traffic"] = info.totalTraffic;
  // Written as "invite_records", while parseInviteInfo reads "record", so this map cannot be fed
  // back to the parser.
  j["invite_records"] = OrderedJson::array();
  for (const auto& r : info.records)
    j["invite_records"].push_back(
        {{"time", r.time}, {"user_status", r.userStatus}, {"reward_status", r.rewardStatus}, {"reward", r.reward}});
  j["reward_preview"] = info.rewardPreview ? rewardPreviewToMap(*info.rewardPreview) : OrderedJson(nullptr);
  return j;
}

InviteState seedInviteState(const std::optional<InviteState>& current, const AuthState& auth) {
  InviteState s = current.value_or(InviteState{});
  // Code and address are treated as a pair: if either is already known, the sign-in values are
  // left out, so a code is not combined with an address from another source.
  if (!s.inviteCode.empty() || !s.shortUrl.empty()) return s;
  if (!auth.inviteCode.empty()) s.inviteCode = auth.inviteCode;
  if (!auth.inviteShortUrl.empty()) s.shortUrl = auth.inviteShortUrl;
  return s;
}

// Applies a reply only if it succeeded and its request is newer than the last one applied. If
// request 3 is answered before request 2, the applied generation is 3 and the late reply is
// dropped because 3 >= 2. The caller has to store the returned generation and pass it in next
// time. A failed reply does not advance it, so an older success may still be applied afterwards.
std::pair<std::int64_t, InviteState> mergeInviteInfo(const InviteState& state, const std::optional<InviteInfo>& info,
                                                     std::int64_t requestGeneration, std::int64_t appliedGeneration) {
  if (!info || !info->code || *info->code != 0 || appliedGeneration >= requestGeneration)
    return {appliedGeneration, state};
  InviteState s = state;
  s.inviteCode = info->inviteCode;
  s.shortUrl = info->shortUrl;
  s.inviteMemberCount = info->inviteMemberCount;
  s.totalPoints = info->totalPoints;
  s.totalTraffic = info->totalTraffic;
  s.records = info->records;
  // A reply without a usable preview keeps the previous one; the other fields are overwritten even
  // when empty.
  if (info->rewardPreview) s.rewardPreview = info->rewardPreview;
  return {requestGeneration, s};
}

// Two passes make a traffic amount win over unlimited traffic wherever they stand in the list.
// Only what the invitee gets for registering counts here; other rewards lead to the plain message.
InviteRewardCopy shareMessageFor(const std::optional<InviteRewardPreview>& preview) {
  if (preview) {
    for (const auto& r : preview->invitee)
      if (r.trigger == InviteRewardTrigger::register_ && r.type == InviteRewardType::traffic)
        return {"share_message_traffic", {{"gb", std::to_string(r.gb)}}};
    for (const auto& r : preview->invitee)
      if (r.trigger == InviteRewardTrigger::register_ && r.type == InviteRewardType::unlimitedTraffic)
        return {"share_message_unlimited", {}};
  }
  return {"share_message_plain", {}};
}

std::string formatBasisPoints(std::int64_t bp) {
  std::int64_t whole = bp / 100;
  std::int64_t rest = bp % 100;
  if (rest < 0) {
    rest += 100;
    whole -= 1;
  }
  if (rest == 0) return std::to_string(whole);
  // The zero must be put in front before trailing zeros are cut: 1205 leaves 5, becomes "05" and
  // gives "12.05", while 1250 leaves "50" and gives "12.5".
  std::string r = (rest < 10 ? "0" : "") + std::to_string(rest);
  while (!r.empty() && r.back() == '0') r.pop_back();
  return std::to_string(whole) + "." + r;
}

std::vector<InviteRewardCopy> rewardLines(const InviteRewardPreview& preview) {
  std::vector<InviteRewardCopy> out;
  // The loops fix the display order: registration rewards before subscription ones, and within
  // each the inviter's before the invitee's. Inside a group the service's order is kept.
  for (auto trigger : {InviteRewardTrigger::register_, InviteRewardTrigger::subscribe}) {
    for (const auto* side : {&preview.inviter, &preview.invitee}) {
      // The side is told by address, which works because the loop walks pointers to the preview's
      // own vectors.
      const char* who = side == &preview.inviter ? "inviter" : "invitee";
      for (const auto& r : *side) {
        if (r.trigger != trigger) continue;
        // An inviter's subscription reward of 1250 basis points becomes
        // "invite_reward_inviter_subscribe_percent" with percent "12.5".
        const std::string base = std::string("invite_reward_") + who + "_" + triggerName(trigger);
        switch (r.type) {
          case InviteRewardType::traffic: out.push_back({base + "_traffic", {{"gb", std::to_string(r.gb)}}}); break;
          case InviteRewardType::unlimitedTraffic: out.push_back({base + "_unlimited", {}}); break;
          case InviteRewardType::point: out.push_back({base + "_point", {{"amount", std::to_string(r.amount)}}}); break;
          case InviteRewardType::pointPercent:
            out.push_back({base + "_percent", {{"percent", formatBasisPoints(r.percentBp)}}});
            break;
        }
      }
    }
  }
  return out;
}

InviteRewardState rewardAvailability(const std::optional<InviteRewardPreview>& preview) {
  if (!preview) return InviteRewardState::unknown;
  // Asked before the lists: none means the service sent two empty lists, while lists emptied by
  // parsing fall through to unknown.
  if (preview->serverEmpty) return InviteRewardState::none;
  if (!preview->inviter.empty() || !preview->invitee.empty()) return InviteRewardState::available;
  return InviteRewardState::unknown;
}

std::string renderCopy(const InviteRewardCopy& copy, const Translator& translate, const TextParams& extra) {
  TextParams params = copy.params;
  // Extra parameters replace those of the same name and are otherwise appended, so a name is not
  // added twice.
  for (const auto& [k, v] : extra) {
    // A plain reference for the lambda below, since not all compilers let a lambda capture a
    // structured binding.
    const std::string& key = k;
    auto it = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == key; });
    if (it == params.end()) params.emplace_back(k, v);
    else it->second = v;
  }
  return translate(copy.key, params);
}

// Rebuilds an address with its host in capitals and returns the text unchanged as soon as a part
// does not fit. Host names ignore case, so the address still leads to the same place; user info,
// path, query and fragment can be case-sensitive and are copied as they are.
std::string linkDisplayForm(const std::string& text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return text;
  const std::string scheme = text.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return text;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return text;
  const std::size_t authStart = sep + 3;
  // The authority ends at the first slash, question mark or hash, or at the end of the text.
  std::size_t authEnd = text.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = text.size();
  std::string authority = text.substr(authStart, authEnd - authStart);
  for (char c : authority)
    if (std::isspace(static_cast<unsigned char>(c))) return text;
  std::string userInfo;
  // The last @ separates user info from host, so an earlier one stays in the user info.
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string host = authority, port;
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  // A bracketed IPv6 host contains colons itself; only a colon after the closing bracket starts a
  // port.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return text;
  }
  if (host.empty()) return text;
  std::string rest = text.substr(authEnd);
  std::string path = rest, query, fragment;
  bool hasQuery = false, hasFragment = false;
  // The fragment is cut off before the query is looked for, because a question mark after the hash
  // belongs to the fragment.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash + 1);
    hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    hasQuery = true;
    rest = rest.substr(0, q);
  }
  path = rest;
  for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out = scheme + "://";
  if (!userInfo.empty()) out += userInfo + "@";
  out += host;
  if (!port.empty()) out += ":" + port;
  out += path;
  // The flags, not the texts, decide here, so a trailing "?" or "#" with nothing after it is kept.
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

// Tries three readings in turn: a link holding a code, a bare code, and last whatever letters and
// digits the text contains. The result can be shorter than six characters, even empty;
// inviteCodeConfirmEnabled checks the length.
std::string inviteCodeFormatter(const std::string& input) {
  const std::string text = trim(input);
  // The patterns run on bounded text only: a long paste is reduced to its letters and digits.
  if (text.size() <= 2048) {
    // The code has to fill a whole segment of exactly six letters or digits, followed by the end,
    // a slash, a query or a fragment: "host/i/Ab12Cd?x=1" gives "Ab12Cd". The scheme is optional,
    // but a host part before the slash is required.
    static const std::regex link(R"(^(?:https?:\/\/)?[^\/\s]+(?:\/.*)?\/([A-Za-z0-9]{6})(?:[\/?#].*)?$)",
                                 std::regex::ECMAScript | std::regex::icase);
    static const std::regex bare(R"(^[A-Za-z0-9]{6}$)");
    std::smatch m;
    if (std::regex_match(text, m, link)) return m[1].str();
    if (std::regex_match(text, bare)) return text;
  }
  // "AB-12 cd34" gives "AB12cd": separators are skipped and reading stops at six.
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The limit below 0x80 keeps out bytes of multi-byte characters, which isalnum may accept in
    // some locales.
    if (u < 0x80 && std::isalnum(u)) out.push_back(c);
    if (out.size() == 6) break;
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text. A percent sign without two hex digits after it is kept
    // as an ordinary character.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    // Only a literal plus becomes a space; a decoded one was pushed above, so "a%2Bb+c" gives "a+b
    // c".
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}
}  // namespace

// Looks for "invite_code" among key=value pairs, taken from the query if there is one and
// otherwise from the text itself, since a referrer may be just "a=1&invite_code=X". The code is
// returned decoded but not checked for length or characters.
std::optional<std::string> inviteCodeFromReferrer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string rest = text;
  // The fragment goes first, so that a question mark or ampersand inside it is not read as part of
  // the query.
  if (auto hash = rest.find('#'); hash != std::string::npos) rest = rest.substr(0, hash);
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
  } else {
    // No query: the path read as one. An address's scheme and host are not part of it.
    std::string path = rest;
    if (auto sep = path.find("://"); sep != std::string::npos) {
      auto slash = path.find('/', sep + 3);
      path = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    }
    query = path;
  }
  std::size_t start = 0;
  // start may equal the size, for empty text or after a trailing ampersand; that round sees an
  // empty pair and then ends the loop.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(start, amp - start);
    const std::size_t eq = pair.find('=');
    // The pair is split before decoding, so an encoded "=" or "&" stays part of its key or value.
    // Without "=" the whole pair is the key.
    const std::string key = percentDecode(pair.substr(0, eq));
    if (key == "invite_code") {
      const std::string value = eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1));
      // The first "invite_code" decides: if its value is empty the answer is none and later pairs
      // are not tried.
      if (value.empty()) return std::nullopt;
      return value;
    }
    start = amp + 1;
  }
  return std::nullopt;
}

bool isInviteWindowClosed(bool invited, std::int64_t inviteDeadlineSeconds, bool deadlinePassed, std::int64_t nowMs) {
  if (invited) return false;
  // A deadline of 0 or below counts as closed, as does the caller's flag, whatever the clock says.
  if (inviteDeadlineSeconds <= 0 || deadlinePassed) return true;
  // Beyond the representable date range the deadline lies ahead.
  constexpr std::int64_t kMaxSeconds = 8'640'000'000'000;
  if (inviteDeadlineSeconds > kMaxSeconds) return false;
  // The limit above also keeps this product within 64 bits. At the exact deadline the window is
  // already closed.
  return inviteDeadlineSeconds * 1000 <= nowMs;
}

InviteCodeStatus inviteCodeStatus(bool windowClosed, const std::optional<std::string>& errorText,
                                  const std::string& fieldText) {
  // The order is the priority: a closed window hides an error, and an error hides the length hint.
  if (windowClosed) return {"invite_code_window_closed", "", false};
  if (errorText) return {"", *errorText, true};
  const std::size_t n = trim(fieldText).size();
  // An empty field gets no hint, nor does one with six or more characters.
  if (n >= 1 && n <= 5) return {"invite_code_length_hint", "", false};
  return {};
}

bool inviteCodeConfirmEnabled(bool windowClosed, const std::string& fieldText) {
  // Counts trimmed bytes and does not look at which characters they are.
  return !windowClosed && trim(fieldText).size() == 6;
}

// Splits a template into text, code and icon spans. "Enter {code} now{icon}" with code AB12CD
// gives the text "Enter ", the code "AB12CD ", the text "now" and an icon. The inserted code is
// not scanned itself, as the search goes on in the rest of the template.
std::vector<TemplateSpan> expandStepTemplate(const std::string& tmpl, const std::string& inviteCode) {
  std::vector<TemplateSpan> out;
  std::string t = tmpl;
  while (!t.empty()) {
    const std::size_t c = t.find("{code}");
    const std::size_t i = t.find("{icon}");
    if (c == std::string::npos && i == std::string::npos) break;
    // Whichever marker comes first is handled, so both kinds can appear in either order and
    // repeatedly.
    const bool isCode = i == std::string::npos || (c != std::string::npos && c < i);
    const std::size_t at = isCode ? c : i;
    if (at > 0) out.push_back({TemplateSpan::text, t.substr(0, at)});
    if (isCode) {
      out.push_back({TemplateSpan::code, inviteCode + " "});
      // Six is the length of "{code}" and, in the other branch, of "{icon}".
      t = t.substr(at + 6);
      // The code span brings its own space, so blanks after the marker are dropped to avoid a
      // double gap.
      std::size_t k = 0;
      while (k < t.size() && std::isspace(static_cast<unsigned char>(t[k]))) ++k;
      t = t.substr(k);
    } else {
      out.push_back({TemplateSpan::icon, ""});
      t = t.substr(at + 6);
    }
  }
  if (!t.empty()) out.push_back({TemplateSpan::text, t});
  return out;
}

std::vector<std::string> shareParagraphs(const std::optional<InviteRewardPreview>& preview) {
  const InviteRewardState st = rewardAvailability(preview);
  if (st == InviteRewardState::none) return {"share_no_reward"};
  if (st == InviteRewardState::available) {
    // The state is available only when preview holds a value, so it can be dereferenced here. One
    // point reward on either side is enough for the paragraph.
    for (const auto* side : {&preview->inviter, &preview->invitee})
      for (const auto& r : *side)
        if (r.type == InviteRewardType::point || r.type == InviteRewardType::pointPercent) return {"share_exchange"};
  }
  return {};
}

std::string friendUnitKey(std::int64_t count) { return count == 1 ? "friend" : "friends"; }

// Works on the text itself for up to two decimals, so no rounding can creep in; longer fractions
// go through a double.
std::string earnedValueText(const std::string& totalPoints) {
  // [-]digits[.digits]: anything else is shown as it came.
  const std::size_t dot = totalPoints.find('.');
  const std::string whole = totalPoints.substr(0, dot);
  const std::string cents = dot == std::string::npos ? "" : totalPoints.substr(dot + 1);
  const std::size_t digitsFrom = !whole.empty() && whole[0] == '-' ? 1 : 0;
  auto digits = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Refused forms include "", "-", "5." and ".5", which have no whole part or nothing after the
  // point.
  if (whole.size() <= digitsFrom || !digits(whole.substr(digitsFrom)) || !digits(cents) ||
      (dot != std::string::npos && cents.empty()))
    return "$" + totalPoints;
  // Cents of zeros alone are dropped: "12.00" shows as "$12".
  if (cents.empty() || cents.find_first_not_of('0') == std::string::npos) return "$" + whole;
  // One decimal is padded to two: "12.5" shows as "$12.50".
  if (cents.size() <= 2) return "$" + whole + "." + cents + std::string(2 - cents.size(), '0');
  char buf[64];
  // Three or more decimals are rounded to two: "3.14159" shows as "$3.14".
  std::snprintf(buf, sizeof buf, "%.2f", std::strtod(totalPoints.c_str(), nullptr));
  return std::string("$") + buf;
}

std::string recordDate(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // localtime_r fails when the year does not fit its field; the date is then left empty.
  if (!localtime_r(&t, &tm)) return {};
  char buf[48];
  // In C++ the remainder of a negative year is negative, so 100 is added and the remainder taken
  // again, which keeps the result within 0..99.
  const int yy = ((tm.tm_year + 1900) % 100 + 100) % 100;
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d", yy, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}


InviteRemaining inviteRemaining(std::int64_t remainingMs) {
  // Whole days, rounded down: 172799999 ms, one short of two days, gives 1. Less than a day left,
  // or none at all, shows the ending text.
  const std::int64_t days = remainingMs > 0 ? remainingMs / 86'400'000 : 0;
  if (days < 1) return {"home_invite_ending", 0};
  return {"home_invite_days", days};
}

HomeInviteCardView homeInviteCardView(std::int64_t deadlineMs, std::int64_t nowMs, bool dismissed,
                                      double collapseProgress, bool reducedMotion) {
  HomeInviteCardView v;
  const std::int64_t remaining = deadlineMs - nowMs;
  // The card is hidden from the exact deadline on. The text below is still filled in for a hidden
  // card.
  v.hidden = dismissed || remaining <= 0;
  const auto text = inviteRemaining(remaining);
  v.key = text.key;
  v.days = text.days;
  const kit::CardHide hide = kit::cardHideEffect(collapseProgress, reducedMotion);
  v.opacity = hide.opacity;
  v.shiftY = hide.shiftY;
  // From a collapse progress of 0.4 on, the card no longer takes input.
  v.interactive = collapseProgress < 0.4;
  return v;
}

// Edits its own copy of the list and returns it. Adding a user already present changes nothing;
// removing one takes out duplicates too.
std::vector<std::int64_t> withUser(std::vector<std::int64_t> ids, std::int64_t userId, bool present) {
  const bool has = std::find(ids.begin(), ids.end(), userId) != ids.end();
  if (present && !has) ids.push_back(userId);
  if (!present) std::erase(ids, userId);
  return ids;
}

std::optional<std::int64_t> profileInviteHours(std::int64_t deadlineSeconds, std::int64_t nowMs) {
  if (deadlineSeconds <= 0) return std::nullopt;
  const std::int64_t nowSeconds = nowMs / 1000;
  const std::int64_t remaining = deadlineSeconds - nowSeconds;
  if (remaining <= 0) return std::nullopt;
  // Rounds up to full hours: 1 second left gives 1 and 3601 seconds give 2, so 0 is not returned
  // while the window is open.
  return (remaining + 3599) / 3600;
}

}  // namespace tavo::ui::account
