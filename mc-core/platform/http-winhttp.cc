// HTTP through WinHTTP, the system's own client (its TLS and its proxy settings).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <memory>
#include <chrono>
#include <optional>

#include "mc-core/platform/http.h"
#include "mc-core/platform/error.h"
#include "mc-core/platform/text-win32.h"

namespace qm::platform {
namespace {

constexpr DWORD kMaxRedirects = 5;
constexpr DWORD kPieceSize = 512 * 1024;  // fewer, larger pieces of a large body

struct InternetDeleter {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

std::string last_error_text() { return platform::os_error_text(static_cast<int>(GetLastError())); }

// A fragment names things for us (such as a digest) and is never part of the request.
std::string without_fragment(const std::string& url) { return url.substr(0, url.find('#')); }

using Clock = std::chrono::steady_clock;

// WinHTTP's time-outs count per step. Each step gets the stall limit, or what is left of the
// overall limit when that is less. The wait for the answer's head has a time-out of its own.
struct StepLimits {
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> stall;
};

bool limit_steps(HINTERNET request, const StepLimits& limits) {
  if (!limits.deadline && !limits.stall) return true;  // WinHTTP's own per-step defaults
  long long ms = 0x7fffffff;
  if (limits.stall) ms = limits.stall->count();
  if (limits.deadline)
    ms = std::min<long long>(ms, std::chrono::ceil<std::chrono::milliseconds>(*limits.deadline - Clock::now()).count());
  int step = static_cast<int>(std::clamp<long long>(ms, 1, 0x7fffffff));
  DWORD head = static_cast<DWORD>(step);
  return WinHttpSetTimeouts(request, step, step, step, step) &&
         WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);
}

struct Request {
  Internet session, connection, request;
  std::string failure;  // why it could not be made
};

// Opens a session, a connection and a request for `url`, which must be http or https.
Request open_request(const std::string& url, const wchar_t* verb, const std::string& user_agent) {
  Request r;
  std::wstring wide_agent = platform::to_utf16(user_agent);
  const wchar_t* agent = user_agent.empty() ? nullptr : wide_agent.c_str();  // none sends no User-Agent
  // The system's proxy settings where the system offers them (Windows 8.1 and later).
  r.session.reset(
      WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!r.session)
    r.session.reset(
        WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!r.session) {
    r.failure = "无法创建 HTTP 客户端：" + last_error_text();
    return r;
  }
  std::wstring wide = platform::to_utf16(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    r.failure = url.empty() ? "No URL set" : last_error_text();
    return r;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    r.failure = "Protocol \"" + platform::to_utf8({parts.lpszScheme, parts.dwSchemeLength}) + "\" not supported";
    return r;
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                      std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  r.connection.reset(WinHttpConnect(r.session.get(), host.c_str(), parts.nPort, 0));
  if (!r.connection) {
    r.failure = last_error_text();
    return r;
  }
  r.request.reset(WinHttpOpenRequest(r.connection.get(), verb, path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!r.request) {
    r.failure = last_error_text();
    return r;
  }
  // WinHTTP speaks only http and https, so redirects go nowhere else; from https to http is
  // allowed, as with libcurl on Linux.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
  WinHttpSetOption(r.request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD redirects = kMaxRedirects;
  WinHttpSetOption(r.request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
  return r;
}

std::optional<uint64_t> number_header(HINTERNET request, DWORD query) {
  wchar_t text[32];
  DWORD size = sizeof text;
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text, &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  uint64_t value = 0;
  size_t n = size / sizeof(wchar_t);
  if (n == 0) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < L'0' || text[i] > L'9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(text[i] - L'0');
  }
  return value;
}

std::string text_header(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return "";
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return "";
  text.resize(size / sizeof(wchar_t));
  return platform::to_utf8(text);
}

bool has_header(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

HttpGetFailure::Cause cause_of(DWORD code) {
  using Cause = HttpGetFailure::Cause;
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
      return Cause::refused;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Cause::name_not_resolved;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return Cause::tls;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
      return Cause::cut_short;
    default:
      return Cause::other;
  }
}

}  // namespace

HttpGetResult http_get(const HttpGetRequest& get, const BodyFn& observe, const ProgressFn& progress) {
  StepLimits limits{std::nullopt, get.stall};
  if (get.limit) limits.deadline = Clock::now() + *get.limit;
  HttpGetResult result;
  using Cause = HttpGetFailure::Cause;
  auto fail = [&](HttpGetFailure::Stage stage, std::string description, Cause cause = Cause::other) {
    result.failure = {stage, std::move(description), cause};
    return result;
  };
  auto last_byte = Clock::now();
  // A step that timed out: the stall rule's words when nothing came for that long.
  auto step_failed = [&](HttpGetFailure::Stage stage) {
    DWORD code = GetLastError();
    // Wine's WinHTTP says WSAETIMEDOUT where Windows says ERROR_WINHTTP_TIMEOUT.
    const bool timed_out = code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
    if (timed_out && get.stall && Clock::now() - last_byte >= *get.stall)
      return fail(stage, stalled_text(*get.stall), Cause::own_words);
    return fail(stage, platform::os_error_text(static_cast<int>(code)), timed_out ? Cause::timed_out : cause_of(code));
  };
  Request r = open_request(without_fragment(get.url), L"GET", get.user_agent);
  if (!r.failure.empty()) return fail(HttpGetFailure::Stage::request, r.failure);
  HINTERNET request = r.request.get();
  std::wstring head;
  if (get.range)
    for (const std::string& line : range_headers(*get.range)) head += platform::to_utf16(line) + L"\r\n";
  if (!limit_steps(request, limits)) return fail(HttpGetFailure::Stage::request, last_error_text());
  if (!WinHttpSendRequest(request, head.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : head.c_str(),
                          head.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request, nullptr))
    return step_failed(HttpGetFailure::Stage::request);
  uint64_t status = number_header(request, WINHTTP_QUERY_STATUS_CODE).value_or(0);
  result.status = static_cast<int>(std::min<uint64_t>(status, 999));
  if (status >= 400)
    return fail(HttpGetFailure::Stage::request, "The requested URL returned error: " + std::to_string(status),
                Cause::http_status);
  if (status >= 300 && status < 400 && has_header(request, WINHTTP_QUERY_LOCATION))
    return fail(HttpGetFailure::Stage::request, "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
  // From here on the final answer's head has arrived: what fails is reading its body.
  std::optional<uint64_t> announced = number_header(request, WINHTTP_QUERY_CONTENT_LENGTH);
  std::optional<uint64_t> length = announced;  // this answer's body
  uint64_t before = 0;                         // the whole body's bytes before this answer's
  result.validator =
      range_validator(text_header(request, WINHTTP_QUERY_ETAG), text_header(request, WINHTTP_QUERY_LAST_MODIFIED));
  if (status == 206 && get.range) {
    std::string content_range = text_header(request, WINHTTP_QUERY_CONTENT_RANGE);
    if (std::string mismatch = range_mismatch(*get.range, content_range); !mismatch.empty())
      return fail(HttpGetFailure::Stage::body, mismatch, Cause::own_words);
    result.continues_range = true;
    before = get.range->from;
    announced = content_range_total(content_range);
    if (!announced) announced = get.range->total;
  }
  result.total = announced;
  if (get.hold_body && length && *length <= get.max_body) result.body.reserve(static_cast<size_t>(*length));
  uint64_t received = 0;  // this answer's body so far, held or not
  std::unique_ptr<char[]> piece(new char[kPieceSize]);
  for (;;) {
    if (limits.deadline && Clock::now() >= *limits.deadline)
      return fail(HttpGetFailure::Stage::body, platform::os_error_text(ERROR_WINHTTP_TIMEOUT), Cause::timed_out);
    // Waits for what has arrived and reads only that: a read of a whole piece would wait until
    // the piece is full, and a slow download would tell its progress in large jumps.
    DWORD available = 0, n = 0;
    if (!limit_steps(request, limits)) return fail(HttpGetFailure::Stage::body, last_error_text());
    if (!WinHttpQueryDataAvailable(request, &available)) return step_failed(HttpGetFailure::Stage::body);
    if (available > 0 && !WinHttpReadData(request, piece.get(), std::min<DWORD>(available, kPieceSize), &n))
      return step_failed(HttpGetFailure::Stage::body);
    if (n == 0) break;
    last_byte = Clock::now();
    if (received + n > get.max_body)
      return fail(HttpGetFailure::Stage::body, "服务器的回答超过 " + std::to_string(get.max_body) + " 字节",
                  Cause::own_words);
    if (get.hold_body) result.body.append(piece.get(), n);
    if (observe) observe(BodyPiece{before + received, announced, std::string_view(piece.get(), n)});
    received += n;
    if (progress) progress(TransferProgress{before + received, announced});
  }
  if (length && received < *length)
    return fail(HttpGetFailure::Stage::body,
                "transfer closed with " + std::to_string(*length - received) + " bytes remaining to read",
                Cause::cut_short);
  result.ok = true;
  return result;
}

void http_post_and_forget(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                          std::chrono::milliseconds limit) {
  StepLimits limits{Clock::now() + limit, std::nullopt};
  Request r = open_request(url, L"POST", "");
  if (!r.failure.empty()) return;
  HINTERNET request = r.request.get();
  std::wstring head;
  for (const std::string& h : headers) head += platform::to_utf16(h) + L"\r\n";
  if (!limit_steps(request, limits)) return;
  if (!WinHttpSendRequest(request, head.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : head.c_str(),
                          head.empty() ? 0 : static_cast<DWORD>(-1), const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0))
    return;
  (void)WinHttpReceiveResponse(request, nullptr);  // the answer's head; its body is not read
}

}  // namespace qm::platform
