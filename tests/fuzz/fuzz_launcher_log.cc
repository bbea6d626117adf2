// The scan of a launcher log's tail for the port the game names: any bytes (chat lines, broken
// encodings, cut lines) give nothing or a port the game could listen on.
#include "mc-core/detect.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// The window read line by line, every line split: what the search over the raw bytes must give.
std::optional<qm::WorldLine> each_line_in_turn(std::string_view tail) {
  std::optional<qm::WorldLine> last;
  for (size_t begin = 0; begin <= tail.size();) {
    size_t end = tail.find('\n', begin);
    std::string_view line = tail.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    if (auto port = qm::port_from_log_line(line))
      last = qm::WorldLine{port};
    else if (qm::closes_world(line))
      last = qm::WorldLine{std::nullopt};
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view tail = fuzz_bytes(data, size);
  std::optional<uint16_t> port = qm::port_from_log(tail);
  if (port) QM_FUZZ_CHECK(*port >= 1024, "a port below 1024 was taken from the log");
  // The scan keeps no state: the same tail names the same port.
  QM_FUZZ_CHECK(qm::port_from_log(tail) == port, "the same tail gave another answer");
  QM_FUZZ_CHECK(qm::last_world_line(tail) == each_line_in_turn(tail), "the search missed or invented a world line");
  return 0;
}
