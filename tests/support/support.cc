// What both backends of support.h share.
#include "support.h"

#include <cstdlib>

namespace qm::test {

double time_scale() {
  static const double scale = [] {
    std::optional<std::string> text = get_env("QM_TEST_TIME_SCALE");
    if (!text) return 1.0;
    char* end = nullptr;
    double value = std::strtod(text->c_str(), &end);
    // A scale that makes no sense (unset, zero, negative, not a number) leaves the waits as written.
    return end != text->c_str() && value >= 1.0 ? value : 1.0;
  }();
  return scale;
}

}  // namespace qm::test
