// Who may talk to the loopback web server: every refusal, and what passes.
#include "shells/loopback/request_guard.h"

#include <gtest/gtest.h>

#include "shells/loopback/loopback_server.h"

namespace qm {
namespace {

// Feeds hand-made request facts to check_request and compares both the admission and the exact
// reason it gives; no socket or server takes part. One helper makes a request with the right Host
// and nothing else, the other copies a request and changes it, so a case can stand one step away
// from a request that is let in. The first test runs its table against one port and one secret.
// The other two tests look at the answer's proof and at the comparison of secrets by themselves.
TEST(RequestGuard, AdmitsThePageAndTheSecretHoldersOnly) {
  const uint16_t port = 40123;
  // host and origin spell out the port above as text. If one of them changes alone, the cases
  // meant to pass are refused as foreign.
  const std::string secret(64, 'a'), host = "127.0.0.1:40123", origin = "http://127.0.0.1:40123";
  // Secret, Origin, Sec-Fetch-Site, nonce and signature stay unset, which stands for a header that
  // was not sent. A case adds what it needs.
  auto request = [&](std::string method, std::string path) {
    RequestFacts r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.host = host;
    return r;
  };
  // Takes the request by value, so the change stays in the copy and page, call and signed_call can
  // be used again by later cases.
  auto with = [&](RequestFacts r, auto change) {
    change(r);
    return r;
  };
  const RequestFacts page = request("GET", "/");
  // A call with everything right. A case that changes one field of it is refused for that field
  // alone.
  const RequestFacts call = with(request("POST", "/call"), [&](RequestFacts& r) {
    r.secret = secret;
    r.origin = origin;
    r.fetch_site = "same-origin";
  });
  // The page's way: a nonce signed with the secret, the secret itself never sent.
  const std::string nonce(32, '5');
  // Drops the secret, so these cases are decided by the signature; with the secret left in, a bad
  // signature might go unnoticed.
  const RequestFacts signed_call = with(call, [&](RequestFacts& r) {
    r.secret.reset();
    r.nonce = nonce;
    r.signature = page_signature(secret, nonce);
  });
  struct Case {
    const char* what;
    RequestFacts request;
    Admission admission;
    // Empty for what is let in, and compared in full otherwise, so a request refused for the wrong
    // reason also fails the test.
    std::string why;
  };
  // The reasons also show the order of the checks. A POST to /call with the origin null and no
  // secret is refused as "foreign origin", so the origin is looked at before the secret. The path
  // is compared whole: /?x is not the page and needs the secret.
  const std::vector<Case> cases = {
      {"the page", page, Admission::page, ""},
      {"the page's head", request("HEAD", "/"), Admission::page, ""},
      {"the page opened from another site", with(page, [](RequestFacts& r) { r.fetch_site = "cross-site"; }),
       Admission::page, ""},
      {"a call of the page", call, Admission::bridge, ""},
      {"a call without Origin or Sec-Fetch-Site (not a browser)",
       with(request("POST", "/call"), [&](RequestFacts& r) { r.secret = secret; }), Admission::bridge, ""},
      {"the event stream", with(request("GET", "/events"), [&](RequestFacts& r) { r.secret = secret; }),
       Admission::bridge, ""},
      // The page file's form: a file's page has the origin "null" and is another site.
      {"the page posted from the page file",
       with(request("POST", "/"),
            [](RequestFacts& r) {
              // This pair passes for a POST to / only; the same origin on /call is refused. No
              // secret is needed at this step, and first_page is an admission of its own because
              // the secret is still to be found in the body, which the server's tests cover.
              r.origin = "null";
              r.fetch_site = "cross-site";
            }),
       Admission::first_page, ""},
      {"the page posted from another site",
       with(request("POST", "/"), [](RequestFacts& r) { r.origin = "https://evil.example"; }), Admission::refused,
       "foreign origin"},
      {"the page posted under a foreign name",
       with(request("POST", "/"), [](RequestFacts& r) { r.host = "evil.example:40123"; }), Admission::refused,
       "foreign host"},
      {"another path posted from a file", with(request("POST", "/call"), [](RequestFacts& r) { r.origin = "null"; }),
       Admission::refused, "foreign origin"},
      {"a second start's challenge", request("GET", "/proof"), Admission::proof, ""},
      {"the challenge from another site",
       with(request("GET", "/proof"), [](RequestFacts& r) { r.fetch_site = "cross-site"; }), Admission::refused,
       "request from another site"},
      {"the challenge posted", request("POST", "/proof"), Admission::refused, "no secret"},
      {"no secret", with(call, [](RequestFacts& r) { r.secret.reset(); }), Admission::refused, "no secret"},
      {"a wrong secret", with(call, [](RequestFacts& r) { r.secret = std::string(64, 'b'); }), Admission::refused,
       "wrong secret"},
      {"a secret one character short", with(call, [&](RequestFacts& r) { r.secret = secret.substr(1); }),
       Admission::refused, "wrong secret"},
      {"an empty secret", with(call, [](RequestFacts& r) { r.secret = ""; }), Admission::refused, "wrong secret"},
      {"another path without the secret", request("GET", "/index.html"), Admission::refused, "no secret"},
      {"the page with a query", request("GET", "/?x"), Admission::refused, "no secret"},
      {"a name that leads to 127.0.0.1", with(call, [](RequestFacts& r) { r.host = "evil.example:40123"; }),
       Admission::refused, "foreign host"},
      {"the page under a foreign name", with(page, [](RequestFacts& r) { r.host = "evil.example:40123"; }),
       Admission::refused, "foreign host"},
      {"localhost", with(call, [](RequestFacts& r) { r.host = "localhost:40123"; }), Admission::refused,
       "foreign host"},
      {"another port", with(call, [](RequestFacts& r) { r.host = "127.0.0.1:40124"; }), Admission::refused,
       "foreign host"},
      {"no Host", with(call, [](RequestFacts& r) { r.host.reset(); }), Admission::refused, "foreign host"},
      {"another loopback site", with(call, [](RequestFacts& r) { r.origin = "http://127.0.0.1:8080"; }),
       Admission::refused, "foreign origin"},
      {"a web site", with(call, [](RequestFacts& r) { r.origin = "https://evil.example"; }), Admission::refused,
       "foreign origin"},
      {"an opaque origin", with(call, [](RequestFacts& r) { r.origin = "null"; }), Admission::refused,
       "foreign origin"},
      {"the page fetched by a foreign page", with(page, [](RequestFacts& r) { r.origin = "https://evil.example"; }),
       Admission::refused, "foreign origin"},
      {"another site's request without Origin",
       with(call,
            [](RequestFacts& r) {
              // With Origin gone, Sec-Fetch-Site decides alone. Even same-site is too wide, since
              // a page on another port of the same host counts as that.
              r.origin.reset();
              r.fetch_site = "same-site";
            }),
       Admission::refused, "request from another site"},
      {"a call of the page, signed", signed_call, Admission::bridge, ""},
      {"a signature of another nonce", with(signed_call, [](RequestFacts& r) { r.nonce = std::string(32, '6'); }),
       Admission::refused, "wrong signature"},
      {"a signature under another secret",
       with(signed_call, [&](RequestFacts& r) { r.signature = page_signature(std::string(64, 'b'), nonce); }),
       Admission::refused, "wrong signature"},
      {"a second start's proof as the signature",
       with(signed_call, [&](RequestFacts& r) { r.signature = proof_of_secret(secret, nonce); }), Admission::refused,
       "wrong signature"},
      {"a nonce too short",
       with(signed_call,
            [&](RequestFacts& r) {
              // The signature is made again for the shortened nonce and so fits it. What is wrong
              // is only the length, 31 characters instead of 32.
              r.nonce = nonce.substr(1);
              r.signature = page_signature(secret, *r.nonce);
            }),
       Admission::refused, "wrong signature"},
      {"a signature without its nonce", with(signed_call, [](RequestFacts& r) { r.nonce.reset(); }), Admission::refused,
       "wrong signature"},
      {"a header twice", with(call, [](RequestFacts& r) { r.repeated_header = true; }), Admission::refused,
       "a header that may come once came twice"},
  };
  for (const Case& c : cases) {
    Verdict verdict = check_request(c.request, port, secret);
    EXPECT_EQ(verdict.admission, c.admission) << c.what;
    EXPECT_EQ(verdict.why, c.why) << c.what;
    // A reason may end up in an answer or a log, so it must not quote the secret, not even where
    // the request held the right one.
    EXPECT_EQ(verdict.why.find(secret), std::string::npos) << c.what;
  }
}

// What the page checks an answer by: bound to its nonce, the answer's body and the secret, and
// never one of the other keyed texts.
TEST(RequestGuard, AnAnswersProofBindsTheNonceTheBodyAndTheSecret) {
  // The proof made from these two and one body is the yardstick; the list below departs from it in
  // one point at a time.
  const std::string secret(64, 'a'), nonce(32, '5');
  const std::string proof = answer_proof(secret, nonce, R"({"ok":true})");
  EXPECT_EQ(proof.size(), 64u);
  // The first three change the nonce, the body and the secret in turn. The last two keep secret
  // and nonce but come from the other keyed functions, so a text made for one purpose cannot pass
  // for another.
  for (const std::string& other :
       {answer_proof(secret, std::string(32, '6'), R"({"ok":true})"), answer_proof(secret, nonce, R"({"ok":false})"),
        answer_proof(std::string(64, 'b'), nonce, R"({"ok":true})"), page_signature(secret, nonce),
        proof_of_secret(secret, nonce)})
    EXPECT_NE(proof, other);
}

// Covers a wrong last character, a secret cut short and one that goes on too long: neither a
// common beginning nor an equal length is enough. Two empty strings are equal and still refused,
// so a secret that was never set lets nobody in.
TEST(RequestGuard, SecretsCompareWhole) {
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abd", "abc"));
  EXPECT_FALSE(same_secret("ab", "abc"));
  EXPECT_FALSE(same_secret("abcd", "abc"));
  EXPECT_FALSE(same_secret("", "")) << "an empty secret admits nobody";
}

}  // namespace
}  // namespace qm
