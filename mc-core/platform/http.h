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

#include "result.h"

namespace qm::platform {

struct HttpGetFailure {
  enum class Stage { request, body } stage;  // no answer (or a status of 400 or more), or the body failed
  std::string description;
};

struct HttpGetResult {
  bool ok = false;
  std::string body;
  HttpGetFailure failure{HttpGetFailure::Stage::request, ""};
};

// How much of a body has arrived, and its announced length when the server gave one.
struct TransferProgress {
  uint64_t done = 0;
  std::optional<uint64_t> total;
  bool operator==(const TransferProgress&) const = default;
};
using ProgressFn = std::function<void(const TransferProgress&)>;

// GET with exactly one header of our own (User-Agent), an overall time limit, redirects only to
// http and https and at most five, and the body held in memory up to `max_body` bytes.
// `observe`, when given, sees each piece of the body as it arrives (to hash it meanwhile);
// `progress`, when given, is told the body's length so far after each piece.
HttpGetResult http_get(const std::string& url, const std::string& user_agent, std::chrono::milliseconds limit,
                       size_t max_body, const std::function<void(std::string_view)>& observe = {},
                       const ProgressFn& progress = {});

// POST whose answer is never read; every outcome is dropped.
void http_post_and_forget(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                          std::chrono::milliseconds limit);

}  // namespace qm::platform
