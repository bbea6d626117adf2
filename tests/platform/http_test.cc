#include "mc-core/platform/http.h"

#include <gtest/gtest.h>

#include "tests/support/http_test_server.h"
#include "tests/support/support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Stage = platform::HttpGetFailure::Stage;

// GoogleTest builds a new fixture for each test, so answers and recorded requests do not carry
// over from one test to the next.
class Http : public ::testing::Test {
 protected:
  platform::HttpGetResult get(const std::string& path, std::chrono::milliseconds limit = 5000ms,
                              size_t max = 1u << 20) {
    return platform::http_get(server_.url(path), "mc-gui", limit, max);
  }
  test::HttpServer server_;
};

TEST_F(Http, GetsTheBodyAndShowsItPieceByPiece) {
  std::string body(3u << 20, 'b');
  body += "end";
  server_.answer("/frp.zip", {200, body});
  std::string seen;
  bool in_place = true;  // each piece says where it lies in the body
  auto observe = [&](const platform::BodyPiece& piece) {
    in_place = in_place && piece.at == seen.size() && piece.total == body.size();
    seen.append(piece.bytes);
  };
  platform::HttpGetResult r =
      platform::http_get(server_.url("/frp.zip") + "#sha256=abc", "mc-gui", 5000ms, 8u << 20, observe);
  ASSERT_TRUE(r.ok) << r.failure.description;
  EXPECT_TRUE(r.body == body);
  EXPECT_TRUE(seen == body);
  EXPECT_TRUE(in_place);
  // Not held: the pieces alone carry the body, its length still bounded.
  seen.clear();
  platform::HttpGetRequest unheld{server_.url("/frp.zip"), "mc-gui", 5000ms, std::nullopt, 8u << 20, std::nullopt,
                                  /*hold_body=*/false};
  r = platform::http_get(unheld, observe);
  ASSERT_TRUE(r.ok) << r.failure.description;
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(seen == body);
  unheld.max_body = 1u << 20;
  r = platform::http_get(unheld, [](const platform::BodyPiece&) {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failure.stage, platform::HttpGetFailure::Stage::body);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/frp.zip") << "the fragment is never sent";
  EXPECT_EQ(requests[0].headers["user-agent"], "mc-gui");
}

TEST_F(Http, RedirectsAreFollowedAFewTimesOverHttpOnly) {
  server_.answer("/final", {200, "here"});
  // Each hop leads to the one below it and /hop1 leads to /final, so /hopN takes exactly N
  // redirects.
  for (int i = 1; i <= 6; ++i)
    server_.answer("/hop" + std::to_string(i),
                   {302, "", i == 1 ? server_.url("/final") : server_.url("/hop" + std::to_string(i - 1))});
  // Five redirects are the most that are followed: /hop5 reaches /final, and /hop6 fails as a
  // request although its chain also ends there.
  platform::HttpGetResult five = get("/hop5");
  ASSERT_TRUE(five.ok) << five.failure.description;
  EXPECT_EQ(five.body, "here");
  platform::HttpGetResult six = get("/hop6");
  ASSERT_FALSE(six.ok);
  EXPECT_EQ(six.failure.stage, Stage::request);
  EXPECT_FALSE(six.failure.description.empty());
}

TEST_F(Http, RedirectsToOtherSchemesAreRefusedWithoutAConnection) {
  test::Listener elsewhere;  // where a followed redirect would connect
  const std::string port = std::to_string(elsewhere.port());
  // libcurl's own default follows ftp and ftps too.
  const std::vector<std::string> targets = {"ftp://127.0.0.1:" + port + "/frp.zip",
                                            "ftps://127.0.0.1:" + port + "/frp.zip", "file:///etc/hostname",
                                            "dict://127.0.0.1:" + port + "/x", "gopher://127.0.0.1:" + port + "/x"};
  for (size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    const std::string path = "/to-" + std::to_string(i);
    server_.answer(path, {301, "", targets[i]});
    platform::HttpGetResult r = get(path, 3000ms, 1024);
    EXPECT_FALSE(r.ok) << "followed to " << r.body;
    EXPECT_EQ(r.failure.stage, Stage::request);
    EXPECT_FALSE(r.failure.description.empty());
    // No waiting is needed, because get() has already returned and a connection made during it
    // would be queued at the listener.
    EXPECT_FALSE(elsewhere.accept_within(0ms).has_value()) << "a connection was made for the redirect";
  }
}

TEST_F(Http, FailuresNameTheirStage) {
  std::string body(100000, 'x');
  server_.answer("/slow-head", {200, body, "", 5000});
  server_.answer("/slow-body", {200, body, "", 0, true});
  server_.answer("/cut-body", {.status = 200, .body = body, .cut_body = true});
  server_.answer("/big", {200, body});
  // Bound for the whole test and never listening: nobody else can listen there meanwhile.
  test::Listener closed("127.0.0.1", -1);
  const uint16_t closed_port = closed.port();
  struct Case {
    const char* what;
    std::function<platform::HttpGetResult()> run;
    Stage stage;
    std::string description;  // exact where the wording is ours, else empty
  };
  const std::vector<Case> cases = {
      {"404", [&] { return get("/missing"); }, Stage::request, "The requested URL returned error: 404"},
      {"an empty address", [&] { return platform::http_get("", "mc-gui", 1000ms, 100); }, Stage::request, ""},
      {"not an address", [&] { return platform::http_get("not a url at all", "mc-gui", 1000ms, 100); }, Stage::request,
       ""},
      {"another scheme", [&] { return platform::http_get("file:///etc/passwd", "mc-gui", 1000ms, 100); },
       Stage::request, ""},
      {"nobody listening",
       [&] {
         return platform::http_get("http://127.0.0.1:" + std::to_string(closed_port) + "/", "mc-gui", 2000ms, 100);
       },
       Stage::request, ""},
      {"a head that is late", [&] { return get("/slow-head", 1000ms); }, Stage::request, ""},
      {"a body that stalls", [&] { return get("/slow-body", 1000ms); }, Stage::body, ""},
      {"a body cut short", [&] { return get("/cut-body"); }, Stage::body, ""},
      {"a body over the limit", [&] { return get("/big", 5000ms, 1000); }, Stage::body, "服务器的回答超过 1000 字节"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto begin = Clock::now();
    platform::HttpGetResult r = c.run();
    EXPECT_LT(Clock::now() - begin, 3s);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.failure.stage, c.stage) << r.failure.description;
    EXPECT_FALSE(r.failure.description.empty());
    if (!c.description.empty()) {
      EXPECT_EQ(r.failure.description, c.description);
    }
  }
}

// A range request: the rest when the site serves it and it continues the bytes held, the whole
// body when the site ignores it, and a refusal before the body of a rest that does not fit.
TEST_F(Http, ARangeIsTakenOnlyWhenItContinuesTheBytesHeld) {
  const std::string body(100000, 'r');
  server_.answer("/ranges", {.status = 200, .body = body, .etag = "\"e\"", .ranges = true});
  server_.answer("/no-ranges", {.status = 200, .body = body, .etag = "\"e\""});
  struct Case {
    const char* what;
    const char* path;
    platform::HttpRange range;
    bool ok;
    bool continues;
    std::string failure;  // exact
  };
  const std::vector<Case> cases = {
      {"the rest", "/ranges", {40000, "\"e\"", body.size()}, true, true, ""},
      {"the rest, its length not known before", "/ranges", {40000, "\"e\"", std::nullopt}, true, true, ""},
      {"another validator: the whole body", "/ranges", {40000, "\"old\"", body.size()}, true, false, ""},
      {"a site without ranges: the whole body", "/no-ranges", {40000, "\"e\"", body.size()}, true, false, ""},
      {"a rest of another length",
       "/ranges",
       {40000, "\"e\"", 99999},
       false,
       false,
       "服务器续传的文件共 100000 字节，而不是 99999 字节"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<platform::TransferProgress> seen;
    platform::HttpGetResult r =
        platform::http_get({server_.url(c.path), "mc-gui", std::nullopt, 5000ms, 1u << 20, c.range}, {},
                           [&](const platform::TransferProgress& p) { seen.push_back(p); });
    ASSERT_EQ(r.ok, c.ok) << r.failure.description;
    EXPECT_EQ(r.continues_range, c.continues);
    EXPECT_EQ(r.validator, "\"e\"");
    if (!c.ok) {
      EXPECT_EQ(r.failure.stage, Stage::body);
      EXPECT_EQ(r.failure.description, c.failure);
      EXPECT_TRUE(r.body.empty()) << "nothing of a rest that does not fit is read";
      continue;
    }
    EXPECT_EQ(r.status, c.continues ? 206 : 200);
    EXPECT_TRUE(r.body == (c.continues ? body.substr(c.range.from) : body));
    EXPECT_EQ(r.total, body.size());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (platform::TransferProgress{body.size(), body.size()}))
        << "the figures count the whole body";
    EXPECT_EQ(server_.requests().back().headers["range"], "bytes=40000-");
    EXPECT_EQ(server_.requests().back().headers["if-range"], c.range.validator);
  }
}

// Without an overall limit a body that keeps coming is read however long it takes; one that
// stops for longer than the stall limit fails with the bytes that came.
TEST_F(Http, TheStallLimitCountsTimeWithoutBytes) {
  const std::string body(40000, 's');
  server_.answer("/slow", {.status = 200, .body = body, .piece = 2000, .piece_gap_ms = 100});
  server_.answer("/stops", {.status = 200, .body = body, .stall_body = true, .cut_at = 10000});
  server_.answer("/late", {200, body, "", 5000});
  platform::HttpGetResult slow =
      platform::http_get({server_.url("/slow"), "mc-gui", std::nullopt, 700ms, 1u << 20, std::nullopt});
  ASSERT_TRUE(slow.ok) << slow.failure.description;
  EXPECT_TRUE(slow.body == body);
  platform::HttpGetResult stops =
      platform::http_get({server_.url("/stops"), "mc-gui", std::nullopt, 700ms, 1u << 20, std::nullopt});
  ASSERT_FALSE(stops.ok);
  EXPECT_EQ(stops.failure.stage, Stage::body);
  EXPECT_EQ(stops.failure.description, "传输停滞：700 毫秒内没有收到任何数据");
  EXPECT_EQ(stops.body.size(), 10000u);
  platform::HttpGetResult late =
      platform::http_get({server_.url("/late"), "mc-gui", std::nullopt, 700ms, 1u << 20, std::nullopt});
  ASSERT_FALSE(late.ok);
  EXPECT_EQ(late.failure.stage, Stage::request);
  EXPECT_EQ(late.failure.description, "传输停滞：700 毫秒内没有收到任何数据");
}

TEST_F(Http, APostSendsItsHeadersAndBodyAndForgetsTheAnswer) {
  server_.answer("/api/report", {200, "ignored"});
  platform::http_post_and_forget(server_.url("/api/report"), {"Content-Type: application/json", "X-Frp-Token: tok en"},
                                 "{\"ports\":[25565]}", 2000ms);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(requests[0].headers["x-frp-token"], "tok en");
  EXPECT_EQ(requests[0].headers.count("user-agent"), 0u) << requests[0].headers["user-agent"];
  EXPECT_EQ(requests[0].body, "{\"ports\":[25565]}");

  server_.answer("/slow", {200, "", "", 5000});
  auto begin = Clock::now();
  platform::http_post_and_forget(server_.url("/slow"), {}, "{}", 500ms);
  EXPECT_LT(Clock::now() - begin, 3s) << "the time limit holds";
}

}  // namespace
}  // namespace qm
