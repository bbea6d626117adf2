/*
 * Checks how a report's address and body are built, then sends reports to a local HTTP server and
 * looks at what arrived. The requests the server recorded are the evidence for success, for
 * refusal to send and for the number of attempts, since send_report's result is not looked at.
 */
#include "report.h"

#include <gtest/gtest.h>

#include "http_server.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(ReportUrl, TrailingSlashesGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://s", "https://s/api/report"},       {"https://s/", "https://s/api/report"},
      {"https://s//", "https://s/api/report"},     {"https://s/base/", "https://s/base/api/report"},
      {"/", "/api/report"},                        {"//", "/api/report"},
      {" https://s ", " https://s /api/report"},
  };
  // All trailing slashes are cut before the path is added, so "//" becomes just "/api/report".
  // Spaces are kept as they are.
  for (const auto& [site, url] : cases) EXPECT_EQ(report_url(site), url) << site;
  EXPECT_EQ(report_body(51234, 25565), R"({"local_port":51234,"remote_port":25565})");
}

// GoogleTest builds a new fixture for each test, so the server starts with no requests and the
// exact counts below hold.
class Report : public ::testing::Test {
 protected:
  AppConfig config(const std::string& site, const std::string& token) {
    AppConfig c = default_config();
    c.site = site;
    c.token = token;
    return c;
  }
  test::HttpServer server_;
};

TEST_F(Report, SendsThePortsWithTheToken) {
  for (const std::string suffix : {"", "/", "//"}) send_report(config(server_.url("") + suffix, "tok en"), 51234);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/report");
    EXPECT_EQ(r.headers["x-frp-token"], "tok en");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.body, R"({"local_port":51234,"remote_port":25565})");
  }
}

TEST_F(Report, NoRequestWithoutSiteOrTokenOrWithAnUnsafeToken) {
  send_report(config("", "t"), 1);
  send_report(config(server_.url(""), ""), 1);
  // A line break in the token would end its header and begin a second one, so nothing may be sent.
  send_report(config(server_.url(""), "t\r\nX-Injected: 1"), 1);
  // This site shortens to "/api/report", which names no host.
  send_report(config("/", "t"), 1);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Report, RefusalsAndSilenceEndWithinTheDeadline) {
  server_.answer("/a/api/report", {401, "no"});
  server_.answer("/b/api/report", {500, "broken"});
  server_.answer("/c/api/report", {200, "late", "", 20000});
  for (const char* base : {"/a", "/b", "/c"}) {
    auto begin = std::chrono::steady_clock::now();
    send_report(config(server_.url(base), "t"), 1);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, 6s) << base;
  }
  // One request per base: neither an error status nor a late answer leads to another try.
  EXPECT_EQ(server_.requests().size(), 3u);
}

}  // namespace
}  // namespace qm
