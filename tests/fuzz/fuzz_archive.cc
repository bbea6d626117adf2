// The unpacking of the tunnel client from a downloaded body: arbitrary bytes (a damaged, hostile
// or foreign archive) give the client or a failure with a reason, never a crash, a hang or
// memory without bound. The digest check is not part of extract_client, so nothing needs to be
// bypassed: every body reaches the unpacking code.
#include "fuzz_check.h"
#include "tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The installer writes the blocks to a file; here they are only counted, up to a bound past
  // which the sink refuses (as a full disk would) so that one input cannot run for minutes.
  constexpr size_t kBound = 64u << 20;
  size_t unpacked = 0;
  qm::Result<qm::Ok> result = qm::extract_client(fuzz_bytes(data, size), [&](std::string_view block) -> qm::Status {
    unpacked += block.size();
    if (unpacked > kBound) return qm::Error{"the sink is full"};
    return qm::ok_status();
  });
  if (!result) QM_FUZZ_CHECK(!result.error().message.empty(), "a failure without a reason");
  return 0;
}
