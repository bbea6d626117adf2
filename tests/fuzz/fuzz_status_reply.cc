// The game's status reply, on any bytes a server (or anything that listens on its port) sends:
// the packet's framing, the JSON inside it, the world's details the page shows and the icon's
// checks. The input is tried twice: as the whole reply, and as the JSON text of a well-framed
// packet, so that mutations of the document reach the reading of the world without first having
// to keep three length prefixes right.
#include <openssl/evp.h>
#include <utf8.h>

#include "tests/fuzz/fuzz_check.h"
#include "mc-core/game_status.h"

namespace {

bool valid_utf8(const std::string& text) { return utf8::is_valid(text.begin(), text.end()); }

std::string base64_of(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void check_reply(std::string_view reply) {
  const qm::ReplyProgress progress = qm::reply_progress(reply);
  std::optional<qm::GameStatus> status = qm::parse_status_reply(reply);
  if (!status) return;
  QM_FUZZ_CHECK(progress == qm::ReplyProgress::complete, "a reply was read before it was complete");
  QM_FUZZ_CHECK(status->document.is_object(), "the reply's document is not an object");
  QM_FUZZ_CHECK(status->sample_names.size() <= qm::kMaxSampleNames, "more player names were kept than a server lists");
  QM_FUZZ_CHECK(status->description.find("\xC2\xA7") == std::string::npos,
                "a formatting code is left in the description");
  for (const std::string& name : status->sample_names)
    QM_FUZZ_CHECK(name.find("\xC2\xA7") == std::string::npos, "a formatting code is left in a player's name");
  // Everything the page gets is text it can show: whole UTF-8, whatever the codes cut out.
  QM_FUZZ_CHECK(valid_utf8(status->description) && valid_utf8(status->version_name), "the world's text is not UTF-8");
  for (const std::string& name : status->sample_names) QM_FUZZ_CHECK(valid_utf8(name), "a player's name is not UTF-8");
  // The icon reaches the page only as a PNG's address.
  if (!status->favicon.empty()) {
    QM_FUZZ_CHECK(status->favicon.starts_with("data:image/png;base64,"),
                  "an icon that is no PNG address reached the page");
    std::optional<std::string> png = qm::decode_base64(std::string_view(status->favicon).substr(22));
    QM_FUZZ_CHECK(png && png->starts_with("\x89PNG\r\n\x1A\n"), "the icon's bytes are not a PNG");
  }
  nlohmann::ordered_json world = qm::world_json(*status);
  QM_FUZZ_CHECK(world["online"].get<int64_t>() >= 0 && world["max"].get<int64_t>() >= 0, "a negative player count");
  (void)world.dump();  // throws (and so ends the run) on text that is not UTF-8
  QM_FUZZ_CHECK(qm::same_world(*status, *status), "a world differs from itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz_bytes(data, size);
  check_reply(input);
  if (size < qm::kMaxStatusReply - 16) {
    std::string body = qm::write_varint(0) + qm::write_varint(static_cast<uint32_t>(size)) + std::string(input);
    std::string packet = qm::write_varint(static_cast<uint32_t>(body.size())) + body;
    QM_FUZZ_CHECK(qm::reply_progress(packet) == qm::ReplyProgress::complete, "a whole packet is not complete");
    // A cut packet is never read.
    QM_FUZZ_CHECK(!qm::parse_status_reply(std::string_view(packet).substr(0, packet.size() - 1)),
                  "a reply cut short was read");
    check_reply(packet);
  }
  // The icon's check and base64 on their own: the decoder takes exactly the padded alphabet, so
  // what it accepts encodes back to the same text.
  if (std::optional<std::string> bytes = qm::decode_base64(input))
    QM_FUZZ_CHECK(base64_of(*bytes) == input, "base64 was accepted that is not the encoding of what it gave");
  std::string favicon = qm::checked_png_favicon(input);
  if (!favicon.empty())
    QM_FUZZ_CHECK(qm::checked_png_favicon(favicon) == favicon, "a checked icon does not check again");
  return 0;
}
