// The page file: how the browser is sent to the page without the secret on any command line.
// Every account of a machine may read every process's command line, so the browser is given
// only the path of a small HTML file in the data folder, readable by the player alone, which
// sends it on to the page's address (the secret in its fragment).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "mc-core/base/result.h"

namespace qm {

// "page.html" in the data folder.
std::filesystem::path page_file_path();

// The file's text: a form that posts the secret (the fragment of `address`) to the page at
// `address` at once, whose answer carries the page's first look; a button sends it by hand
// where scripts do not run, and a link leads to the plain page.
std::string page_file_text(std::string_view address);

// Writes the page file for `address` (owner-only) and gives its path.
Result<std::filesystem::path> write_page_file(std::string_view address);

// Removes the page file, once the copy it leads to ends; one that is not there is fine.
void remove_page_file();

// Writes the page file and opens it: in an app window where one can be made, else in the
// default browser (page_window.h).
Status open_page_in_browser(std::string_view address);

}  // namespace qm
