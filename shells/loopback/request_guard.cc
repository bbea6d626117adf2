#include "shells/loopback/request_guard.h"

#include "mc-core/platform/sha256.h"

namespace qm {

std::string loopback_host(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string loopback_origin(uint16_t port) { return "http://" + loopback_host(port); }

bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < expected.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

Verdict check_request(const RequestFacts& request, uint16_t port, std::string_view secret) {
  auto refuse = [](std::string why) { return Verdict{Admission::refused, std::move(why)}; };
  if (request.repeated_header) return refuse("a header that may come once came twice");
  if (request.host != loopback_host(port)) return refuse("foreign host");
  const bool is_page = (request.method == "GET" || request.method == "HEAD") && request.path == "/";
  const bool is_first_page = request.method == "POST" && request.path == "/";
  // A form of a local file sends the origin "null"; so may any page of an opaque origin, but
  // none of them knows the secret the route asks for.
  const bool origin_allowed =
      !request.origin || *request.origin == loopback_origin(port) || (is_first_page && *request.origin == "null");
  if (!origin_allowed) return refuse("foreign origin");
  // "none" is a page the user opened themselves; "cross-site" and "same-site" (another port
  // of this machine is the same site) come from other pages. The page may be opened from
  // anywhere: without its fragment it can do nothing.
  if (!is_page && !is_first_page && request.fetch_site && *request.fetch_site != "same-origin")
    return refuse("request from another site");
  if (is_page) return Verdict{Admission::page, ""};
  if (is_first_page) return Verdict{Admission::first_page, ""};
  if (request.method == "GET" && request.path == kProofPath) return Verdict{Admission::proof, ""};
  if (request.secret) {
    if (!same_secret(*request.secret, secret)) return refuse("wrong secret");
    return Verdict{Admission::bridge, ""};
  }
  if (!request.signature) return refuse("no secret");
  if (!signed_by_page(request, secret)) return refuse("wrong signature");
  return Verdict{Admission::bridge, ""};
}

bool is_page_nonce(std::string_view nonce) { return nonce.size() >= 32 && nonce.size() <= 128; }

std::string page_signature(std::string_view secret, std::string_view nonce) {
  return platform::hmac_sha256_hex(secret, "quillmarsh-request:" + std::string(nonce));
}

bool signed_by_page(const RequestFacts& request, std::string_view secret) {
  return !secret.empty() && request.nonce && request.signature && is_page_nonce(*request.nonce) &&
         same_secret(*request.signature, page_signature(secret, *request.nonce));
}

std::string answer_proof(std::string_view secret, std::string_view nonce, std::string_view body) {
  std::string message = "quillmarsh-answer:" + std::string(nonce) + "\n";
  message.append(body);
  return platform::hmac_sha256_hex(secret, message);
}

}  // namespace qm
