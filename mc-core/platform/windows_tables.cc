#include "mc-core/platform/windows_tables.h"

#include "mc-core/base/unicode.h"

namespace qm {
namespace {

std::vector<std::u32string> split_white_space(const std::u32string& line) {
  std::vector<std::u32string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_white_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_white_space(line[i])) ++i;
    // White space at the end of a line leaves nothing after it; without this test it would add an
    // empty field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

const char* const kJavaImageNames[2] = {"javaw.exe", "java.exe"};

std::vector<std::string> output_lines(std::string_view bytes) {
  std::string text = encode_utf8(decode_utf8_lossy(bytes));
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Only a carriage return that stood before a line feed goes: "a\r\nb\r" gives "a" and "b\r".
    if (end < text.size() && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> tasklist_args(const std::string& image_name) {
  return {"/FI", "IMAGENAME eq " + image_name, "/FO", "CSV", "/NH"};
}

std::vector<std::string> netstat_args() { return {"-ano", "-p", "TCP"}; }

std::vector<uint32_t> parse_process_list(std::string_view output, const std::string& image_name) {
  std::vector<uint32_t> ids;
  for (const std::string& line : output_lines(output)) {
    std::vector<std::string_view> pieces;
    std::string_view rest(line);
    // Splitting at the quotes and comma together keeps a comma inside a field harmless:
    // "java.exe","1234","Console" gives "java.exe with its opening quote, then a bare 1234, then
    // Console" with its closing one.
    for (size_t at; (at = rest.find("\",\"")) != std::string_view::npos;) {
      pieces.push_back(rest.substr(0, at));
      rest.remove_prefix(at + 3);
    }
    pieces.push_back(rest);
    // A line without that separator, such as tasklist's notice that no task matched, is one piece
    // and is passed over.
    if (pieces.size() < 2) continue;
    std::string_view image = pieces[0];
    while (!image.empty() && image.front() == '"') image.remove_prefix(1);
    while (!image.empty() && image.back() == '"') image.remove_suffix(1);
    if (!same_image_name(image, image_name)) continue;
    if (auto id = parse_decimal_u32(pieces[1])) ids.push_back(*id);
  }
  return ids;
}

std::vector<uint16_t> parse_socket_table(std::string_view output, const std::set<uint32_t>& java_ids) {
  std::vector<uint16_t> ports;
  for (const std::string& line : output_lines(output)) {
    std::u32string text = decode_utf8_lossy(line);
    if (to_upper_full(text).find(U"LISTENING") == std::u32string::npos) continue;
    std::vector<std::u32string> fields = split_white_space(text);
    if (fields.size() < 5) continue;
    auto id = parse_decimal_u32(encode_utf8(fields[4]));
    if (!id || !java_ids.count(*id)) continue;
    const std::u32string& local = fields[1];
    // The last colon is the one before the port, since an IPv6 address has colons of its own:
    // [::]:25565 gives 25565.
    size_t colon = local.rfind(U':');
    std::u32string port_text = colon == std::u32string::npos ? local : local.substr(colon + 1);
    if (port_text.empty()) continue;
    if (auto port = parse_decimal_u16(encode_utf8(port_text))) ports.push_back(*port);
  }
  return ports;
}

std::set<uint32_t> java_ids_from_tasklist(const ToolRunner& run) {
  std::set<uint32_t> ids;
  for (const char* image : kJavaImageNames)
    if (auto out = run("tasklist", tasklist_args(image)))
      for (uint32_t id : parse_process_list(*out, image)) ids.insert(id);
  return ids;
}

std::set<uint16_t> listening_ports_from_netstat(const ToolRunner& run, const std::set<uint32_t>& java_ids) {
  // A port open on two addresses has two rows; the set keeps it once.
  std::set<uint16_t> ports;
  if (auto out = run("netstat", netstat_args()))
    for (uint16_t port : parse_socket_table(*out, java_ids)) ports.insert(port);
  return ports;
}

}  // namespace qm
