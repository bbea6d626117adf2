// How far the tunnel client's download has got: told by the HTTP client piece by piece, kept in
// the state, and published a few times a second.
#include "app/download_progress.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tests/support/archive_support.h"
#include "tests/support/http_test_server.h"
#include "mc-core/platform/error.h"
#include "tests/support/progress_reports.h"
#include "app/status.h"
#include "tests/support/status_recorder.h"
#include "app/supervisor.h"
#include "tests/support/test_support.h"
#include "mc-core/tunnel.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

using Recorder = test::StatusRecorder;

TEST(HttpProgress, EachPieceTellsTheLengthSoFarAndTheAnnouncedLength) {
  test::HttpServer server;
  // 300 KiB sent 64 KiB at a time makes five sends, four full and one of 44 KiB. Asking for only
  // three reports below leaves room for the reader to receive some of them joined.
  const std::string body(300 * 1024, 'x');
  server.answer("/announced", {200, body, "", 0, false, 64 * 1024, 10});
  server.answer("/unannounced", {200, body, "", 0, false, 64 * 1024, 10, /*no_length=*/true});
  for (const char* path : {"/announced", "/unannounced"}) {
    SCOPED_TRACE(path);
    test::ProgressReports reports;
    platform::HttpGetResult got = platform::http_get(server.url(path), "t", 10s, 1 << 20, {}, reports.fn());
    ASSERT_TRUE(got.ok) << got.failure.description;
    ASSERT_GE(reports.seen.size(), 3u) << "the body came in pieces";
    // The figure is a running sum, not the size of the piece, and it grows strictly: no report
    // repeats the one before.
    for (size_t i = 1; i < reports.seen.size(); ++i) EXPECT_GT(reports.seen[i].done, reports.seen[i - 1].done);
    EXPECT_EQ(reports.seen.back().done, body.size());
    // Without a Content-Length the total stays empty to the end, even in the last report, when the
    // whole body has arrived.
    const std::optional<uint64_t> total =
        std::string(path) == "/announced" ? std::optional<uint64_t>(body.size()) : std::nullopt;
    for (const platform::TransferProgress& p : reports.seen) EXPECT_EQ(p.total, total);
  }
}

TEST(HttpProgress, ProvisioningTellsTheWholeArchiveOnlyWhenItDownloads) {
  test::DataFolder dir;
  test::HttpServer server;
  // A ZIP: the archive both platforms' readers take.
  const std::string archive = test::make_archive(
      {{"frp_0.71.0/" + client_exe_path().filename().string(), "#!/bin/sh\n" + std::string(200000, 'c')}});
  server.answer("/frp.zip", {200, archive});
  // The expected SHA-256 travels in the address after '#', a part that HTTP clients do not send to
  // the server.
  const std::string url = server.url("/frp.zip") + "#sha256=" + test::sha256_hex(archive);
  test::ProgressReports first;
  ASSERT_TRUE(ensure_client(url, {}, first.fn()).ok());
  ASSERT_FALSE(first.seen.empty());
  // Both figures count the archive's bytes as downloaded, not the size of the unpacked client.
  EXPECT_EQ(first.seen.back(), (platform::TransferProgress{archive.size(), archive.size()}));
  test::ProgressReports again;
  // Same address and same data folder, so the client from the first call is found. A caller must
  // therefore not wait for a final report: there may be none at all.
  ASSERT_TRUE(ensure_client(url, {}, again.fn()).ok());
  EXPECT_TRUE(again.seen.empty()) << "the client is there: nothing is downloaded";
}

// After a download that broke off, the page's bar goes on from the bytes kept: the next try's
// statuses count the whole archive.
TEST(DownloadPublisher, AResumedDownloadShowsTheWholeArchivesFigures) {
  test::TempDir dir;
  test::ScopedEnv appdata("APPDATA", dir.path().string());
  test::HttpServer server;
  const std::string archive =
      test::make_archive({{"frp_0.71.0/" + client_exe_path().filename().string(), test::incompressible_bytes(200000)}},
                         test::ArchiveKind::zip_store);
  // Random bytes stored uncompressed keep the archive above 200000 bytes, so the cut falls after
  // more than 100000 and about as many remain. That is at least six pieces of 16 KiB, enough for a
  // first and a last status.
  const size_t cut = archive.size() / 2;
  test::HttpAnswer rest{
      .status = 200, .body = archive, .piece = 16 * 1024, .piece_gap_ms = 20, .etag = "\"a\"", .ranges = true};
  test::HttpAnswer dropped = rest;
  dropped.piece = 0, dropped.cut_body = true, dropped.cut_at = cut;
  // The first request gets the broken answer and the second the full one. Both carry the same
  // ETag, which is how a client can tell that its kept bytes belong to the file now offered.
  server.answer_in_turn("/frp.zip", {dropped, rest});
  const std::string url = server.url("/frp.zip") + "#sha256=" + test::sha256_hex(archive);
  // Holds what the failed try received; the same object has to be given to the next call for it to
  // resume.
  PartialDownload partial;
  ASSERT_FALSE(ensure_client(url, {}, {}, &partial).ok());

  AppState state(default_config(), "/nonexistent/config.json");
  Recorder events;
  Result<Ok> resumed = ensure_client(url, {}, download_publisher(state, events), &partial);
  ASSERT_TRUE(resumed.ok()) << resumed.error().message;
  std::vector<json> published = events.take();
  ASSERT_GE(published.size(), 2u);
  // Had the count started again from zero, the first status would show about one piece, far below
  // the cut.
  EXPECT_GT(published.front()["download"]["done"].get<uint64_t>(), cut) << published.front().dump();
  EXPECT_EQ(published.front()["download"]["total"], archive.size());
  EXPECT_EQ(published.back()["download"], (json{{"done", archive.size()}, {"total", archive.size()}}));
}

TEST(DownloadPublisher, TheFirstPieceThenAFewStatusesASecondAndTheLast) {
  AppState state(default_config(), "/nonexistent/config.json");
  Recorder events;
  // A clock moved by hand makes the timing exact. The publisher reads it through a reference, so
  // each step's advance is seen at its next call.
  auto clock = std::chrono::steady_clock::time_point{};
  platform::ProgressFn publish = download_publisher(state, events, [&] { return clock; });
  const uint64_t total = 12'000'000;
  struct Step {
    std::chrono::milliseconds after;  // since the step before
    uint64_t done;
    bool published;
  };
  // The wait runs from the last published status, not from the last piece. Pieces at 100 and 200
  // ms are held back and the one at 260 goes out; then 509 is 249 ms later and held, while 510 is
  // 250 ms later and goes out. At 520 only 10 ms have passed, but done equals total, so it is
  // published.
  const std::vector<Step> steps = {
      {0ms, 16384, true},                                                       // the first piece: at once
      {100ms, 1'000'000, false},                                                // too soon
      {100ms, 2'000'000, false}, {60ms, 3'000'000, true},                       // 260 ms after the last status
      {249ms, 4'000'000, false}, {1ms, 5'000'000, true},  {10ms, total, true},  // the last piece, however soon
  };
  for (const Step& s : steps) {
    clock += s.after;
    publish(platform::TransferProgress{s.done, total});
    EXPECT_EQ(copy_download(state), (platform::TransferProgress{s.done, total}))
        << "the state always has the latest figures";
    std::vector<json> published = events.take();
    ASSERT_EQ(published.size(), s.published ? 1u : 0u) << s.done;
    if (s.published) {
      EXPECT_EQ(published[0]["message"], "正在下载 frpc…");
      EXPECT_EQ(published[0]["download"], (json{{"done", s.done}, {"total", total}}));
    }
  }
  // Without an announced length the figures say so.
  platform::ProgressFn unannounced = download_publisher(state, events, [&] { return clock; });
  // The clock has not moved since the last status, yet this goes out: each publisher keeps its own
  // timing, and its first piece is never held back.
  unannounced(platform::TransferProgress{5000, std::nullopt});
  std::vector<json> published = events.take();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["download"].dump(), R"({"done":5000,"total":null})");
}

// The supervisor hands the publisher to provisioning and clears the figures once it is over,
// whether it failed or not.
TEST(DownloadPublisher, TheSupervisorClearsTheFiguresAfterTheDownload) {
  AppConfig config = default_config();
  config.token = "t";
  AppState state(config, "/nonexistent/config.json");
  state.enabled = true;
  Recorder events;
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "a failed download" : "a download that worked");
    // Every outside step is replaced, so a pass needs no network, disk or real client. A LAN port
    // must be found, or the pass would not get as far as provisioning.
    SupervisorDeps deps{
        .sleep = [](std::chrono::milliseconds) {},
        .find_lan_port = [] { return std::optional<uint16_t>(25565); },
        .ensure_client = [&](const std::string&, const platform::ProgressFn& progress) -> Result<Ok> {
          // Both reports get past the rate limit without any wait: 100 is the first piece and 200
          // of 200 is the last.
          progress(platform::TransferProgress{100, 200});
          progress(platform::TransferProgress{200, 200});
          if (fails) return Error{"下载失败: gone"};
          return Ok{};
        },
        .write_client_config = [](const AppConfig&, uint16_t) -> Result<std::filesystem::path> {
          return std::filesystem::path("/nonexistent");
        },
        .start_client = []() -> Result<platform::ChildProcess> { return platform::os_error(ENOENT); },
        .send_report = [](const AppConfig&, uint16_t) {},
    };
    // New for each round, so nothing remembered from the failed download can affect the second
    // pass.
    SupervisorMemory memory;
    run_supervisor_pass(state, events, deps, memory);
    std::vector<json> published = events.take();
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(published[0]["download"].dump(), R"({"done":100,"total":200})");
    EXPECT_EQ(published[1]["download"].dump(), R"({"done":200,"total":200})");
    // The third status comes after provisioning is over and carries null, which tells the page to
    // take its bar away; the state is cleared as well, so later statuses agree.
    EXPECT_TRUE(published[2]["download"].is_null()) << published[2].dump();
    EXPECT_EQ(copy_download(state), std::nullopt);
  }
}

}  // namespace
}  // namespace qm
