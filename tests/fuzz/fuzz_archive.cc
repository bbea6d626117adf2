// The unpacking of the tunnel client from a downloaded body: arbitrary bytes (a damaged, hostile
// or foreign archive) give the client or a failure with a reason, never a crash, a hang or
// memory without bound. The digest check is not part of extract_client, so nothing needs to be
// bypassed: every body reaches the unpacking code.
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "mc-core/tunnel.h"

namespace {

// A tar header carries the sum of its bytes; a mutated header would almost always be refused
// for that sum alone, so the harness sets it right in every block that has a tar magic. The
// unpacking code then sees headers whose fields (sizes, types, sparse maps) are what varies.
void set_tar_checksums(std::string& body) {
  for (size_t at = 0; at + 512 <= body.size(); at += 512) {
    if (body.compare(at + 257, 5, "ustar") != 0) continue;
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(body[at + i]);
    char field[9];
    std::snprintf(field, sizeof field, "%06o", sum & 0777777);
    body.replace(at + 148, 8, std::string(field, 6) + std::string("\0 ", 2));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The installer writes the blocks to a file; here they are only counted, up to a bound past
  // which the sink refuses (as a full disk would) so that one input cannot run for minutes.
  constexpr size_t kBound = 64u << 20;
  size_t unpacked = 0;
  std::string body(fuzz_bytes(data, size));
  set_tar_checksums(body);
  qm::Result<qm::Ok> result = qm::extract_client(body, [&](std::string_view block) -> qm::Status {
    unpacked += block.size();
    if (unpacked > kBound) return qm::Error{"the sink is full"};
    return qm::ok_status();
  });
  if (!result) QM_FUZZ_CHECK(!result.error().message.empty(), "a failure without a reason");
  return 0;
}
