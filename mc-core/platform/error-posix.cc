#include "mc-core/platform/error.h"

#include <cstring>

namespace qm::platform {

const std::error_category& os_category() { return std::system_category(); }

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  return strerror_r(code, buffer, sizeof buffer);
}

Error os_error(int code) { return Error{os_error_text(code), std::error_code(code, os_category())}; }

bool is_security_software_error(const std::error_code&) { return false; }

}  // namespace qm::platform
