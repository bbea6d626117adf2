// Who may talk to the program's loopback web server: the rules every request passes before
// anything else looks at it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The header that carries the run's secret. The page's address holds the secret in its
// fragment, which a browser never sends; the transport script puts it here.
inline constexpr const char* kSecretHeader = "X-Quillmarsh-Secret";

// The first page of a browser the player's page file sends: POST of "/" with the secret as the
// form field of this name. A form cannot send a header, and the page file is a file of the
// player's alone, whose page has the opaque origin "null".
inline constexpr const char* kSecretField = "secret";

// The page never sends the secret: a server that is not the program (a stranger who took the
// port after the program ended) would learn it. Each request carries a fresh nonce in
// kNonceHeader and page_signature of it in kSignatureHeader; each answer to such a request
// carries answer_proof in kAnswerProofHeader, which only the program that holds the secret can
// write, and which the page checks before it believes the answer.
inline constexpr const char* kSignatureHeader = "X-Quillmarsh-Signature";
inline constexpr const char* kAnswerProofHeader = "X-Quillmarsh-Proof";

// A second start's challenge: GET of this path with a nonce in kNonceHeader is answered with
// proof_of_secret (loopback_server.h), by which the server shows it knows the secret without
// anyone sending it.
inline constexpr const char* kProofPath = "/proof";
inline constexpr const char* kNonceHeader = "X-Quillmarsh-Nonce";

// What the guard looks at. A header that came more than once counts as not given at all.
struct RequestFacts {
  std::string method, path;
  std::optional<std::string> host, origin, secret, fetch_site;  // fetch_site: Sec-Fetch-Site
  std::optional<std::string> nonce, signature;                  // kNonceHeader, kSignatureHeader
  bool repeated_header = false;  // Host, Origin, Sec-Fetch-Site, the secret, the nonce or the signature came twice
};

enum class Admission {
  page,        // the page itself: it holds nothing secret, and its request cannot carry the secret
  first_page,  // the page posted from the page file: its route checks the secret in the body
  bridge,      // a request that presented the secret, or its nonce signed with it
  proof,       // a second start's challenge: its answer proves the secret and gives nothing of it
  refused,
};

struct Verdict {
  Admission admission = Admission::refused;
  std::string why;  // when refused: a short reason, without the secret
};

// The server's own origin, "http://127.0.0.1:PORT", and the Host its requests carry.
std::string loopback_origin(uint16_t port);
std::string loopback_host(uint16_t port);

// In this order: the Host must be the loopback address and the server's port (a web site
// whose name leads to 127.0.0.1 sends its own name); an Origin, when sent, must be the server's
// own (a POST of "/" may come from the page file, whose origin is "null"); a browser's
// Sec-Fetch-Site, when sent, must not say another site (but the page may be opened or posted
// from anywhere); then only GET or HEAD of "/", POST of "/" (its route checks the secret in its
// body) and GET of kProofPath pass without the secret header, everything else must present it (a
// second start) or a signed nonce (the page).
Verdict check_request(const RequestFacts& request, uint16_t port, std::string_view secret);

// A nonce of the page or of a second start: 32 to 128 characters.
bool is_page_nonce(std::string_view nonce);
// HMAC-SHA-256 under the secret, in hexadecimal, of "quillmarsh-request:NONCE".
std::string page_signature(std::string_view secret, std::string_view nonce);
// True when the request's nonce is signed with the secret.
bool signed_by_page(const RequestFacts& request, std::string_view secret);
// HMAC-SHA-256 under the secret, in hexadecimal, of "quillmarsh-answer:NONCE\n" and the
// answer's body (empty for an event stream, whose proof comes with its head).
std::string answer_proof(std::string_view secret, std::string_view nonce, std::string_view body);

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view given, std::string_view expected);

}  // namespace qm
