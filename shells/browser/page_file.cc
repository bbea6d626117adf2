/*
 * Writes, opens and removes a small local HTML file that leads the browser to the served page. The
 * file posts the run's secret in a form as soon as it loads, so the secret lies on disk until the
 * file is removed. All functions share one path, so each write replaces the page before.
 */
#include "shells/browser/page_file.h"

#include <algorithm>

#include "mc-core/config.h"
#include "mc-core/platform/file.h"
#include "shells/browser/page_window.h"
#include "shells/loopback/request_guard.h"

namespace qm {

std::filesystem::path page_file_path() { return data_dir() / "page.html"; }

// The browser does not send a fragment to the server, so the hidden field repeats the secret in
// the body. The button and the link serve when the script does not run.
std::string page_file_text(std::string_view address) {
  // The address is "http://127.0.0.1:PORT/#HEX": nothing in it needs escaping in an attribute.
  const std::string to(address);
  const std::string secret = to.substr(std::min(to.size(), to.find('#') + 1));
  return "<!doctype html>\n"
         "<html lang=\"zh-CN\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<title>quillmarsh MC</title>\n"
         "</head>\n"
         "<body>\n"
         "<form method=\"post\" action=\"" +
         to + "\"><input type=\"hidden\" name=\"" + kSecretField + "\" value=\"" + secret +
         "\">\n"
         "<p>正在打开 quillmarsh MC 的控制页…… 如果没有自动打开，请点 <button type=\"submit\">打开</button>"
         "（或 <a href=\"" +
         to +
         "\">这里</a>）。</p>\n"
         "</form>\n"
         "<script>document.forms[0].submit();</script>\n"
         "</body>\n"
         "</html>\n";
}

Result<std::filesystem::path> write_page_file(std::string_view address) {
  const std::filesystem::path path = page_file_path();
  if (Status made = platform::create_directories(path.parent_path()); !made) return made.error();
  // Written anew at every opening: the rename alone keeps the browser from reading half of it.
  if (Status written = platform::write_file_replacing(path, page_file_text(address), platform::FileKind::private_data,
                                                      platform::WhenNoTempFile::fail, platform::Flush::not_needed);
      !written)
    return written.error();
  return path;
}

// Called while the program ends, so a failure is dropped instead of thrown; a file already gone is
// no error.
void remove_page_file() {
  std::error_code ec;
  std::filesystem::remove(page_file_path(), ec);
}

// Rewrites the file first, since an earlier one may be gone or hold another address.
Status open_page_in_browser(std::string_view address) {
  Result<std::filesystem::path> file = write_page_file(address);
  if (!file) return Error{"无法写入控制页文件：" + describe_with_code(file.error())};
  return open_page_file(*file);
}

}  // namespace qm
