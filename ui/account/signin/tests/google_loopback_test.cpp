// The pieces of the Google sign-in through the browser and a loopback listener: the PKCE
// challenge (RFC 7636's example), the authorization address, the redirect the listener accepts
// (only with App's state), the token exchange's body and the identity token of its reply.
#include "ui/account/signin/google_loopback.hpp"

#include <gtest/gtest.h>

#include <set>

#include "ui/shell/router.hpp"

namespace tavo::ui::account {
namespace {

TEST(GoogleLoopback, PkceChallengeIsTheBase64UrlOfTheVerifiersSha256) {
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::set<std::string> seen;
  // Repeated because the verifier is random: one round could miss a character outside the set, and
  // the count after the loop needs several values to show that none repeats.
  for (int i = 0; i < 20; ++i) {
    const Pkce p = makePkce();
    // An empty verifier, the sign of a failed random source, ends the test here.
    ASSERT_EQ(p.verifier.size(), 64u);
    EXPECT_EQ(p.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
              std::string::npos);
    EXPECT_EQ(p.challenge, pkceChallenge(p.verifier));
    seen.insert(p.verifier);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(GoogleLoopback, AuthorizationAddressCarriesTheChallengeAndState) {
  // The space and "&" in the client and the "=" in the state would break or split the query if
  // they went in unencoded.
  const GoogleLoopbackConfig c{"https://accounts.test/auth", "https://tokens.test/token", "client 1&x"};
  const std::string url = googleAuthorizationUrl(c, "http://127.0.0.1:4711/", "st=1", "CH_ALLENGE");
  // rfind from position 0 can match only at the start, so this tests the prefix.
  ASSERT_EQ(url.rfind("https://accounts.test/auth?", 0), 0u) << url;
  // Reading the query back leaves the parameters' order open, while comparing the whole map still
  // catches a missing, extra or wrongly encoded one.
  const auto q = parseQuery(url.substr(url.find('?') + 1));
  EXPECT_EQ(q, (std::map<std::string, std::string>{{"response_type", "code"},
                                                   {"client_id", "client 1&x"},
                                                   {"redirect_uri", "http://127.0.0.1:4711/"},
                                                   {"scope", "openid email"},
                                                   {"code_challenge", "CH_ALLENGE"},
                                                   {"code_challenge_method", "S256"},
                                                   {"state", "st=1"}}));
}

TEST(GoogleLoopback, TheListenerTakesOnlyItsOwnRedirect) {
  // An absent code means the request must be refused; otherwise both texts are compared. The first
  // case also shows the decoding, "4%2F0Ab" to "4/0Ab", and that the state may come before the
  // code.
  struct Case {
    const char* head;
    std::optional<std::string> code, error;
  } cases[] = {
      {"GET /?state=S1&code=4%2F0Ab HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "4/0Ab", ""},
      {"GET /?error=access_denied&state=S1 HTTP/1.1\r\n\r\n", "", "access_denied"},
      {"GET /?code=c&state=S2 HTTP/1.1\r\n\r\n", std::nullopt, std::nullopt},   // another state
      {"GET /?code=c HTTP/1.1\r\n\r\n", std::nullopt, std::nullopt},            // none
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", std::nullopt, std::nullopt},
      {"GET /other?code=c&state=S1 HTTP/1.1\r\n\r\n", std::nullopt, std::nullopt},
      {"POST /?code=c&state=S1 HTTP/1.1\r\n\r\n", std::nullopt, std::nullopt},
      {"GET /?state=S1 HTTP/1.1\r\n\r\n", std::nullopt, std::nullopt},          // neither code nor error
      {"GET /?code=c&state=S1", std::nullopt, std::nullopt},                    // no version
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    const auto r = parseLoopbackRequest(k.head, "S1");
    // An assertion, not an expectation, because the lines below dereference k.code and k.error.
    ASSERT_EQ(r.has_value(), k.code.has_value()) << k.head;
    if (r) {
      EXPECT_EQ(r->code, *k.code);
      EXPECT_EQ(r->error, *k.error);
    }
  }
  // Both states are empty and so equal, yet the request is refused: a sign-in that issued no state
  // accepts no redirect.
  EXPECT_FALSE(parseLoopbackRequest("GET /?code=c&state= HTTP/1.1\r\n\r\n", ""));  // no state issued
}

TEST(GoogleLoopback, TokenExchangeBodyAndReply) {
  // The endpoints stay empty because the body is built from the client id alone.
  const GoogleLoopbackConfig c{"", "", "cid"};
  // The space in the code must become "%20" and its slash "%2F".
  EXPECT_EQ(googleTokenRequestBody(c, "4/0A b", "ver", "http://127.0.0.1:9/"),
            "grant_type=authorization_code&code=4%2F0A%20b&client_id=cid&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2F"
            "&code_verifier=ver");
  EXPECT_EQ(idTokenFromTokenReply(R"({"access_token":"a","id_token":"eyJ.x.y","expires_in":3599})"), "eyJ.x.y");
  // In turn: no text, cut-off JSON, an array, no token, an empty token and a token that is a
  // number. None may throw, and each gives no token.
  for (const char* bad : {"", "{", "[]", R"({"access_token":"a"})", R"({"id_token":""})", R"({"id_token":5})"})
    EXPECT_FALSE(idTokenFromTokenReply(bad)) << bad;
}

}  // namespace
}  // namespace tavo::ui::account
