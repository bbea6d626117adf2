/*
 * Hashes a buffer held whole in memory, through a temporary hasher.
 */
#include "platform/sha256.h"

namespace qm::platform {

Sha256Digest sha256(std::string_view data) {
  Sha256Hasher hasher;
  hasher.update(data);
  return hasher.finish();
}

}  // namespace qm::platform
