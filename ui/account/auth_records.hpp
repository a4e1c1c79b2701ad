#pragma once
// The records of the sign-in endpoints and their small parsers: login types, expiry instants,
// the login reply (e-mail, Apple, Google and the TV QR poll's login object), the e-mail code
// reply and the TV QR replies. Replies are read from the flat reply map (envelope keys and the
// data object's keys side by side); a missing envelope key, or a payload key of a plain type
// holding another type, fails the parse with std::runtime_error.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/api_client.hpp"
#include "ui/shell/models.hpp"

namespace tavo::ui::account {

std::optional<LoginType> parseLoginType(const OrderedJson& value);
// Duplicates and unknown items dropped (first kept); none for an empty result or a non-list.
std::optional<std::vector<LoginType>> parseLoginTypes(const OrderedJson& value);
// Milliseconds since the Unix epoch: numbers below 10^12 in magnitude are seconds, larger ones
// milliseconds; booleans count 1 and 0; numeric texts as numbers; other texts as ISO-8601
// date-times (without an offset: local time); none when nothing fits.
std::optional<std::int64_t> parseExpire(const OrderedJson& value);
// The typed verification code as the service takes it: its decimal value, 0 when not a number.
std::int64_t verifyCodeValue(const std::string& typed);

const char* loginTypeName(LoginType t);

struct AbTestInfo {
  std::string homeBottomMainAreaUiType;
  bool operator==(const AbTestInfo&) const = default;
};
AbTestInfo parseAbTestInfo(const OrderedJson& value);

struct AccountSettings {
  bool autoOptimizeNode = false;
};

struct LoginResult {
  bool success = false;
  std::string message;  // a server message, empty, "account_exists" or "code_expired"
  OrderedJson data = OrderedJson::object();
  OrderedJson toMap() const;
};

// The reply's envelope is the API client's response head; a step succeeded when its code is 0
// (an absent code is a failure).
using ReplyHead = ApiResponse;
inline bool stepSucceeded(const ReplyHead& h) { return h.code && *h.code == 0; }

struct LoginResponse {
  ReplyHead head;
  bool newUser = false;
  std::string userToken;
  std::int64_t tokenExpire = 0;
  std::string email;
  std::int64_t userId = 0;
  std::string netToken;
  AbTestInfo abtest;
  std::vector<std::int64_t> vlessUserId;
  AccountSettings settings;
  std::optional<std::vector<LoginType>> loginTypes;
};
LoginResponse parseLoginResponse(const OrderedJson& flat);

struct EmailVerifyResponse {
  ReplyHead head;
  std::int64_t verifyId = 0;
  std::optional<std::int64_t> expire;
  std::optional<std::vector<LoginType>> loginTypes;
};
EmailVerifyResponse parseEmailVerifyResponse(const OrderedJson& flat);

TvQrStatus parseTvQrStatus(const OrderedJson& value);

struct TvQrPollResponse {
  ReplyHead head;
  TvQrStatus status = TvQrStatus::expired;
  std::string email;
  std::optional<LoginResponse> login;
  std::optional<LoginType> loginType;
  std::optional<std::vector<LoginType>> loginTypes;
  // Never the login's tokens: code, status, whether a login came, the types.
  std::string logText() const;
};
TvQrPollResponse parseTvQrPollResponse(const OrderedJson& flat);

// The TV QR session's create reply: its id, poll secret and token, expiry and the service's
// Apple and Google sign-in addresses for it (texts empty and the id 0 when absent).
struct TvQrCreateResponse {
  ReplyHead head;
  std::int64_t qrId = 0;
  std::string pollSecret, qrToken;
  std::optional<std::int64_t> expire;
  std::string googleAuthUrl, appleAuthUrl;
};
TvQrCreateResponse parseTvQrCreateResponse(const OrderedJson& flat);

}  // namespace tavo::ui::account
