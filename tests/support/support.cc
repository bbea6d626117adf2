// What both backends of support.h share.
#include "tests/support/support.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace qm::test {

double time_scale() {
  static const double scale = [] {
    std::optional<std::string> text = get_env("QM_TEST_TIME_SCALE");
    if (!text) return 1.0;
    char* end = nullptr;
    double value = std::strtod(text->c_str(), &end);
    // A scale that makes no sense (unset, zero, negative, not a number) leaves the waits as written.
    return end != text->c_str() && value >= 1.0 ? value : 1.0;
  }();
  return scale;
}

namespace {

// Names the player reads as they are, in any language: they make no English phrase.
constexpr std::string_view kNames[] = {"quillmarsh", "MC",  "Minecraft", "Java",    "frpc",  "frps", "LAN",
                                       "TCP",        "IP",  "Token",     "MOTD",    "HTTP",  "TLS",  "DNS",
                                       "SHA",        "Esc", "Forge",     "Windows", "Linux", "Edge", "IPv6"};

// A token that is an English word: ASCII letters (an apostrophe inside), two or more or one of
// the words of one letter, with the punctuation of a sentence around it taken off; no name.
bool is_english_word(std::string_view token) {
  while (!token.empty() && std::string_view("(\"'`").find(token.front()) != std::string_view::npos)
    token.remove_prefix(1);
  while (!token.empty() && std::string_view(")\"'`,.:;!?").find(token.back()) != std::string_view::npos)
    token.remove_suffix(1);
  if (token.size() < 2 && token != "a" && token != "A" && token != "I") return false;
  for (char c : token)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '\'')) return false;
  return std::find(std::begin(kNames), std::end(kNames), token) == std::end(kNames);
}

}  // namespace

std::string english_phrase(std::string_view text) {
  std::vector<std::string_view> run;  // the words in a row so far
  auto phrase = [&] { return std::string(run.front().data(), run.back().data() + run.back().size()); };
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  size_t i = 0;
  while (i < text.size()) {
    // Chinese text has no spaces between words: a character that is not ASCII ends a run too.
    bool broken = false;
    while (i < text.size() && (is_space(text[i]) || !is_ascii(text[i]))) broken |= !is_ascii(text[i++]);
    if (broken) {
      if (run.size() >= 2) return phrase();
      run.clear();
    }
    size_t start = i;
    while (i < text.size() && !is_space(text[i]) && is_ascii(text[i])) ++i;
    if (i == start) break;
    std::string_view token = text.substr(start, i - start);
    if (is_english_word(token)) {
      run.push_back(token);
    } else {
      if (run.size() >= 2) return phrase();
      run.clear();
    }
  }
  return run.size() >= 2 ? phrase() : "";
}

}  // namespace qm::test
