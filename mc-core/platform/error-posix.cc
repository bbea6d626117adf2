#include <cstring>

#include "result.h"

namespace qm {

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  return strerror_r(code, buffer, sizeof buffer);
}

}  // namespace qm
