/*
 * Finds no registered program, whatever file name is asked for.
 */
#include "mc-core/platform/app_paths.h"

namespace qm::platform {

std::optional<std::filesystem::path> registered_program(std::string_view) { return std::nullopt; }

}  // namespace qm::platform
