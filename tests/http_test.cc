// The HTTP client against a real server on loopback.
#include "http.h"

#include <gtest/gtest.h>

#include "http_server.h"
#include "net_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Each refused target gets a path of its own on the site, and three signs are checked: the request
// fails, the description names the scheme, and nothing reached the listener. The file case names
// no port, so for it only the first two can tell.
TEST(HttpGet, RedirectsGoOnlyToHttpAndHttps) {
  test::HttpServer site;
  test::Listener elsewhere;  // where a followed ftp redirect would connect
  const std::string port = std::to_string(elsewhere.port());
  site.answer("/frp.tar.gz", {200, "archive"});
  site.answer("/moved", {302, "", site.url("/frp.tar.gz")});
  struct Case {
    std::string target;
    const char* scheme;
  };
  // libcurl's own default follows ftp and ftps too.
  const std::vector<Case> refused = {{"ftp://127.0.0.1:" + port + "/frp.tar.gz", "ftp"},
                                     {"ftps://127.0.0.1:" + port + "/frp.tar.gz", "ftps"},
                                     {"file:///etc/hostname", "file"},
                                     {"dict://127.0.0.1:" + port + "/x", "dict"},
                                     {"gopher://127.0.0.1:" + port + "/x", "gopher"}};
  for (size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i].target);
    std::string path = "/to-" + std::to_string(i);
    site.answer(path, {301, "", refused[i].target});
    HttpGetResult got = http_get(site.url(path), "mc-gui", 3s, 1024);
    EXPECT_FALSE(got.ok) << "followed to " << got.body;
    EXPECT_EQ(got.failure.stage, HttpGetFailure::Stage::request);
    EXPECT_NE(got.failure.description.find(refused[i].scheme), std::string::npos) << got.failure.description;
    // A wait of zero is enough because http_get has already returned, so a connection it made
    // would be there by now.
    int connection = elsewhere.accept_within(0);
    EXPECT_EQ(connection, -1) << "a connection was made for the redirect";
    // EXPECT_EQ does not end the test, so an accepted socket still has to be closed here.
    if (connection >= 0) close(connection);
  }
  // The counterpart to the refusals: the same call follows a 302 to an http address, so they don't
  // come from redirects being off altogether.
  HttpGetResult got = http_get(site.url("/moved"), "mc-gui", 3s, 1024);
  ASSERT_TRUE(got.ok) << got.failure.description;
  EXPECT_EQ(got.body, "archive");
}

}  // namespace
}  // namespace qm
