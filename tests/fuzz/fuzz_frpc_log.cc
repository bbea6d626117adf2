// The reading of frpc's log, on any bytes (frpc quotes the server's own words, and the log is a
// file anybody on the machine may write into): the problem it names is a short line of frpc's
// own text, and reading the log in pieces of whole lines, as the supervisor does while frpc
// writes it, tells the same as reading it at once.
#include <utf8.h>

#include "mc-core/client_files.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

void check_verdict(const qm::LogVerdict& v) {
  if (v.last && !*v.last) QM_FUZZ_CHECK(v.saw_success, "the last word is a success that was not seen");
  if (v.last && *v.last) {
    const std::string& text = (*v.last)->text;
    QM_FUZZ_CHECK(!text.empty() && text.size() <= 300, "a problem's text is empty or longer than 300 bytes");
    QM_FUZZ_CHECK(text.find('\n') == std::string::npos, "a problem's text holds a line feed");
    QM_FUZZ_CHECK(qm::problem_kind_name((*v.last)->kind) != "", "a problem without a kind's name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view log = fuzz_bytes(data, size);
  const qm::LogVerdict whole = qm::classify_client_log(log);
  check_verdict(whole);

  // A problem's text cut at the bound never ends in part of a UTF-8 sequence: a log of whole
  // UTF-8 gives whole UTF-8.
  if (whole.last && *whole.last && utf8::is_valid(log.begin(), log.end())) {
    const std::string& text = (*whole.last)->text;
    QM_FUZZ_CHECK(utf8::is_valid(text.begin(), text.end()), "a problem's text was cut inside a character");
  }

  // Read in two pieces at a line feed: the later piece's word counts, else the earlier's. The
  // first 64 line feeds are enough to keep each run fast.
  int pieces = 0;
  for (size_t at = log.find('\n'); at != std::string_view::npos && pieces++ < 64; at = log.find('\n', at + 1)) {
    const qm::LogVerdict first = qm::classify_client_log(log.substr(0, at + 1));
    const qm::LogVerdict then = qm::classify_client_log(log.substr(at + 1));
    QM_FUZZ_CHECK(whole.saw_success == (first.saw_success || then.saw_success),
                  "a success was lost or made up in pieces");
    QM_FUZZ_CHECK(whole.last == (then.last ? then.last : first.last), "read in pieces the log tells another outcome");
  }
  return 0;
}
