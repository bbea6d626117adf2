#include "mc-core/report.h"

#include <cctype>
#include <chrono>
#include <string_view>
#include <nlohmann/json.hpp>

#include "mc-core/platform/http.h"

namespace qm {

std::string report_url(const std::string& site) {
  size_t end = site.find_last_not_of('/');
  return (end == std::string::npos ? std::string() : site.substr(0, end + 1)) + "/api/report";
}

std::string report_body(uint16_t lan_port, uint16_t remote_port) {
  nlohmann::ordered_json j;
  j["local_port"] = lan_port;
  j["remote_port"] = remote_port;
  return j.dump();
}

namespace {

// A line break or other control character would end the header early and let the token
// write headers of its own.
bool fits_in_header(const std::string& value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool starts_with_lower(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

bool site_takes_reports(const std::string& site) {
  std::string_view rest = site;
  if (starts_with_lower(rest, "https://"))
    rest.remove_prefix(8);
  else if (starts_with_lower(rest, "http://"))
    rest.remove_prefix(7);
  else
    return false;
  // "?" and "#" would put "/api/report" into a query or a fragment, a NUL byte would cut the
  // address, and a control character, a blank or a backslash is read differently by different
  // parsers.
  for (unsigned char c : rest)
    if (c <= 0x20 || c == 0x7F || c == '?' || c == '#' || c == '\\') return false;
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host =
      authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  return !host.empty() && host[0] != ':';
}

void send_report(const AppConfig& config, uint16_t lan_port) {
  if (config.site.empty() || config.token.empty() || !fits_in_header(config.token)) return;
  if (!site_takes_reports(config.site)) return;
  platform::http_post_and_forget(report_url(config.site),
                                 {"X-Frp-Token: " + config.token, "Content-Type: application/json"},
                                 report_body(lan_port, config.remote_port), std::chrono::seconds(5));
}

}  // namespace qm
