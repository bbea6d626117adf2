// What the page learns of the world from its status reply: the text, the counts, the names and
// an icon that is a PNG and nothing else.
#include "mc-core/game_status.h"

#include <gtest/gtest.h>

#include "tests/support/status_support.h"

namespace qm {
namespace {

using test::status_packet;

// A real 1 × 1 PNG.
const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
// Joined from kPng during static initialisation, which follows the order of definition within one
// source file, so kPng has to stay above this line.
const std::string kPngAddress = "data:image/png;base64," + kPng;
// A real 64 × 64 PNG, and PNG's signature with a 1 × 1 header chunk and nothing after it.
const std::string kPng64Address =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAEAAAABACAIAAAAlC+aJAAAATklEQVR42u3PQQkAAAgEsIt0EY1uBN/"
    "CYAWWTl+LgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgMBlAfudANNmSyIZAAAAAElFTkSuQmCC";
const std::string kHeaderOnlyAddress = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ";

// What the bytes received so far say, judged as they come: a world's reply grows to complete,
// another service's first words are refused at once, before the time-out.
TEST(ReplyProgress, RefusesAnotherServicesBannerAsSoonAsItArrives) {
  // The tests below cut, compare or parse framed replies; here one short reply is enough, since
  // the loop runs once for each of its bytes.
  const std::string reply = status_packet(R"({"version":{"name":"1.21","protocol":767},"description":"A"})");
  // Covers the empty input and each proper prefix, up to the one that lacks only the last byte.
  // Together with the check after the loop it pins the change to complete to the very last byte.
  for (size_t cut = 0; cut < reply.size(); ++cut)
    EXPECT_EQ(reply_progress(std::string_view(reply).substr(0, cut)), ReplyProgress::need_more) << cut;
  EXPECT_EQ(reply_progress(reply), ReplyProgress::complete);
  // Each entry can be refused on its second byte or by its lengths. "SS" reads as length 0x53 and
  // then packet id 0x53, which is not 0. In the binary entries 5 must equal one id byte, one text
  // length byte and the text: a text length of 3 fits, 2 is too short and 4 too long. These
  // entries hold fewer bytes than they announce, so the refusal may not wait for the rest. The
  // explicit sizes keep the zero bytes, at which a plain literal would end.
  const std::vector<std::tuple<const char*, std::string>> refused = {
      {"an SSH server", "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n"},
      {"an FTP server", "220 ProFTPD Server ready.\r\n"},
      {"an HTTP server's answer", "HTTP/1.1 400 Bad Request\r\n"},
      {"the first two bytes of a banner", "SS"},
      {"packet id 1", std::string("\x05\x01\x03{}}", 5)},
      {"a text shorter than its packet", std::string("\x05\x00\x02{}", 5)},
      {"a text longer than its packet", std::string("\x05\x00\x04{}", 5)},
      {"a text length of six bytes", std::string("\x09\x00\x80\x80\x80\x80\x80\x01", 8)},
  };
  for (const auto& [name, bytes] : refused) EXPECT_EQ(reply_progress(bytes), ReplyProgress::invalid) << name;
}

TEST(DecodeBase64, ThePaddedAlphabetOnly) {
  struct Case {
    const char* text;
    // No value means the text is refused. That differs from an empty string, which is the valid
    // result of decoding an empty text.
    std::optional<std::string> bytes;
  };
  // Leftover bits must be zero, so that a byte string has one spelling only. "TQ==" has the digits
  // 19 and 16, 010011 010000: the first eight bits are 0x4D, "M", and the last four are zero. In
  // "TR==" the second digit is 17, which leaves 0001, and the text is refused. "TWF=" fails
  // likewise, with 01 left over where "TWE=" leaves 00.
  const std::vector<Case> cases = {
      {"", ""},       {"TQ==", "M"}, {"TWE=", "Ma"}, {"TWFu", "Man"}, {"TWFuTQ==", "ManM"}, {"+/+/", "\xFB\xFF\xBF"},
      {"TQ=", {}},     // not a whole group of four
      {"TQ", {}},      // the pad left out
      {"T===", {}},    // three pads
      {"TQ=A", {}},    // a digit after the pad
      {"TW\nFu", {}},  // a line break
      {" TWFu", {}},   // white space
      {"TWF-", {}},    // the URL-safe alphabet
      {"TR==", {}},    // bits left over in the last digit
      {"TWF=", {}},   {"====", {}},
  };
  // Compares the optionals themselves, so a refusal cannot pass for an empty result.
  for (const Case& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(CheckedPngFavicon, OnlyAPngAddressWhoseBytesAreAPngOfAtMost64By64) {
  struct Case {
    const char* name;
    std::string favicon;
    // The address expected back, or an empty string where the icon is dropped.
    std::string kept;
  };
  // Well-formed base64, so the entries using it are refused for their bytes or their prefix and
  // not for their encoding.
  const std::string gif = "R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==";  // a 1 × 1 GIF
  // The size limit holds for each side: 64 × 64 is kept, 65 × 64 is dropped, and so is 0 × 0. The
  // size comes from the header, which is why a header with no image data after it is still kept.
  // Line breaks inside the base64 are removed from the result too, although decode_base64 refuses
  // them when given the text directly.
  const std::vector<Case> cases = {
      {"a PNG", kPngAddress, kPngAddress},
      {"a PNG whose text is broken into lines, as old servers sent it",
       "data:image/png;base64," + kPng.substr(0, 20) + "\n" + kPng.substr(20, 30) + "\r\n" + kPng.substr(50),
       kPngAddress},
      {"a 64 × 64 PNG, the game's own size", kPng64Address, kPng64Address},
      {"the signature and a 1 × 1 header only", kHeaderOnlyAddress, kHeaderOnlyAddress},
      // A 125 KB reply naming this once took the browser from 0.9 GB to 3.6 GB.
      {"a 20000 × 20000 header", "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAATiAAAE4gCAIAAABsEtFu", ""},
      {"65 wide",
       "data:image/"
       "png;base64,"
       "iVBORw0KGgoAAAANSUhEUgAAAEEAAABACAIAAADKyY23AAAATUlEQVR42u3PAQ0AAAgDoEd6RKObQ8dGAdLpdXFwcHBwcHBwcHBwcHBwcHBwcHB"
       "wcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBweH1Ym5A40yiqA9kAAAAASUVORK5CYII=",
       ""},
      {"0 × 0", "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAAAAAAACAYAAAAfFcSJ", ""},
      {"the bare signature, no header", "data:image/png;base64,iVBORw0KGgo=", ""},
      {"a header cut short", "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEA", ""},
      {"another chunk first", "data:image/png;base64,iVBORw0KGgoAAAANSUhFVgAAAAEAAAABCAYAAAAfFcSJ", ""},
      {"a GIF named a PNG", "data:image/png;base64," + gif, ""},
      {"a GIF as a GIF", "data:image/gif;base64," + gif, ""},
      {"another kind of address", "https://example.org/icon.png", ""},
      {"script", "javascript:alert(1)", ""},
      {"the prefix in capitals", "DATA:IMAGE/PNG;BASE64," + kPng, ""},
      {"not base64", "data:image/png;base64,iVBORw0KGgo=\" onerror=\"alert(1)", ""},
      {"cut short", "data:image/png;base64," + kPng.substr(0, kPng.size() - 1), ""},
      {"nothing after the prefix", "data:image/png;base64,", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(checked_png_favicon(c.favicon), c.kept) << c.name;
}

// The JSON is compared as text, so the order of the keys counts as well as their values. The
// expected order is not alphabetical, which is how a plain nlohmann::json object would write it.
TEST(WorldJson, TheWorldAsThePageShowsIt) {
  struct Case {
    const char* name;
    std::string reply;
    std::string world;
  };
  // A component's own text comes before its extra parts, taken depth first: "", "Steve", "'s ",
  // "World" and "§c!" give "Steve's World!" once the code is dropped. Counts that are negative or
  // not numbers become 0, and sample entries without a name, or that are not objects, are skipped.
  // Markup passes through unescaped.
  const std::vector<Case> cases = {
      {"a text component with colours, two of eight players and an icon",
       R"({"version":{"name":"1.21.1","protocol":767},)"
       R"("description":{"text":"","extra":[{"text":"Steve","color":"gold","bold":true},)"
       R"({"text":"'s ","extra":[{"text":"World","color":"#55FF55"}]},"§c!"]},)"
       R"("players":{"max":8,"online":2,"sample":[{"name":"Steve","id":"a"},{"name":"Alex","id":"b"}]},)"
       R"("favicon":")" +
           kPngAddress + R"("})",
       R"({"motd":"Steve's World!","version":"1.21.1","online":2,"max":8,"players":["Steve","Alex"],)"
       R"("favicon":")" +
           kPngAddress + R"("})"},
      {"a plain text with formatting codes and two lines, a coloured version, no players, no icon",
       R"({"version":{"name":"§aPaper 1.21.1","protocol":767},"description":"§lA §r§bworld\n§7line two"})",
       R"({"motd":"A world\nline two","version":"Paper 1.21.1","online":0,"max":0,"players":[],"favicon":null})"},
      {"markup stays text, and an icon that is no PNG is dropped",
       R"({"version":{"name":"<b>1.21</b>"},"description":{"text":"<img src=x onerror=alert(1)>"},)"
       R"("players":{"max":-3,"online":"many","sample":[{"name":"<i>x</i>"},{"id":"no name"},"Steve"]},)"
       R"("favicon":"data:image/svg+xml;base64,PHN2Zy8+"})",
       R"({"motd":"<img src=x onerror=alert(1)>","version":"<b>1.21</b>","online":0,"max":0,"players":["<i>x</i>"],)"
       R"("favicon":null})"},
  };
  for (const Case& c : cases) {
    auto status = parse_status_reply(status_packet(c.reply));
    // Has to be an ASSERT, since the next line dereferences the status; a reply that fails to
    // parse therefore ends the test before the later cases run.
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(world_json(*status).dump(), c.world) << c.name;
  }
}

TEST(ParseStatusReply, KeepsTwelveNamesOfTheSampleWithoutTheirCodes) {
  std::string sample;
  // Builds twenty entries, player0 to player19, more than the limit, each with a colour code
  // before the name. The comma is left out before the first.
  for (int i = 0; i < 20; ++i)
    sample += std::string(i ? "," : "") + R"({"name":"§6player)" + std::to_string(i) + R"("})";
  auto status = parse_status_reply(
      status_packet(R"({"version":{"name":"1.21.1"},"players":{"max":100,"online":20,"sample":[)" + sample + "]}}"));
  ASSERT_TRUE(status);
  // Checked first because front() and back() need a list that is not empty.
  ASSERT_EQ(status->sample_names.size(), kMaxSampleNames);
  EXPECT_EQ(status->sample_names.front(), "player0");
  // Twelve names counted from player0 end at player11, so the first ones are kept, in their order.
  // This name has to change along with kMaxSampleNames.
  EXPECT_EQ(status->sample_names.back(), "player11");
  // The count is the reply's own "online" value and is not lowered to the number of names kept.
  EXPECT_EQ(status->players_online, 20);
}

}  // namespace
}  // namespace qm
