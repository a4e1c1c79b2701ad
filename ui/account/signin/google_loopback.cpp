/*
 * Builds and reads the texts of an authorization-code sign-in with PKCE; it opens no socket and
 * keeps no state between calls. A caller makes a Pkce, puts its challenge into the authorization
 * address, hands the listener's request head to parseLoopbackRequest, then sends the returned code
 * with the verifier in the token body and reads the reply with idTokenFromTokenReply. The redirect
 * address must be the same text in the authorization address and in the token body, since the
 * OAuth server compares the two.
 */
#include "ui/account/signin/google_loopback.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>

#include "lib/encoding/base64.hpp"
#include "ui/shell/router.hpp"
#include "ui/shell/text.hpp"

namespace tavo::ui::account {

std::string pkceChallenge(std::string_view verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  // A SHA-256 digest has 32 bytes, so the unpadded result has 43 characters.
  return tavo::encoding::base64_encode(std::span<const std::uint8_t>(md, len), tavo::encoding::Base64Alphabet::UrlSafe,
                                       false);
}

Pkce makePkce() {
  static constexpr char kUnreserved[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  unsigned char b[64];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  Pkce p;
  // Each byte picks one of the set's first 64 characters (256 is a multiple of 64, so evenly).
  for (unsigned char c : b) p.verifier.push_back(kUnreserved[c % 64]);
  p.challenge = pkceChallenge(p.verifier);
  return p;
}

std::string googleAuthorizationUrl(const GoogleLoopbackConfig& c, const std::string& redirectUri,
                                   const std::string& state, const std::string& challenge) {
  return c.authEndpoint + "?response_type=code&client_id=" + percentEncode(c.clientId) +
         "&redirect_uri=" + percentEncode(redirectUri) + "&scope=" + percentEncode("openid email") +
         "&code_challenge=" + percentEncode(challenge) + "&code_challenge_method=S256&state=" + percentEncode(state);
}

std::optional<LoopbackRedirect> parseLoopbackRequest(std::string_view head, const std::string& expectedState) {
  const auto lineEnd = head.find("\r\n");
  // Without a line break lineEnd is npos, and substr then takes the whole head.
  const std::string_view line = head.substr(0, lineEnd);
  if (line.substr(0, 4) != "GET ") return std::nullopt;
  // A request line cut off before its version has no second space and is refused, so a truncated
  // code is not taken for a whole one.
  const auto targetEnd = line.find(' ', 4);
  if (targetEnd == std::string_view::npos) return std::nullopt;
  const std::string_view target = line.substr(4, targetEnd - 4);
  const auto q = target.find('?');
  // Without a '?' the whole target is compared: "/favicon.ico" fails here, a bare "/" on the next
  // line.
  if (target.substr(0, q) != "/") return std::nullopt;
  if (q == std::string_view::npos) return std::nullopt;
  const std::map<std::string, std::string> query = parseQuery(std::string(target.substr(q + 1)));
  // A missing parameter reads as an empty one, so the checks below treat both alike.
  auto get = [&query](const char* k) {
    auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  };
  // The empty check is needed because a request without a state would otherwise equal an empty
  // expected one.
  if (expectedState.empty() || get("state") != expectedState) return std::nullopt;
  LoopbackRedirect r{get("code"), get("error")};
  if (r.code.empty() && r.error.empty()) return std::nullopt;
  return r;
}

std::string googleTokenRequestBody(const GoogleLoopbackConfig& c, const std::string& code,
                                   const std::string& verifier, const std::string& redirectUri) {
  return "grant_type=authorization_code&code=" + percentEncode(code) + "&client_id=" + percentEncode(c.clientId) +
         "&redirect_uri=" + percentEncode(redirectUri) + "&code_verifier=" + percentEncode(verifier);
}

std::optional<std::string> idTokenFromTokenReply(std::string_view json) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("id_token");
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tavo::ui::account
