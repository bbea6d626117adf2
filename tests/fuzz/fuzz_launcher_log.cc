// The scan of a launcher log's tail for the port the game names: any bytes (chat lines, broken
// encodings, cut lines) give nothing or a port the game could listen on.
#include "mc-core/detect.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view tail = fuzz_bytes(data, size);
  std::optional<uint16_t> port = qm::port_from_log(tail);
  if (port) QM_FUZZ_CHECK(*port >= 1024, "a port below 1024 was taken from the log");
  // The scan keeps no state: the same tail names the same port.
  QM_FUZZ_CHECK(qm::port_from_log(tail) == port, "the same tail gave another answer");
  return 0;
}
