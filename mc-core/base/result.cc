/*
 * Writes an error as text; an empty code gives the number 0.
 */
#include "result.h"

namespace qm {

std::string describe_with_code(const Error& e) {
  return e.message + " (os error " + std::to_string(e.code.value()) + ")";
}

}  // namespace qm
