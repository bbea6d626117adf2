#include "mc-core/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "tests/support/archive_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/progress_reports.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using platform::ProgressFn;
using platform::TransferProgress;
using test::ArchiveEntry;
using test::ArchiveKind;
using test::make_archive;

// One test below looks for "echo client" in a stored archive to alter it there, so those words
// must stay in the text.
const std::string kClient = "#!/bin/sh\necho client\n" + std::string(5000, 'c');
// The client's name in the archives of this platform ("frpc", or "frpc.exe").
const std::string kName = client_exe_path().filename().string();

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char may hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class Provisioning : public ::testing::Test {
 protected:
  // Serves `body` and provisions from it, the digest given in the address.
  Result<Ok> provision(const std::string& body, int status = 200) {
    server_.answer("/frp.zip", {status, body});
    // The digest is taken from whatever is served, so even a damaged archive passes the digest
    // check and its failure must come from a later step.
    return ensure_client(server_.url("/frp.zip") + "#sha256=" + test::sha256_hex(body));
  }
  Result<Ok> provision(const std::string& body, const DownloadLimits& limits) {
    server_.answer("/frp.zip", {200, body});
    return ensure_client(server_.url("/frp.zip") + "#sha256=" + test::sha256_hex(body), limits);
  }
  std::filesystem::path exe() const { return dir_ / "quillmarsh-mc" / kName; }
  // The folder may be absent or empty. Any file in it counts, so a leftover temporary file fails
  // the check as much as a client would. The existence test comes first because is_empty throws
  // for a missing path.
  bool no_client_files() const {
    auto folder = dir_ / "quillmarsh-mc";
    return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
  }

  test::DataFolder dir_;
  test::HttpServer server_;
};

TEST_F(Provisioning, FindsTheClientWhereverItLies) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    ArchiveKind kind;
  };
  // The backslash case has one entry whose whole name is "frp\" and the client's name, so the last
  // part must be found after a backslash as well as after a slash. With two clients, the one that
  // comes first in the archive wins.
  const std::vector<Case> cases = {
      {"in a folder",
       {{"frp_0.71.0_linux_amd64/LICENSE", "MIT"}, {"frp_0.71.0_linux_amd64/" + kName, kClient}},
       ArchiveKind::zip_deflate},
      {"at the top level, stored", {{kName, kClient}}, ArchiveKind::zip_store},
      {"under a backslash name", {{"frp\\" + kName, kClient}}, ArchiveKind::zip_deflate},
      {"in a tar.gz",
       {{"frp_0.71.0_linux_amd64/" + kName, kClient}, {"frp_0.71.0_linux_amd64/frps", "server"}},
       ArchiveKind::tar_gz},
      {"the first of two", {{"a/" + kName, kClient}, {"b/" + kName, "second"}}, ArchiveKind::zip_deflate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!test::makes_archives_of(c.kind)) continue;  // the Windows build reads ZIP alone
    // Without this the client from the case before would count as present, and the new archive
    // would never be fetched.
    std::filesystem::remove_all(dir_ / "quillmarsh-mc");
    Result<Ok> r = provision(make_archive(c.entries, c.kind));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(test::read_text(exe()), kClient);
    // file_mode gives nothing where files have no POSIX modes, and the check is then left out.
    if (std::optional<unsigned> mode = test::file_mode(exe())) {
      EXPECT_EQ(*mode & 0777, 0755u);
    }
  }
}

TEST_F(Provisioning, FailuresNameTheirStepAndLeaveNoFile) {
  std::string good = make_archive({{"frp/" + kName, kClient}});
  std::string stored = make_archive({{"frp/" + kName, kClient}}, ArchiveKind::zip_store);
  std::string altered = stored;
  altered[altered.find("echo client")] = 'E';  // the data changes, the recorded CRC-32 does not
  const std::string some_digest = "#sha256=" + std::string(64, '0');
  struct Case {
    const char* name;
    std::function<Result<Ok>()> run;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"404", [&] { return provision(good, 404); }, "下载失败: "},
      {"an empty address", [&] { return ensure_client(some_digest); }, "下载失败: "},
      {"not an address", [&] { return ensure_client("not a url at all" + some_digest); }, "下载失败: "},
      {"another scheme", [&] { return ensure_client("file:///etc/passwd" + some_digest); }, "下载失败: "},
      {"a wrong digest",
       [&] {
         server_.answer("/frp.zip", {200, good});
         return ensure_client(server_.url("/frp.zip") + "#sha256=" + std::string(64, '0'));
       },
       "解压失败: 下载的压缩包与预期的 SHA-256 校验值不符"},
      {"no digest known",
       [&] {
         server_.answer("/frp.zip", {200, good});
         return ensure_client(server_.url("/frp.zip"));
       },
       no_digest_text(load_settings().path)},
      {"an HTML page", [&] { return provision("<html><body>Not here</body></html>"); }, "解压失败: "},
      {"altered data", [&] { return provision(altered); }, "Invalid checksum"},
      {"an encrypted entry in front",
       [&] {
         return provision(make_archive({{"secret.txt", "s"}, {kName, kClient}}, ArchiveKind::zip_encrypted));
       },
       "Passphrase required"},
      {"only a name in capitals",
       [&] {
         return provision(make_archive({{"frp/" + upper(kName), kClient}}));
       },
       "压缩包里没找到 frpc"},
      {"only a longer name",
       [&] {
         return provision(make_archive({{"frp/" + kName + ".bak", kClient}}));
       },
       "压缩包里没找到 frpc"},
      {"a folder entry named frpc/",
       [&] {
         return provision(make_archive({{kName + "/", ""}}));
       },
       "压缩包里没找到 frpc"},
      {"an empty archive", [&] { return provision(make_archive({})); }, "压缩包里没找到 frpc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Ok> r = c.run();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with(c.expected_prefix)) << r.error().message;
    EXPECT_TRUE(no_client_files());
  }
}

// Overwrites four bytes in place, lowest first: 100 becomes 64 00 00 00 in hex. The string must
// already reach to at + 4, as nothing here makes it longer.
void put_le32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// A ZIP whose one deflated entry holds `size` zero bytes but whose headers say it holds 100.
std::string zip_that_understates(const std::string& name, uint32_t size) {
  // The zeros shrink to a small deflated entry. As the only entry, its local header lies at the
  // very start, so the size field can be reached by a fixed offset.
  std::string zip = make_archive({{name, std::string(size, '\0')}});
  put_le32(zip, 22, 100);  // the local header
  // The size is repeated in the central directory and, in some ZIPs, in a data descriptor after
  // the data. Each copy found is changed too, or a reader could still learn the true size from it.
  // A signature that is absent is skipped.
  for (auto [signature, field] :
       {std::pair{std::string("PK\x07\x08", 4), 12}, std::pair{std::string("PK\x01\x02", 4), 24}})
    if (size_t at = zip.find(signature); at != std::string::npos) put_le32(zip, at + field, 100);
  return zip;
}

// Hostile or odd archives, each with a matching digest: the real client or a clear failure, and
// never a file under the client's name that is not the whole client.
TEST_F(Provisioning, HostileArchivesGiveTheClientOrAClearFailure) {
  constexpr int64_t kTiB = int64_t{1} << 40;
  constexpr uint32_t kMiB = 1u << 20;
  DownloadLimits one_mib;
  one_mib.client_bytes = kMiB;
  std::string hole(3 * kMiB, '\0');
  struct Case {
    const char* name;
    std::string archive;
    DownloadLimits limits;
    std::string failure_prefix;  // empty: the client is installed
    std::string client = kClient;
    std::string other_failure_prefix = "";  // another reader's equally clear failure
  };
  const std::vector<Case> cases = {
      {"a sparse frpc of 1 TiB",
       make_archive({{"frp/" + kName, "", test::kRegularFile, "", "", kTiB, {{kTiB - 4, 4}}}}, ArchiveKind::tar_gz),
       {},
       "解压失败: 压缩包里的 frpc 解压后超过 268435456 字节"},
      {"4 GiB of zeros in 4 MB",
       test::tar_gz_of_zeros("frp/" + kName, uint64_t{4} << 30),
       {},
       "解压失败: 压缩包里的 frpc 解压后超过 268435456 字节"},
      {"more than the bound", make_archive({{kName, std::string(4 * kMiB, '\0')}}, ArchiveKind::tar_gz), one_mib,
       "解压失败: 压缩包里的 frpc 解压后超过 1048576 字节"},
      {"more than the bound, in a ZIP", make_archive({{kName, std::string(4 * kMiB, '\0')}}), one_mib,
       "解压失败: 压缩包里的 frpc 解压后超过 1048576 字节"},
      {"a ZIP that understates its entry", zip_that_understates(kName, 4 * kMiB), one_mib,
       "解压失败: 压缩包里的 frpc 解压后超过 1048576 字节",
       // minizip reads no more than the recorded size, whose CRC-32 is then wrong
       kClient, "Invalid checksum"},
      {"an empty frpc",
       make_archive({{"frp/" + kName, ""}}, ArchiveKind::tar_gz),
       {},
       "解压失败: 压缩包里的 frpc 是空文件"},
      {"an empty frpc in a ZIP", make_archive({{"frp/" + kName, ""}}), {}, "解压失败: 压缩包里的 frpc 是空文件"},
      {"a symbolic link named frpc",
       make_archive({{"frp/frps", kClient}, {"frp/" + kName, "", test::kSymbolicLink, "frps"}}, ArchiveKind::tar_gz),
       {},
       "压缩包里没找到 frpc"},
      {"a hard link named frpc",
       make_archive({{"frp/frps", kClient}, {"frp/" + kName, "", test::kRegularFile, "", "frp/frps"}},
                    ArchiveKind::tar_gz),
       {},
       "压缩包里没找到 frpc"},
      {"a symbolic link named frpc in a ZIP",
       make_archive({{"frp/frps", kClient}, {"frp/" + kName, "", test::kSymbolicLink, "frps"}}),
       {},
       "压缩包里没找到 frpc"},
      {"a folder named frpc",
       make_archive({{"frp/" + kName, "", test::kFolder}}, ArchiveKind::tar_gz),
       {},
       "压缩包里没找到 frpc"},
      {"a device named frpc",
       make_archive({{"frp/" + kName, "", test::kCharacterDevice}}, ArchiveKind::tar_gz),
       {},
       "压缩包里没找到 frpc"},
      {"a link in front of the client",
       make_archive({{"a/" + kName, "", test::kSymbolicLink, "../b/" + kName}, {"b/" + kName, kClient}},
                    ArchiveKind::tar_gz),
       {},
       ""},
      {"a sparse client within the bound",
       make_archive({{kName,
                      "head" + hole + "tail",
                      test::kRegularFile,
                      "",
                      "",
                      static_cast<int64_t>(hole.size()) + 8 + 2 * kMiB,
                      {{0, 4}, {static_cast<int64_t>(hole.size()) + 4, 4}}}},
                    ArchiveKind::tar_gz),
       {},
       "",
       "head" + hole + "tail" + std::string(2 * kMiB, '\0')},
      {"exactly the bound", make_archive({{kName, std::string(kMiB, 'x')}}, ArchiveKind::tar_gz), one_mib, "",
       std::string(kMiB, 'x')},
      {"exactly the bound, in a ZIP", make_archive({{kName, std::string(kMiB, 'x')}}), one_mib, "",
       std::string(kMiB, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.archive.empty()) continue;  // a tar.gz: the Windows build reads ZIP alone
    std::filesystem::remove_all(dir_ / "quillmarsh-mc");
    Result<Ok> r = provision(c.archive, c.limits);
    if (c.failure_prefix.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_TRUE(test::read_text(exe()) == c.client) << "the client differs";
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with(c.failure_prefix) ||
                (!c.other_failure_prefix.empty() && r.error().message.starts_with(c.other_failure_prefix)))
        << r.error().message;
    EXPECT_TRUE(no_client_files());
  }
}

// An entry that says it is larger than the bound is refused before any of it is unpacked.
TEST(ExtractClient, ADeclaredSizeBeyondTheBoundIsRefusedBeforeUnpacking) {
  for (const std::string& archive : {make_archive({{kName, std::string(2u << 20, 'x')}}, ArchiveKind::tar_gz),
                                     make_archive({{kName, std::string(2u << 20, 'x')}})}) {
    if (archive.empty()) continue;  // a tar.gz: the Windows build reads ZIP alone
    size_t unpacked = 0;
    Result<Ok> r = extract_client(
        archive,
        [&](std::string_view block) {
          unpacked += block.size();
          return ok_status();
        },
        1u << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "解压失败: 压缩包里的 frpc 解压后超过 1048576 字节");
    EXPECT_EQ(unpacked, 0u);
  }
}

// A hole reaches the sink as zeros in small pieces, never as one buffer of its own size.
TEST(ExtractClient, HolesArriveInSmallPieces) {
  if (!test::makes_archives_of(ArchiveKind::tar_gz))
    GTEST_SKIP() << "sparse entries are tar.gz's; the Windows build reads ZIP alone, which has none";
  // With a hole of 16 MiB, "tail" begins at 16777220 and the client has 16777224 bytes in all.
  constexpr int64_t kHole = int64_t{16} << 20;
  std::string archive = make_archive({{kName,
                                       "head" + std::string(kHole, '\0') + "tail",
                                       test::kRegularFile,
                                       "",
                                       "",
                                       kHole + 8,
                                       {{0, 4}, {kHole + 4, 4}}}},
                                     ArchiveKind::tar_gz);
  size_t largest = 0, total = 0;
  std::string first, last, data;
  // The block is only a view, so the sink copies what it wants to keep. Collecting the bytes that
  // are not zero shows that the real data came through once, in order and unharmed, without
  // holding the hole in memory.
  Result<Ok> r = extract_client(archive, [&](std::string_view block) {
    largest = std::max(largest, block.size());
    total += block.size();
    if (first.empty()) first = block;
    last = block;
    for (char c : block)
      if (c != '\0') data += c;
    return ok_status();
  });
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(total, static_cast<size_t>(kHole + 8));
  EXPECT_LE(largest, 1u << 20);
  // The exact match also shows that the data arrives as blocks of its own, not joined to zeros
  // from the hole.
  EXPECT_EQ(first, "head");
  EXPECT_EQ(last, "tail");
  EXPECT_EQ(data, "headtail");
}

TEST_F(Provisioning, OnlyAFileThatCanBeTheClientCountsAsPresent) {
  std::string body = make_archive({{kName, kClient}});
  server_.answer("/frp.zip", {200, body});
  std::string url = server_.url("/frp.zip") + "#sha256=" + test::sha256_hex(body);
  // Differs from kClient, so the text found afterwards tells whether the old file was kept or
  // replaced.
  const std::string kOld = "#!/bin/sh\necho an older client\n";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool fetched;
    bool needs_modes_and_links = false;  // POSIX's: a Windows file runs by its name alone
  };
  // Returns a function that makes the file later, once the loop has cleared the folder. It copies
  // text and mode, because a reference to these parameters would dangle after the return.
  auto file = [&](const std::string& text, std::filesystem::perms mode) {
    return [=, this] {
      test::write_text(exe(), text);
      std::filesystem::permissions(exe(), mode);
    };
  };
  using std::filesystem::perms;
  // An empty file, a file without execute permission, an empty folder and a dangling link are each
  // replaced by a download. A link to a working program is kept, and its target is what gets read.
  const std::vector<Case> cases = {
      {"a program", file(kOld, perms::owner_all), false},
      {"a link to a program",
       [&] {
         test::write_text(dir_ / "elsewhere" / "frpc", kOld);
         std::filesystem::permissions(dir_ / "elsewhere" / "frpc", perms::owner_all);
         std::filesystem::create_directories(exe().parent_path());
         std::filesystem::create_symlink(dir_ / "elsewhere" / "frpc", exe());
       },
       false, true},
      {"an empty file", file("", perms::owner_all), true},
      {"a file nobody may run", file(kOld, perms::owner_read | perms::owner_write), true, true},
      {"an empty folder", [&] { std::filesystem::create_directories(exe()); }, true},
      {"a link to nothing",
       [&] {
         std::filesystem::create_directories(exe().parent_path());
         std::filesystem::create_symlink(dir_ / "gone", exe());
       },
       true, true},
  };
  size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty file_mode for the data folder marks a system without POSIX modes, where these cases
    // do not apply.
    if (c.needs_modes_and_links && !test::file_mode(dir_.path())) continue;
    std::filesystem::remove_all(dir_ / "quillmarsh-mc");
    c.make();
    Result<Ok> r = ensure_client(url);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The server's list grows over the whole loop, so the expected count is a running total and
    // not one per case.
    if (c.fetched) ++requests;
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_EQ(test::read_text(exe()), c.fetched ? kClient : kOld);
    EXPECT_TRUE(client_file_usable(exe()));
  }

  // A folder with something in it is left alone, and nothing is downloaded for it.
  std::filesystem::remove_all(dir_ / "quillmarsh-mc");
  // Writing a file below exe() turns the client's own path into a folder that holds something.
  // Replacing it would destroy the user's file, so the call must fail and leave the notes as they
  // were.
  test::write_text(exe() / "notes.txt", "mine");
  Result<Ok> r = ensure_client(url);
  ASSERT_FALSE(r.ok());
  if (!test::under_wine()) {  // wine answers "access denied" for a folder that is not empty
    EXPECT_EQ(r.error().code, std::errc::directory_not_empty);
  }
  EXPECT_EQ(r.error().message, r.error().code.message()) << "the system's words (\"Directory not empty\" on Linux)";
  EXPECT_EQ(test::read_text(exe() / "notes.txt"), "mine");
  EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(Provisioning, AnAddressWithoutAKnownDigestIsRefusedBeforeAnyRequest) {
  server_.answer("/frp.zip", {200, make_archive({{kName, kClient}})});
  // This build names no digest; a request for its default address would reach the test's
  // server as the proxy's CONNECT.
  test::ScopedEnv proxy("https_proxy", server_.url("")), no_proxy("no_proxy", std::nullopt);
  for (const std::string& url : {server_.url("/frp.zip"), default_frpc_url()}) {
    SCOPED_TRACE(url);
    Result<Ok> r = ensure_client(url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, no_digest_text(load_settings().path))
        << "not an unpacking failure of a download that never happened";
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(no_client_files());
}

// The fragment is meant for this program alone: the recorded path must end at "/frp.zip", with no
// digest behind it.
TEST_F(Provisioning, SendsOnlyTheUserAgentAndNoFragment) {
  ASSERT_TRUE(provision(make_archive({{kName, kClient}})).ok());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/frp.zip");
  EXPECT_EQ(requests[0].headers["user-agent"], "mc-gui");
}

TEST_F(Provisioning, FollowsAFewRedirects) {
  std::string body = make_archive({{kName, kClient}});
  server_.answer("/frp.zip", {200, body});
  server_.answer("/old", {302, "", server_.url("/frp.zip")});
  server_.answer("/loop", {302, "", server_.url("/loop")});
  // The digest stands on the first address and still holds after the redirect, whose target names
  // none.
  std::string digest = "#sha256=" + test::sha256_hex(body);
  EXPECT_TRUE(ensure_client(server_.url("/old") + digest).ok());
  // With the client still there, the next call would succeed without a request and the loop would
  // go untested.
  std::filesystem::remove(exe());
  // "/loop" points at itself, so only a limit on the number of redirects can end this call.
  Result<Ok> looped = ensure_client(server_.url("/loop") + digest);
  ASSERT_FALSE(looped.ok());
  EXPECT_TRUE(looped.error().message.starts_with("下载失败: ")) << looped.error().message;
}

// A server that stalls before its headers fails the download step, "下载失败"; one that stalls or
// sends too much afterwards fails the reading step, "读取失败".
TEST_F(Provisioning, AStallingServerOrAnOversizedBodyIsCutOff) {
  std::string body = make_archive({{kName, kClient}});
  std::string digest = "#sha256=" + test::sha256_hex(body);
  server_.answer("/slow-head", {200, body, "", 5000});
  server_.answer("/slow-body", {200, body, "", 0, true});
  server_.answer("/frp.zip", {200, body});
  // The first figure is the longest silence allowed. The second, set to 100 in the last case,
  // bounds the size of the archive in bytes.
  DownloadLimits one_second{std::chrono::milliseconds(1000)};
  struct Case {
    const char* path;
    DownloadLimits limits;
    const char* prefix;
  };
  for (const Case& c : {Case{"/slow-head", one_second, "下载失败: "}, Case{"/slow-body", one_second, "读取失败: "},
                        Case{"/frp.zip", DownloadLimits{std::chrono::milliseconds(5000), 100}, "读取失败: "}}) {
    SCOPED_TRACE(c.path);
    auto begin = std::chrono::steady_clock::now();
    Result<Ok> r = ensure_client(server_.url(c.path) + digest, c.limits);
    // Three seconds is less than the 5000 milliseconds the slow head takes and less than the stall
    // limit of the oversized case, so waiting either of them out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, test::scaled(std::chrono::milliseconds(3000)));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    EXPECT_TRUE(no_client_files());
  }
}

// An archive of about 300 KB that compression cannot shrink, whose client is kBigClient.
const std::string kBigClient = kClient + test::incompressible_bytes(300'000);
// Constants at this level are initialised from top to bottom, so kName, kClient and kBigClient
// must stay above this line.
const std::string kBigArchive = make_archive({{"frp/" + kName, kBigClient}}, ArchiveKind::zip_store);

// A slow link gets the client however long the whole takes, as long as bytes keep coming: at
// about 100 KB/s the archive takes some three seconds, three times the stall limit.
TEST_F(Provisioning, ASlowDownloadThatKeepsComingCompletes) {
  server_.answer("/frp.zip", {.status = 200, .body = kBigArchive, .piece = 10 * 1024, .piece_gap_ms = 100});
  test::ProgressReports reports;
  Result<Ok> r = ensure_client(server_.url("/frp.zip") + "#sha256=" + test::sha256_hex(kBigArchive),
                               DownloadLimits{std::chrono::milliseconds(1000)}, reports.fn());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(test::read_text(exe()) == kBigClient);
  ASSERT_GE(reports.seen.size(), 10u) << "the body came in small pieces";
  EXPECT_EQ(reports.seen.back(), (TransferProgress{kBigArchive.size(), kBigArchive.size()}));
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A try that breaks off leaves its bytes for the next, which asks for the rest where the site
// gives ranges, and starts from zero where the site sends the whole archive or a rest that does
// not fit. The digest holds for the whole archive either way.
TEST_F(Provisioning, ABrokenDownloadContinuesWhereItStopped) {
  using test::HttpAnswer;
  const std::string etag = "\"v1\"";
  const size_t cut = kBigArchive.size() * 2 / 5;
  const std::string longer = make_archive({{"frp/" + kName, kBigClient + "more"}}, ArchiveKind::zip_store);
  // Later answers come in pieces, so that the first report of a try tells where it began.
  const HttpAnswer serves_ranges{
      .status = 200, .body = kBigArchive, .piece = 16 * 1024, .piece_gap_ms = 20, .etag = etag, .ranges = true};
  HttpAnswer dropped = serves_ranges;
  dropped.piece = 0, dropped.cut_body = true, dropped.cut_at = cut;
  HttpAnswer stalls = dropped;
  stalls.cut_body = false, stalls.stall_body = true;
  HttpAnswer ignores_ranges = serves_ranges;
  ignores_ranges.ranges = false;
  HttpAnswer another_length = serves_ranges;
  another_length.body = longer;  // the same ETag, yet a rest of another length
  HttpAnswer another_etag = serves_ranges;
  another_etag.etag = "\"v2\"";  // If-Range no longer matches: the whole archive
  const std::string rest = "bytes=" + std::to_string(cut) + "-";
  struct Case {
    const char* name;
    std::vector<HttpAnswer> answers;
    std::string first_failure;
    std::vector<std::string> ranges_asked;  // one per request; "" for none
    bool resumed;                           // the second try began at the cut
  };
  const std::vector<Case> cases = {
      {"dropped, then the rest", {dropped, serves_ranges}, "读取失败: ", {"", rest}, true},
      {"stalled, then the rest",
       {stalls, serves_ranges},
       "读取失败: 传输停滞：1000 毫秒内没有收到任何数据",
       {"", rest},
       true},
      {"dropped, then a site that ignores Range", {dropped, ignores_ranges}, "读取失败: ", {"", rest}, false},
      {"dropped, then a site whose file changed", {dropped, another_etag}, "读取失败: ", {"", rest}, false},
      {"dropped, then a rest of another length",
       {dropped, another_length, serves_ranges},
       "读取失败: ",
       {"", rest, ""},
       false},
  };
  const std::string url = server_.url("/frp.zip") + "#sha256=" + test::sha256_hex(kBigArchive);
  const DownloadLimits limits{std::chrono::milliseconds(1000)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "quillmarsh-mc");
    server_.answer_in_turn("/frp.zip", c.answers);
    const size_t asked_before = server_.requests().size();
    PartialDownload partial;
    Result<Ok> first = ensure_client(url, limits, {}, &partial);
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(first.error().message.starts_with(c.first_failure)) << first.error().message;
    EXPECT_TRUE(no_client_files()) << "nothing half-fetched lies in the data folder";
    EXPECT_EQ(partial.body.size(), cut);

    test::ProgressReports reports;
    Result<Ok> second = ensure_client(url, limits, reports.fn(), &partial);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_TRUE(test::read_text(exe()) == kBigClient);
    EXPECT_TRUE(partial.body.empty()) << "the bytes go once the download is over";

    std::vector<test::HttpRequest> requests = server_.requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(asked_before));
    ASSERT_EQ(requests.size(), c.ranges_asked.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(requests[i].headers["range"], c.ranges_asked[i]);
      EXPECT_EQ(requests[i].headers["if-range"], c.ranges_asked[i].empty() ? "" : etag);
    }
    // The figures count the whole archive: a rest begins past the bytes kept, a fresh body at zero.
    ASSERT_FALSE(reports.seen.empty());
    EXPECT_EQ(reports.seen.front().done > cut, c.resumed) << reports.seen.front().done;
    EXPECT_EQ(reports.seen.back(), (TransferProgress{kBigArchive.size(), kBigArchive.size()}));
    for (const TransferProgress& p : reports.seen) EXPECT_EQ(p.total, kBigArchive.size());
  }
}

// A tar.gz is unpacked while it arrives, but nothing of it stands under the client's name before
// the whole archive's digest has matched: not when the body is cut anywhere, not when the rest
// of a cut body belongs to another archive, not when the address names another digest. An old
// file under the name (one that cannot be the client) stays as it is, and is watched the whole
// time.
TEST_F(Provisioning, NothingUnverifiedEverStandsInPlaceOfTheClient) {
  if (!test::makes_archives_of(ArchiveKind::tar_gz))
    GTEST_SKIP() << "only a tar.gz is unpacked as it arrives; the Windows build reads ZIP alone";
  using test::HttpAnswer;
  const std::string client = kClient + test::incompressible_bytes(600'000);
  const std::string archive = make_archive({{"frp/LICENSE", "L"}, {"frp/" + kName, client}}, ArchiveKind::tar_gz);
  std::string forged = client;
  forged[forged.size() / 2] ^= 1;
  // Another archive of the same length: a client with one byte changed, and the last byte (the
  // end of gzip's trailer) too, so that any rest of it differs from the archive's.
  std::string other = make_archive({{"frp/LICENSE", "L"}, {"frp/" + kName, forged}}, ArchiveKind::tar_gz);
  ASSERT_EQ(other.size(), archive.size());
  other.back() ^= 1;
  const std::string digest = "#sha256=" + test::sha256_hex(archive);
  const std::string url = server_.url("/frp.tar.gz") + digest;
  const std::string old_file = "an old file that cannot be the client\n";
  const DownloadLimits limits{std::chrono::milliseconds(2000)};
  const HttpAnswer pieces{
      .status = 200, .body = archive, .piece = 32 * 1024, .piece_gap_ms = 2, .etag = "\"v1\"", .ranges = true};

  // Reads the client's name over and over while the provisioning runs: what it ever held.
  auto watched = [&](const std::function<Result<Ok>()>& provision) {
    std::atomic<bool> stop{false};
    std::vector<std::string> held;
    std::thread watcher([&] {
      while (!stop) {
        std::string now = std::filesystem::exists(exe()) ? test::read_text(exe()) : "";
        if (held.empty() || held.back() != now) held.push_back(now);
      }
    });
    Result<Ok> r = provision();
    stop = true;
    watcher.join();
    return std::pair(std::move(r), held);
  };
  auto only_the_old_file = [&](const std::vector<std::string>& held) {
    return std::all_of(held.begin(), held.end(), [&](const std::string& h) { return h == old_file; });
  };
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> anywhere(1, archive.size() - 1);
  for (int round = 0; round < 8; ++round) {
    const size_t cut = round == 0 ? 1 : round == 1 ? archive.size() - 1 : anywhere(random);
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::filesystem::remove_all(dir_ / "quillmarsh-mc");
    std::filesystem::create_directories(dir_ / "quillmarsh-mc");
    test::write_text(exe(), old_file);  // not executable: no client
    HttpAnswer dropped = pieces, forged_rest = pieces, whole_forgery = pieces;
    dropped.cut_body = true, dropped.cut_at = cut;
    forged_rest.body = other;  // the same ETag, another archive's bytes after the cut
    whole_forgery.body = other;
    server_.answer_in_turn("/frp.tar.gz", {dropped, forged_rest, whole_forgery, pieces});
    PartialDownload partial;
    for (const char* step : {"the cut", "another archive's rest"}) {
      SCOPED_TRACE(step);
      auto [r, held] = watched([&] { return ensure_client(url, limits, {}, &partial); });
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(only_the_old_file(held)) << held.size() << " states, the last " << held.back().size() << " bytes";
    }
    EXPECT_TRUE(partial.body.empty()) << "a body whose digest failed is not kept";
    auto [forgery, forgery_held] = watched([&] { return ensure_client(url, limits, {}, &partial); });
    ASSERT_FALSE(forgery.ok());
    EXPECT_EQ(forgery.error().message, "解压失败: 下载的压缩包与预期的 SHA-256 校验值不符");
    EXPECT_TRUE(only_the_old_file(forgery_held));
    // And the archive itself, whole: its client, once, complete.
    auto [good, good_held] = watched([&] { return ensure_client(url, limits, {}, &partial); });
    ASSERT_TRUE(good.ok()) << good.error().message;
    EXPECT_TRUE(test::read_text(exe()) == client);
    ASSERT_FALSE(good_held.empty());
    good_held.erase(good_held.begin(), std::find_if(good_held.begin(), good_held.end(),
                                                    [&](const std::string& h) { return h != old_file; }));
    EXPECT_LE(good_held.size(), 1u) << "the client appears whole, in one step";
  }
}

// Bytes kept for one address are never the start of another's archive.
TEST_F(Provisioning, BytesKeptForOneAddressAreNotUsedForAnother) {
  server_.answer("/frp.zip", {.status = 200, .body = kBigArchive, .cut_body = true, .etag = "\"v1\"", .ranges = true});
  PartialDownload partial;
  const std::string digest = "#sha256=" + test::sha256_hex(kBigArchive);
  ASSERT_FALSE(ensure_client(server_.url("/frp.zip") + digest, {}, {}, &partial).ok());
  ASSERT_FALSE(partial.body.empty());
  // The body, the ETag and the digest are the same as before. Only the address differs, so it
  // alone must keep the old bytes from being used.
  server_.answer("/other.zip", {.status = 200, .body = kBigArchive, .etag = "\"v1\"", .ranges = true});
  Result<Ok> r = ensure_client(server_.url("/other.zip") + digest, {}, {}, &partial);
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::vector<test::HttpRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request must ask for the whole archive, with no Range header at all.
  EXPECT_EQ(requests[1].headers.count("range"), 0u);
}

TEST(ExpectedDigest, TheFragmentElseTheBuildsDigestWhateverTheAddress) {
  const std::string a(64, 'a'), b(64, 'b');
  const Sha256 built = *expected_digest("#sha256=" + b, std::nullopt);
  Sha256 from_a{};
  from_a.fill(0xaa);
  struct Case {
    std::string url;
    std::optional<Sha256> build;
    std::optional<Sha256> expected;  // none: refused
  };
  const std::vector<Case> cases = {
      {"http://h/x.zip#sha256=" + a, std::nullopt, from_a},
      {"http://h/x.zip#sha256=" + std::string(64, 'A'), std::nullopt, from_a},
      {"http://h/x.zip#sha256=" + a, built, from_a},  // the fragment overrides the build's
      {"http://h/x.zip", built, built},               // a mirror of the same archive
      {default_frpc_url(), built, built},
      {"https://moved.example/frp/other-name.zip", built, built},
      {"http://h/x.zip#section", built, built},  // another fragment names no digest
      {"http://h/x.zip", std::nullopt, std::nullopt},
      {default_frpc_url(), std::nullopt, std::nullopt},
      {"http://h/x.zip#sha256=" + std::string(63, 'a'), built, std::nullopt},  // a broken digest is not skipped
      {"http://h/x.zip#sha256=" + std::string(64, 'g'), built, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.build ? " with a build digest" : " without"));
    Result<Sha256> got = expected_digest(c.url, c.build);
    ASSERT_EQ(got.ok(), c.expected.has_value()) << (got.ok() ? "" : got.error().message);
    if (c.expected) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_TRUE(test::has_no_english_sentence(got.error().message)) << got.error().message;
    }
  }
  // This build is configured without a digest, and says so to its player.
  EXPECT_FALSE(build_client_digest().has_value());
  EXPECT_EQ(expected_digest(default_frpc_url()).error().message, no_digest_text(load_settings().path));
  // It names the file the operator writes, and the settings to write there.
  const std::string told = no_digest_text(load_settings().path);
  for (const std::string& named : {platform::path_to_utf8(load_settings().path), std::string("frpc_url"),
                                   std::string("#sha256="), std::string("token"), std::string("只能试用")})
    EXPECT_NE(told.find(named), std::string::npos) << named;
}

}  // namespace
}  // namespace qm
