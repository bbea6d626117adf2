// Provisioning the tunnel client from a loopback server, next to two floors measured in the same
// run: SHA-256 of the archive plus unpacking the client from the same bytes in memory, and the
// same with the client written to a file of the same folder and flushed to disk, as provisioning
// must (the file of the run before removed first, as provisioning's is).
// Usage: provision_bench   (the archive holds the real frpc of .tools/bin)
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "../tests/support/archive_support.h"
#include "http_test_server.h"
#include "../tests/support/process_support.h"
#include "../tests/support/test_support.h"
#include "bench_support.h"
#include "platform/env.h"
#include "platform/http.h"
#include "tunnel.h"

using namespace qm;

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// One provisioning in a fresh process, printing the growth of its peak resident memory.
int provision_once(const std::string& url) {
  long before = peak_kib();
  Result<Ok> r = ensure_client(url);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  std::printf("%ld\n", peak_kib() - before);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--once") return provision_once(argv[2]);
  test::TempDir dir;
  setenv("APPDATA", dir.path().c_str(), 1);
  std::string frpc = test::read_text(test::tools_dir() + "/frpc");
  std::string archive = test::make_archive(
      {{"frp_0.71.0_linux_amd64/LICENSE", std::string(11000, 'L')}, {"frp_0.71.0_linux_amd64/frpc", frpc}},
      test::ArchiveKind::tar_gz);
  test::HttpServer server;
  server.answer("/frp.tar.gz", {200, archive});
  std::string url = server.url("/frp.tar.gz") + "#sha256=" + test::sha256_hex(archive);
  auto exe = client_exe_path();
  const int runs = 15;

  double provision = bench::median_us(runs, [&] {
    std::filesystem::remove(exe);
    if (!ensure_client(url)) std::abort();
  });
  double download = bench::median_us(runs, [&] {
    if (!platform::http_get(url, "mc-gui", std::chrono::seconds(90), 256u << 20).ok) std::abort();
  });
  // SHA-256 and the unpacking, each block handed to `write`.
  auto digest_and_unpack = [&](const std::function<void(std::string_view)>& write) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(archive.data(), archive.size(), digest, &len, EVP_sha256(), nullptr);
    if (!extract_client(archive, [&](std::string_view block) {
          write(block);
          return ok_status();
        }))
      std::abort();
  };
  double floor = bench::median_us(runs, [&] { digest_and_unpack([](std::string_view) {}); });
  const std::filesystem::path written = dir / "written";
  double flushed_floor = bench::median_us(runs, [&] {
    std::filesystem::remove(written);
    int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) std::abort();
    digest_and_unpack([&](std::string_view block) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    });
    if (::fsync(fd) != 0 || ::close(fd) != 0) std::abort();
  });

  std::filesystem::remove(exe);
  std::string self = platform::executable_path()->string();
  FILE* child = popen((self + " --once '" + url + "'").c_str(), "r");
  long grew_kib = -1;
  if (child == nullptr || std::fscanf(child, "%ld", &grew_kib) != 1) grew_kib = -1;
  if (child) pclose(child);
  std::printf("archive: %.1f MB (tar.gz holding the real frpc of %.1f MB)\n", archive.size() / 1e6, frpc.size() / 1e6);
  std::printf("provisioning from loopback: %8.1f ms\n", provision / 1000);
  std::printf("floor (SHA-256 + unpacking in memory): %8.1f ms (provisioning is %.2f times the floor)\n", floor / 1000,
              provision / floor);
  std::printf("floor with the client written and flushed: %8.1f ms (provisioning is %.2f times this floor)\n",
              flushed_floor / 1000, provision / flushed_floor);
  std::printf("of which the download alone: %8.1f ms\n", download / 1000);
  std::printf("peak memory added by one provisioning: %.1f MB (%.2f times the archive)\n", grew_kib / 1024.0,
              grew_kib * 1024.0 / static_cast<double>(archive.size()));
  return 0;
}
