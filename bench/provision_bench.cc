// Provisioning the tunnel client from a loopback server, next to its floors measured in turn with
// it, round by round: SHA-256 of the archive plus unpacking the client from the same bytes in
// memory; the same with the client written to a file of the same folder and flushed to disk, as
// provisioning must; and that write and flush alone. Medians and p90 of each, and of the ratios
// within each round; the peak memory one provisioning adds, in a fresh process.
// Usage: provision_bench [ROUNDS]   (default 21; the archive holds the real frpc of .tools/bin)
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "tests/support/archive_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/process_support.h"
#include "tests/support/test_support.h"
#include "bench/bench_support.h"
#include "mc-core/platform/env.h"
#include "mc-core/platform/http.h"
#include "mc-core/tunnel.h"

using namespace qm;

// On Linux ru_maxrss is in KiB. It is a high-water mark that never falls, which is why the memory
// figure needs a process of its own.
long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// One provisioning in a fresh process, printing the growth of its peak resident memory, and then
// beyond the libraries' own set-up: a provisioning from a small archive of the same server first
// (its client removed again), in another fresh process (`--once-after-setup URL SMALL_URL`).
int provision_once(const std::string& url, const char* small_url) {
  if (small_url) {
    if (!ensure_client(small_url) || !discard_client()) bench::fail("the small archive's provisioning failed");
  }
  long before = peak_kib();
  Result<Ok> r = ensure_client(url);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  std::printf("%ld\n", peak_kib() - before);
  return 0;
}

long provision_in_fresh_process(const std::string& url, const char* how, const std::string& small_url = "") {
  std::filesystem::remove(client_exe_path());
  std::string self = platform::executable_path()->string();
  FILE* child = popen((self + " " + how + " '" + url + "' '" + small_url + "'").c_str(), "r");
  long grew_kib = -1;
  if (child == nullptr || std::fscanf(child, "%ld", &grew_kib) != 1) grew_kib = -1;
  if (child) pclose(child);
  if (grew_kib < 0) bench::fail("the provisioning in a fresh process failed");
  return grew_kib;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--once") return provision_once(argv[2], nullptr);
  if (argc > 3 && std::string(argv[1]) == "--once-after-setup") return provision_once(argv[2], argv[3]);
  test::TempDir dir;
  setenv("APPDATA", dir.path().c_str(), 1);
  std::string frpc = test::read_text(test::tools_dir() + "/frpc");
  std::string archive = test::make_archive(
      {{"frp_0.71.0_linux_amd64/LICENSE", std::string(11000, 'L')}, {"frp_0.71.0_linux_amd64/frpc", frpc}},
      test::ArchiveKind::tar_gz);
  test::HttpServer server;
  server.answer("/frp.tar.gz", {200, archive});
  const std::string small =
      test::make_archive({{"frp/frpc", "#!/bin/sh\n" + std::string(100000, '#')}}, test::ArchiveKind::tar_gz);
  server.answer("/small.tar.gz", {200, small});
  const std::string small_url = server.url("/small.tar.gz") + "#sha256=" + test::sha256_hex(small);
  std::string url = server.url("/frp.tar.gz") + "#sha256=" + test::sha256_hex(archive);
  auto exe = client_exe_path();
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  if (!ensure_client(url)) bench::fail("provisioning from the loopback server failed");
  if (test::read_text(exe.string()) != frpc) bench::fail("the provisioned client is not the archive's");

  // SHA-256 and the unpacking, each block handed to `write`.
  auto digest_and_unpack = [&](const std::function<void(std::string_view)>& write) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(archive.data(), archive.size(), digest, &len, EVP_sha256(), nullptr);
    if (!extract_client(archive, [&](std::string_view block) {
          write(block);
          return ok_status();
        }))
      bench::fail("the floor's unpacking failed");
  };
  // A file of the same folder written and flushed to disk as provisioning must write the client
  // (the file of the run before removed first, as provisioning's own is).
  const std::filesystem::path written = exe.parent_path() / "written";
  using Writer = std::function<void(std::string_view)>;
  auto write_and_flush = [&](const std::function<void(const Writer&)>& produce) {
    std::filesystem::remove(written);
    int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) bench::fail("the floor cannot create its file");
    produce([&](std::string_view block) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
        bench::fail("the floor's write failed");
    });
    if (::fsync(fd) != 0 || ::close(fd) != 0) bench::fail("the floor's flush failed");
  };
  struct Measured {
    const char* name;
    std::function<void()> call;
    std::vector<double> us;
  };
  std::vector<Measured> all = {
      {"provisioning from loopback",
       [&] {
         std::filesystem::remove(exe);
         if (!ensure_client(url)) bench::fail("provisioning failed");
       }},
      {"floor: SHA-256 + unpacking in memory", [&] { digest_and_unpack([](std::string_view) {}); }},
      {"floor: SHA-256 + unpacking + write + fsync", [&] { write_and_flush(digest_and_unpack); }},
      {"floor: write + fsync of the client alone",
       [&] {
         write_and_flush([&](const Writer& write) {
           for (size_t at = 0; at < frpc.size(); at += 256u << 10) write(std::string_view(frpc).substr(at, 256u << 10));
         });
       }},
      {"the download alone",
       [&] {
         if (!platform::http_get(url, "mc-gui", std::chrono::seconds(90), 256u << 20).ok)
           bench::fail("download failed");
       }},
  };
  // Each round runs every one once, the order turned by one each round, so that none always
  // follows the same other (the disk's write-back of the one before lands on the next).
  const double load_before = bench::load_average();
  for (Measured& m : all) m.call();
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < all.size(); ++i) {
      Measured& m = all[(i + static_cast<size_t>(r)) % all.size()];
      m.us.push_back(bench::elapsed_us(m.call));
    }
  const double load_after = bench::load_average();
  std::printf("archive: %.1f MB (tar.gz holding the real frpc of %.1f MB); %d rounds, load %.2f to %.2f\n",
              archive.size() / 1e6, frpc.size() / 1e6, rounds, load_before, load_after);
  for (const Measured& m : all) {
    std::vector<double> ratio;
    for (size_t r = 0; r < m.us.size(); ++r) ratio.push_back(all[0].us[r] / m.us[r]);
    std::printf("%-44s median %7.1f ms, p90 %7.1f ms; provisioning / this: median %.2f, p90 %.2f\n", m.name,
                bench::quantile(m.us, 0.5) / 1000, bench::quantile(m.us, 0.9) / 1000, bench::quantile(ratio, 0.5),
                bench::quantile(ratio, 0.9));
  }

  long grew_kib = provision_in_fresh_process(url, "--once");
  long beyond_setup_kib = provision_in_fresh_process(url, "--once-after-setup", small_url);
  std::printf(
      "peak memory added by one provisioning: %.1f MB (%.2f times the archive); after the libraries' set-up: %.1f MB "
      "(%.2f times)\n",
      grew_kib / 1024.0, grew_kib * 1024.0 / static_cast<double>(archive.size()), beyond_setup_kib / 1024.0,
      beyond_setup_kib * 1024.0 / static_cast<double>(archive.size()));
  return 0;
}
