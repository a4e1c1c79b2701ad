#pragma once
// The Google sign-in inside App on this platform: the system browser opens Google's
// authorization page, which sends the browser back to a listener of App on 127.0.0.1 with a code;
// App trades the code for the identity token at Google's token address. The exchange is bound to
// this sign-in by a PKCE verifier (only its SHA-256 travels through the browser) and by a state
// value App issued, which the redirect must carry back.
#include <optional>
#include <string>
#include <string_view>

namespace tavo::ui::account {

struct Pkce {
  std::string verifier;   // 64 characters of the unreserved set
  std::string challenge;  // base64url (no padding) of the verifier's SHA-256
};
// A fresh verifier from the system's random source (an empty one when it fails).
Pkce makePkce();
std::string pkceChallenge(std::string_view verifier);

struct GoogleLoopbackConfig {
  std::string authEndpoint;   // "https://accounts.google.com/o/oauth2/v2/auth"
  std::string tokenEndpoint;  // "https://oauth2.googleapis.com/token"
  std::string clientId;
};

// The authorization address: response_type code, the client, the loopback redirect, scope
// "openid email", the S256 challenge and the state, each value percent-encoded.
std::string googleAuthorizationUrl(const GoogleLoopbackConfig& c, const std::string& redirectUri,
                                   const std::string& state, const std::string& challenge);

// What the browser brought back to the listener.
struct LoopbackRedirect {
  std::string code;   // on success
  std::string error;  // the provider's error ("access_denied" when the user cancelled)
};
// Reads the request head the browser sent to the listener: "GET /?...". None for any other
// request (another path or method, a missing or different state, neither code nor error), which
// the listener answers 404 and keeps waiting.
std::optional<LoopbackRedirect> parseLoopbackRequest(std::string_view head, const std::string& expectedState);

// The form body of the code's exchange at the token address.
std::string googleTokenRequestBody(const GoogleLoopbackConfig& c, const std::string& code,
                                   const std::string& verifier, const std::string& redirectUri);
// The identity token of the token address's JSON reply; none when the reply has none.
std::optional<std::string> idTokenFromTokenReply(std::string_view json);

}  // namespace tavo::ui::account
