// What the HTTP backends share: the texts and checks of a download that continues a range.
#include "mc-core/platform/http.h"

#include <charconv>

namespace qm::platform {
namespace {

// Takes the text only when all of it is decimal digits that fit 64 bits: from_chars accepts no
// sign or leading space for an unsigned value, and stopping early, as on "12a", counts as failure.
std::optional<uint64_t> number(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Both positions count from 0 and are inclusive, so 100-199 is 100 bytes.
struct ContentRange {
  uint64_t first = 0, last = 0;
  std::optional<uint64_t> total;  // "*": not told
};

// "bytes FIRST-LAST/TOTAL", TOTAL a number or "*".
std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  // For "100-199/200" the dash is at 3 and the slash at 7, so the last position is the 3
  // characters from 4.
  size_t dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  std::optional<uint64_t> first = number(value.substr(0, dash));
  std::optional<uint64_t> last = number(value.substr(dash + 1, slash - dash - 1));
  std::string_view total_text = value.substr(slash + 1);
  std::optional<uint64_t> total = number(total_text);
  // A missing total is accepted only for a literal "*", since number() gives nullopt for malformed
  // text too. With a total of 200 the last position can be at most 199.
  if (!first || !last || *last < *first || (!total && total_text != "*") || (total && *last >= *total))
    return std::nullopt;
  return ContentRange{*first, *last, total};
}

}  // namespace

std::string stalled_text(std::chrono::milliseconds stall) {
  return "传输停滞：" + std::to_string(stall.count()) + " 毫秒内没有收到任何数据";
}

std::vector<std::string> range_headers(const HttpRange& range) {
  // No end position is given: the request is for everything up to the end, which range_mismatch
  // later holds the answer to.
  std::vector<std::string> lines = {"Range: bytes=" + std::to_string(range.from) + "-"};
  if (!range.validator.empty()) lines.push_back("If-Range: " + range.validator);
  return lines;
}

std::string range_validator(std::string_view etag, std::string_view last_modified) {
  // A weak ETag ("W/...") may not stand in If-Range: the server would always send the whole body.
  if (!etag.empty() && !etag.starts_with("W/")) return std::string(etag);
  // May be empty, and range_headers then sends no If-Range.
  return std::string(last_modified);
}

std::string range_mismatch(const HttpRange& asked, std::string_view content_range) {
  std::optional<ContentRange> got = parse_content_range(content_range);
  if (!got)
    return "服务器对续传请求的回答没有可用的 Content-Range（\"" + std::string(content_range.substr(0, 100)) + "\"）";
  if (got->first != asked.from)
    return "服务器续传的数据从第 " + std::to_string(got->first) + " 字节开始，而不是第 " + std::to_string(asked.from) +
           " 字节";
  if (asked.total && got->total && *got->total != *asked.total)
    return "服务器续传的文件共 " + std::to_string(*got->total) + " 字节，而不是 " + std::to_string(*asked.total) +
           " 字节";
  // The answer's own total comes first, then the one remembered from before; with neither, the end
  // goes unchecked. For a total of 200, a last position of 149 is refused.
  if (std::optional<uint64_t> total = got->total ? got->total : asked.total; total && got->last + 1 != *total)
    return "服务器续传的数据在第 " + std::to_string(got->last) + " 字节处就结束了，没有到文件末尾";
  return "";
}

// Gives nullopt both for "*" and for a malformed value; http_get then falls back to the range's
// own total.
std::optional<uint64_t> content_range_total(std::string_view content_range) {
  std::optional<ContentRange> got = parse_content_range(content_range);
  return got ? got->total : std::nullopt;
}

}  // namespace qm::platform
