#include "report.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "http.h"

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

}  // namespace

void send_report(const AppConfig& config, uint16_t lan_port) {
  if (config.site.empty() || config.token.empty() || !fits_in_header(config.token)) return;
  http_post_and_forget(report_url(config.site), {"X-Frp-Token: " + config.token, "Content-Type: application/json"},
                       report_body(lan_port, config.remote_port), std::chrono::seconds(5));
}

}  // namespace qm
