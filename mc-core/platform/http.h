// HTTP, per library: libcurl on Linux (http-curl.cc), WinHTTP on Windows (http-winhttp.cc). The
// download of the tunnel client and the report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "mc-core/base/result.h"

namespace qm::platform {

struct HttpGetFailure {
  enum class Stage { request, body } stage;  // no answer (or a status of 400 or more), or the body failed
  std::string description;                   // the HTTP library's words, or this program's own
  // What went wrong, as far as the player can do something about it.
  enum class Cause {
    other,
    refused,            // nothing accepts connections at the address
    timed_out,          // no answer within the time
    name_not_resolved,  // the host's name has no address
    tls,                // the secure connection failed (a certificate, a proxy in between)
    http_status,        // an answer of 400 or more: `status` holds it
    cut_short,          // the connection ended before the whole body
    own_words,          // `description` is this program's own Chinese sentence
  } cause = Cause::other;
};

// A request for the rest of a body: from byte `from` on, and only while the resource is still the
// one `validator` (a strong ETag or a Last-Modified date) names (If-Range); otherwise the server
// sends the whole body. `total` is the whole body's length as the first answer gave it.
struct HttpRange {
  uint64_t from = 0;
  std::string validator;
  std::optional<uint64_t> total;
};

// A GET with exactly one header of our own (User-Agent), and Range with If-Range for the rest of
// a body; redirects only to http and https and at most five; the body held in memory up to
// `max_body` bytes.
struct HttpGetRequest {
  std::string url;  // a fragment is never sent
  std::string user_agent;
  std::optional<std::chrono::milliseconds> limit;  // the whole request, body included
  std::optional<std::chrono::milliseconds> stall;  // the most time without a byte, head or body
  size_t max_body = 0;
  std::optional<HttpRange> range;
  // False: the body is handed to `observe` only, never held in the result (its length still
  // counts against `max_body`).
  bool hold_body = true;
};

struct HttpGetResult {
  bool ok = false;
  std::string body;  // the final answer's body; on a failure, what of it arrived
  HttpGetFailure failure{HttpGetFailure::Stage::request, ""};
  int status = 0;  // the final answer's status; 0 when none arrived
  // True for a 206 that continues the range asked for: `body` starts at its `from`. A 206 that
  // does not (another first byte, another whole length) fails before its body is read.
  bool continues_range = false;
  std::optional<uint64_t> total;  // the whole body's length when the answer gave it
  std::string validator;          // the answer's strong ETag, else its Last-Modified; "" when none
};

// How much of a body has arrived, and its announced length when the server gave one. For a
// 206 both count the whole body: the bytes before the range are done.
struct TransferProgress {
  uint64_t done = 0;
  std::optional<uint64_t> total;
  bool operator==(const TransferProgress&) const = default;
};
using ProgressFn = std::function<void(const TransferProgress&)>;

// A piece of the final answer's body as it arrives, and where it lies in the whole body: the
// first piece of a 206 that continues a range lies at the range's `from`, else at 0.
struct BodyPiece {
  uint64_t at = 0;
  std::optional<uint64_t> total;  // the whole body's length when the answer gave it
  std::string_view bytes;
};
using BodyFn = std::function<void(const BodyPiece&)>;

// `observe`, when given, sees each piece of the body as it arrives (to hash and unpack it
// meanwhile); `progress`, when given, is told the body's length so far after each piece.
HttpGetResult http_get(const HttpGetRequest& request, const BodyFn& observe = {}, const ProgressFn& progress = {});

// The same with an overall time limit only.
inline HttpGetResult http_get(const std::string& url, const std::string& user_agent, std::chrono::milliseconds limit,
                              size_t max_body, const BodyFn& observe = {}, const ProgressFn& progress = {}) {
  return http_get(HttpGetRequest{url, user_agent, limit, std::nullopt, max_body, std::nullopt}, observe, progress);
}

// What both backends share.
// The failure text of a transfer that got no byte for `stall`.
std::string stalled_text(std::chrono::milliseconds stall);
// The Range and If-Range header lines (without line ends) that ask for `range`.
std::vector<std::string> range_headers(const HttpRange& range);
// If-Range takes a strong validator only: a strong ETag, else the Last-Modified date.
std::string range_validator(std::string_view etag, std::string_view last_modified);
// Why a 206 with this Content-Range value does not continue `asked`; "" when it does.
std::string range_mismatch(const HttpRange& asked, std::string_view content_range);
// The whole body's length that a Content-Range value ("bytes FIRST-LAST/TOTAL") gives.
std::optional<uint64_t> content_range_total(std::string_view content_range);

// POST whose answer is never read; every outcome is dropped.
void http_post_and_forget(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                          std::chrono::milliseconds limit);

}  // namespace qm::platform
