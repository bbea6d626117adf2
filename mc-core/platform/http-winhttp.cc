// HTTP through WinHTTP, the system's own client (its TLS and its proxy settings).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/http.h"
#include "platform/error.h"
#include "platform/text-win32.h"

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

// WinHTTP's time-outs count per step; each step gets what is left of the overall limit. The
// wait for the answer's head has a time-out of its own.
bool limit_steps(HINTERNET request, Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  int ms = static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
  DWORD head = static_cast<DWORD>(ms);
  return WinHttpSetTimeouts(request, ms, ms, ms, ms) &&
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
  r.session.reset(WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  if (!r.session)
    r.session.reset(WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0));
  if (!r.session) {
    r.failure = "cannot create an HTTP client: " + last_error_text();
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

bool has_header(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

}  // namespace

HttpGetResult http_get(const std::string& url, const std::string& user_agent, std::chrono::milliseconds limit,
                       size_t max_body, const std::function<void(std::string_view)>& observe,
                       const ProgressFn& progress) {
  auto deadline = Clock::now() + limit;
  HttpGetResult result;
  auto fail = [&](HttpGetFailure::Stage stage, std::string description) {
    result.failure = {stage, std::move(description)};
    return result;
  };
  Request r = open_request(without_fragment(url), L"GET", user_agent);
  if (!r.failure.empty()) return fail(HttpGetFailure::Stage::request, r.failure);
  HINTERNET request = r.request.get();
  if (!limit_steps(request, deadline) ||
      !WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request, nullptr))
    return fail(HttpGetFailure::Stage::request, last_error_text());
  uint64_t status = number_header(request, WINHTTP_QUERY_STATUS_CODE).value_or(0);
  if (status >= 400)
    return fail(HttpGetFailure::Stage::request, "The requested URL returned error: " + std::to_string(status));
  if (status >= 300 && status < 400 && has_header(request, WINHTTP_QUERY_LOCATION))
    return fail(HttpGetFailure::Stage::request, "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
  // From here on the final answer's head has arrived: what fails is reading its body.
  std::optional<uint64_t> announced = number_header(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (announced && *announced <= max_body) result.body.reserve(static_cast<size_t>(*announced));
  std::unique_ptr<char[]> piece(new char[kPieceSize]);
  for (;;) {
    if (Clock::now() >= deadline) return fail(HttpGetFailure::Stage::body, platform::os_error_text(ERROR_WINHTTP_TIMEOUT));
    // Waits for what has arrived and reads only that: a read of a whole piece would wait until
    // the piece is full, and a slow download would tell its progress in large jumps.
    DWORD available = 0, n = 0;
    if (!limit_steps(request, deadline) || !WinHttpQueryDataAvailable(request, &available))
      return fail(HttpGetFailure::Stage::body, last_error_text());
    if (available > 0 &&
        !WinHttpReadData(request, piece.get(), std::min<DWORD>(available, kPieceSize), &n))
      return fail(HttpGetFailure::Stage::body, last_error_text());
    if (n == 0) break;
    if (result.body.size() + n > max_body)
      return fail(HttpGetFailure::Stage::body, "the response is larger than " + std::to_string(max_body) + " bytes");
    result.body.append(piece.get(), n);
    if (observe) observe(std::string_view(piece.get(), n));
    if (progress) progress(TransferProgress{result.body.size(), announced});
  }
  if (announced && result.body.size() < *announced)
    return fail(HttpGetFailure::Stage::body,
                "transfer closed with " + std::to_string(*announced - result.body.size()) + " bytes remaining to read");
  result.ok = true;
  return result;
}

void http_post_and_forget(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                          std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  Request r = open_request(url, L"POST", "");
  if (!r.failure.empty()) return;
  HINTERNET request = r.request.get();
  std::wstring head;
  for (const std::string& h : headers) head += platform::to_utf16(h) + L"\r\n";
  if (!limit_steps(request, deadline)) return;
  if (!WinHttpSendRequest(request, head.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : head.c_str(),
                          head.empty() ? 0 : static_cast<DWORD>(-1), const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0))
    return;
  (void)WinHttpReceiveResponse(request, nullptr);  // the answer's head; its body is not read
}

}  // namespace qm::platform
