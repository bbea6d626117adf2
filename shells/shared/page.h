// The control page, compiled into the program: one document for every shell.
#pragma once

#include <string_view>

namespace qm {

std::string_view embedded_page();

}  // namespace qm
