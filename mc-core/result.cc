/*
 * Builds errors from system error numbers and words them for display.
 */
#include "result.h"

namespace qm {

Error os_error(int code) { return Error{os_error_text(code), code}; }

std::string describe_with_code(const Error& e) {
  return e.message + " (os error " + std::to_string(e.os_code) + ")";
}

}  // namespace qm
