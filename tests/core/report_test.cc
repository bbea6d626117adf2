/*
 * Checks how a configured site and token become a JSON POST to the site's "/api/report", and when
 * no request may leave at all. The URL and body builders are tested as plain string functions; the
 * other tests call send_report against a local HTTP server and then read the requests it recorded.
 * Those reads follow at once, so they rely on send_report having finished its exchange when it
 * returns.
 */
#include "mc-core/report.h"

#include <gtest/gtest.h>

#include "tests/support/http_test_server.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(ReportUrl, TrailingSlashesGo) {
  // Only slashes at the end are dropped. Spaces stay, and "/" shrinks to nothing, which leaves a
  // path without a host.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://s", "https://s/api/report"},
      {"https://s/", "https://s/api/report"},
      {"https://s//", "https://s/api/report"},
      {"https://s/base/", "https://s/base/api/report"},
      {"/", "/api/report"},
      {"//", "/api/report"},
      {" https://s ", " https://s /api/report"},
  };
  for (const auto& [site, url] : cases) EXPECT_EQ(report_url(site), url) << site;
  EXPECT_EQ(report_body(51234, 25565), R"({"local_port":51234,"remote_port":25565})");
}

class Report : public ::testing::Test {
 protected:
  AppConfig config(const std::string& site, const std::string& token) {
    AppConfig c = default_config();
    c.site = site;
    c.token = token;
    return c;
  }
  // gtest builds a new fixture for each test, so the request counts below start at zero.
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

// The line break in the third token would otherwise start a header of its own. The site "/" is not
// empty, but names no scheme or host.
TEST_F(Report, NoRequestWithoutSiteOrTokenOrWithAnUnsafeToken) {
  send_report(config("", "t"), 1);
  send_report(config(server_.url(""), ""), 1);
  send_report(config(server_.url(""), "t\r\nX-Injected: 1"), 1);
  send_report(config("/", "t"), 1);
  EXPECT_TRUE(server_.requests().empty());
}

// Each site either gets its report at its own "/api/report" or gets none: nothing in it may move
// the report to another path, another host or another scheme.
TEST_F(Report, OnlyASitesOwnReportAddressIsUsed) {
  server_.answer("/api/report", {200, "ok"});
  const std::string base = "127.0.0.1:" + std::to_string(server_.port());
  struct Case {
    std::string site;
    std::string path;  // empty: no request
  };
  // "%3F" stays encoded, so it starts no query. The explicit length 4 keeps the NUL byte, where a
  // plain literal would end at "/a".
  const std::vector<Case> cases = {
      {"http://" + base, "/api/report"},
      {"HTTP://" + base + "/base//", "/base/api/report"},
      {"http://" + base + "/a%3Fb", "/a%3Fb/api/report"},
      {"http://" + base + "/?q=", ""},
      {"http://" + base + "/base?", ""},
      {"http://" + base + "/#part", ""},
      {"http://" + base + "#", ""},
      {"http://" + base + std::string("/a\0b", 4), ""},
      {"http://" + base + "/a\r\nX: 1", ""},
      {"http://" + base + "/a b", ""},
      {" http://" + base, ""},
      {"http://" + base + "\\@example.org", ""},
      {"http:/" + base, ""},
      {"http://", ""},
      {"http://user@", ""},
      {"ftp://" + base, ""},
      {base, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    // Requests pile up across the cases, so each case is judged by the increase: one with a path,
    // none without.
    size_t before = server_.requests().size();
    send_report(config(c.site, "t"), 1);
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + (c.path.empty() ? 0 : 1));
    if (!c.path.empty()) {
      EXPECT_EQ(requests.back().path, c.path);
    }
    // The predicate must agree with what send_report just did for the same site.
    EXPECT_EQ(site_takes_reports(c.site), !c.path.empty());
  }
}

TEST_F(Report, RefusalsAndSilenceEndWithinTheDeadline) {
  server_.answer("/a/api/report", {401, "no"});
  server_.answer("/b/api/report", {500, "broken"});
  // The answer is held back for 20000 ms, so a sender that waited for it would overrun the 6 s
  // limit.
  server_.answer("/c/api/report", {200, "late", "", 20000});
  for (const char* base : {"/a", "/b", "/c"}) {
    auto begin = std::chrono::steady_clock::now();
    send_report(config(server_.url(base), "t"), 1);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, test::scaled(6s)) << base;
  }
  // One request per base: neither the 401 nor the 500 leads to another try.
  EXPECT_EQ(server_.requests().size(), 3u);
}

}  // namespace
}  // namespace qm
