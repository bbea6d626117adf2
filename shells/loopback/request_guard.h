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

// A second start's challenge: GET of this path with a nonce in kNonceHeader is answered with
// proof_of_secret (loopback_server.h), by which the server shows it knows the secret without
// anyone sending it.
inline constexpr const char* kProofPath = "/proof";
inline constexpr const char* kNonceHeader = "X-Quillmarsh-Nonce";

// What the guard looks at. A header that came more than once counts as not given at all.
struct RequestFacts {
  std::string method, path;
  std::optional<std::string> host, origin, secret, fetch_site;  // fetch_site: Sec-Fetch-Site
  bool repeated_header = false;                                 // Host, Origin, Sec-Fetch-Site or the secret came twice
};

enum class Admission {
  page,        // the page itself: it holds nothing secret, and its request cannot carry the secret
  first_page,  // the page posted from the page file: its route checks the secret in the body
  bridge,      // a request that presented the secret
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
// body) and GET of kProofPath pass without the secret header, everything else must present it.
Verdict check_request(const RequestFacts& request, uint16_t port, std::string_view secret);

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view given, std::string_view expected);

}  // namespace qm
