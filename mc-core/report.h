// The report of the forwarded ports to the operator's site.
#pragma once

#include <cstdint>
#include <string>

#include "mc-core/config.h"

namespace qm {

// `site` without its trailing slashes, then "/api/report".
std::string report_url(const std::string& site);
// True when report_url(site) is the site's own "/api/report": an http or https address with a
// host, and nothing that would move the report elsewhere (a query, a fragment, a NUL byte or
// another control character, a blank, a backslash).
bool site_takes_reports(const std::string& site);
// {"local_port":N,"remote_port":M}
std::string report_body(uint16_t lan_port, uint16_t remote_port);

// Fire and forget: at most 5 s, the answer never read, every outcome dropped. No request for an
// empty site or token, a site that does not take reports, nor a token that cannot travel in a
// header.
void send_report(const AppConfig& config, uint16_t lan_port);

}  // namespace qm
