/*
 * Exercises ensure_client from download to installed executable, using a local HTTP server and a
 * temporary folder set as APPDATA. A test registers answers for paths on the server, calls
 * ensure_client with an address whose fragment may carry the archive's SHA-256 digest, then checks
 * the result, the files below quillmarsh-mc and, in some tests, the requests the server recorded.
 * An already present client ends the work before any download, so a test that provisions twice has
 * to remove it in between. The last test needs none of this and calls expected_digest directly.
 */
#include "tunnel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive_support.h"
#include "http_server.h"
#include "test_support.h"

namespace qm {
namespace {

using test::ArchiveEntry;
using test::ArchiveKind;
using test::make_archive;

// The text "echo client" has to stay: a later test searches a stored archive for it to alter one
// byte, and a failed search would give an index outside the string.
const std::string kClient = "#!/bin/sh\necho client\n" + std::string(5000, 'c');

class Provisioning : public ::testing::Test {
 protected:
  // dir_ must stay declared before appdata_: its path is read here, and in reverse order of
  // destruction the variable is restored before the folder is removed.
  Provisioning() : appdata_("APPDATA", dir_.path().string()) {}

  // Serves `body` and provisions from it, the digest given in the address.
  Result<Ok> provision(const std::string& body, int status = 200) {
    server_.answer("/frp.zip", {status, body});
    // The digest is taken from the body as served, so even an altered archive or an HTML page
    // matches it and the failure comes from unpacking.
    return ensure_client(server_.url("/frp.zip") + "#sha256=" + test::sha256_hex(body));
  }
  std::filesystem::path exe() const { return dir_ / "quillmarsh-mc" / "frpc"; }
  // A missing folder and an empty one both count; a partial download left under any name does not.
  bool no_client_files() const {
    auto folder = dir_ / "quillmarsh-mc";
    return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
  }

  test::TempDir dir_;
  test::ScopedEnv appdata_;
  test::HttpServer server_;
};

TEST_F(Provisioning, FindsTheClientWhereverItLies) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    ArchiveKind kind;
  };
  const std::vector<Case> cases = {
      {"in a folder", {{"frp_0.71.0_linux_amd64/LICENSE", "MIT"}, {"frp_0.71.0_linux_amd64/frpc", kClient}},
       ArchiveKind::zip_deflate},
      {"at the top level, stored", {{"frpc", kClient}}, ArchiveKind::zip_store},
      {"under a backslash name", {{"frp\\frpc", kClient}}, ArchiveKind::zip_deflate},
      {"in a tar.gz", {{"frp_0.71.0_linux_amd64/frpc", kClient}, {"frp_0.71.0_linux_amd64/frps", "server"}},
       ArchiveKind::tar_gz},
      {"the first of two", {{"a/frpc", kClient}, {"b/frpc", "second"}}, ArchiveKind::zip_deflate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the client from the previous case would satisfy ensure_client, and the new
    // archive would never be fetched.
    std::filesystem::remove_all(dir_ / "quillmarsh-mc");
    Result<Ok> r = provision(make_archive(c.entries, c.kind));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(test::read_text(exe()), kClient);
    struct stat st;
    ASSERT_EQ(stat(exe().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: 0755 lets everyone
    // run the client but only its owner write it.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

TEST_F(Provisioning, FailuresNameTheirStepAndLeaveNoFile) {
  std::string good = make_archive({{"frp/frpc", kClient}});
  // Stored entries keep their bytes verbatim, so the client's text can be found and changed inside
  // the archive.
  std::string stored = make_archive({{"frp/frpc", kClient}}, ArchiveKind::zip_store);
  std::string altered = stored;
  altered[altered.find("echo client")] = 'E';  // the data changes, the recorded CRC-32 does not
  struct Case {
    const char* name;
    std::function<Result<Ok>()> run;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"404", [&] { return provision(good, 404); }, "下载失败: "},
      {"an empty address", [&] { return ensure_client(""); }, "下载失败: "},
      {"not an address", [&] { return ensure_client("not a url at all"); }, "下载失败: "},
      {"another scheme", [&] { return ensure_client("file:///etc/passwd"); }, "下载失败: "},
      {"a wrong digest",
       [&] {
         // Registered by hand because provision would append the digest that matches.
         server_.answer("/frp.zip", {200, good});
         return ensure_client(server_.url("/frp.zip") + "#sha256=" + std::string(64, '0'));
       },
       "解压失败: the archive's SHA-256 digest does not match"},
      {"no digest known",
       [&] {
         server_.answer("/frp.zip", {200, good});
         return ensure_client(server_.url("/frp.zip"));
       },
       "解压失败: no expected SHA-256 digest is known"},
      {"an HTML page", [&] { return provision("<html><body>Not here</body></html>"); }, "解压失败: "},
      {"altered data", [&] { return provision(altered); }, "Invalid checksum"},
      {"an encrypted entry in front",
       [&] { return provision(make_archive({{"secret.txt", "s"}, {"frpc", kClient}}, ArchiveKind::zip_encrypted)); },
       "Passphrase required"},
      {"only a name in capitals", [&] { return provision(make_archive({{"frp/FRPC", kClient}})); }, "压缩包里没找到 frpc"},
      {"only a longer name", [&] { return provision(make_archive({{"frp/frpc.bak", kClient}})); }, "压缩包里没找到 frpc"},
      {"a folder entry named frpc/", [&] { return provision(make_archive({{"frpc/", ""}})); }, "压缩包里没找到 frpc"},
      {"an empty archive", [&] { return provision(make_archive({})); }, "压缩包里没找到 frpc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Ok> r = c.run();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with(c.expected_prefix)) << r.error().message;
    // This also keeps the cases independent: they share one folder, and a client left by one would
    // make the next succeed without running its download.
    EXPECT_TRUE(no_client_files());
  }
}

TEST_F(Provisioning, AnExistingClientSendsNoRequest) {
  // Mere existence of the path is enough, be it an empty file or a folder. The address carries no
  // digest, which would be an error if a download were tried.
  for (bool folder : {false, true}) {
    std::filesystem::remove_all(dir_ / "quillmarsh-mc");
    if (folder)
      std::filesystem::create_directories(exe());
    else
      test::write_text(exe(), "");
    EXPECT_TRUE(ensure_client(server_.url("/frp.zip")).ok());
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Provisioning, SendsOnlyTheUserAgentAndNoFragment) {
  ASSERT_TRUE(provision(make_archive({{"frpc", kClient}})).ok());
  auto requests = server_.requests();
  // Stops the test here on a wrong count, since the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/frp.zip");
  EXPECT_EQ(requests[0].headers["user-agent"], "mc-gui");
}

TEST_F(Provisioning, FollowsAFewRedirects) {
  std::string body = make_archive({{"frpc", kClient}});
  server_.answer("/frp.zip", {200, body});
  server_.answer("/old", {302, "", server_.url("/frp.zip")});
  // Redirects to itself, so only a limit on the redirects followed can end it.
  server_.answer("/loop", {302, "", server_.url("/loop")});
  std::string digest = "#sha256=" + test::sha256_hex(body);
  EXPECT_TRUE(ensure_client(server_.url("/old") + digest).ok());
  // The first call installed the client; with it in place the looping address would not be
  // requested.
  std::filesystem::remove(exe());
  Result<Ok> looped = ensure_client(server_.url("/loop") + digest);
  ASSERT_FALSE(looped.ok());
  EXPECT_TRUE(looped.error().message.starts_with("下载失败: ")) << looped.error().message;
}

TEST_F(Provisioning, AStallingServerOrAnOversizedBodyIsCutOff) {
  std::string body = make_archive({{"frpc", kClient}});
  std::string digest = "#sha256=" + test::sha256_hex(body);
  server_.answer("/slow-head", {200, body, "", 5000});
  server_.answer("/slow-body", {200, body, "", 0, true});
  server_.answer("/frp.zip", {200, body});
  DownloadLimits one_second{std::chrono::milliseconds(1000)};
  struct Case {
    const char* path;
    DownloadLimits limits;
    const char* prefix;
  };
  // The prefix tells the stage reached: no answer in time fails the download, while a stalled or
  // oversized body fails the reading. The last case has 5000 ms to spare, so its limit of 100 is
  // what stops it.
  for (const Case& c : {Case{"/slow-head", one_second, "下载失败: "}, Case{"/slow-body", one_second, "读取失败: "},
                        Case{"/frp.zip", DownloadLimits{std::chrono::milliseconds(5000), 100}, "读取失败: "}}) {
    SCOPED_TRACE(c.path);
    auto begin = std::chrono::steady_clock::now();
    Result<Ok> r = ensure_client(server_.url(c.path) + digest, c.limits);
    // The bound of 3000 ms leaves slack above the one-second limit yet lies below the 5000 given
    // to /slow-head, so waiting that answer out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(3000));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    EXPECT_TRUE(no_client_files());
  }
}

// A digest is 64 hexadecimal digits in either case: 63 digits, or 64 with a letter beyond f, are
// refused.
TEST(ExpectedDigest, FromTheFragmentOrTheBuild) {
  EXPECT_TRUE(expected_digest("http://h/x.zip#sha256=" + std::string(64, 'a')).ok());
  EXPECT_TRUE(expected_digest("http://h/x.zip#sha256=" + std::string(64, 'A')).ok());
  EXPECT_FALSE(expected_digest("http://h/x.zip#sha256=" + std::string(63, 'a')).ok());
  EXPECT_FALSE(expected_digest("http://h/x.zip#sha256=" + std::string(64, 'g')).ok());
  EXPECT_FALSE(expected_digest("http://h/x.zip").ok());
  // This build names no digest for its default address.
  EXPECT_FALSE(expected_digest(default_frpc_url()).ok());
}

}  // namespace
}  // namespace qm
