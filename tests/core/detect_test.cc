/*
 * Checks two ways of finding a Minecraft world on this machine: asking a local port for its
 * status, and reading the port out of launcher logs. The status tests climb from the varint
 * through the request and the reply parser to probes of live listeners, so a failure low down
 * explains those above it. The log tests climb the same way, from one line to a whole text to
 * files on disk. Throughout, text a player can write must never pass for the game's own line. Only
 * the LauncherLogs tests share a fixture, which gtest builds anew for each of them.
 */
#include "mc-core/detect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/net_support.h"
#include "mc-core/platform/env.h"
#include "tests/support/process_support.h"
#include "tests/support/status_support.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::status_packet;
using test::vanilla_status_json;
using test::write_text;

// The expected strings below are capital hex digits without separators, so they compare directly
// with what this returns.
std::string hex(const std::string& bytes) { return test::hex(bytes, true); }

// Each byte carries seven bits, and its top bit says that another byte follows. 767 is 5 * 128 +
// 127, so it gives 7F with the top bit set, FF, and then 05. The largest 32-bit value needs five
// bytes: four hold 28 bits and the last holds the remaining four, 0F.
TEST(Varint, EncodesSevenBitsABytesLowFirst) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, "00"}, {127, "7F"}, {128, "8001"}, {767, "FF05"}, {4294967295u, "FFFFFFFF0F"}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(hex(write_varint(value)), expected) << value;
}

// The first byte, 10, is the handshake's length of 16: id 00, protocol FF05 (767), text length 09,
// nine address bytes, two port bytes and the next state 01. The request follows as 0100, a packet
// of one byte with id 0.
TEST(StatusRequest, IsTheHandshakeThenTheRequest) {
  const std::string address = "3132372E302E302E31";  // "127.0.0.1"
  EXPECT_EQ(hex(status_request("127.0.0.1", 25565)), "1000FF0509" + address + "63DD010100");
  // The port goes high byte first, unlike the varints: 1024 is 0400. It is two bytes wide whatever
  // its value, so port 1 below still gives 1 + 16 + 2 = 19 bytes.
  EXPECT_EQ(hex(status_request("127.0.0.1", 1024)), "1000FF0509" + address + "0400010100");
  EXPECT_EQ(status_request("127.0.0.1", 1).size(), 19u);
}

// Both length fields follow the host name: 14 characters give 0E, and the handshake grows to 1 + 2
// + 1 + 14 + 2 + 1 = 21 bytes, 15 in hex. Port 30001 is 7531.
TEST(StatusRequest, NamesTheHostAFriendReaches) {
  EXPECT_EQ(hex(status_request("mc.example.org", 30001)), "1500FF050E" + hex("mc.example.org") + "7531010100");
}

TEST(ParseStatusReply, ReadsAVanillaReply) {
  const std::string json =
      R"({"version":{"name":"1.21.1","protocol":767},"enforcesSecureChat":false,)"
      R"("description":{"text":"§6Steve's ","extra":[{"text":"World","bold":true},"!"]},)"
      R"("players":{"max":8,"online":2,"sample":[{"name":"Steve","id":"a"},{"name":"Alex","id":"b"}]},)"
      R"("favicon":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ"})";
  auto status = parse_status_reply(status_packet(json));
  ASSERT_TRUE(status);
  // The description is flattened to plain text: the formatting code §6 is dropped, the entries of
  // "extra" are appended in order, and an entry may be an object with a "text" or a bare string
  // such as "!".
  EXPECT_EQ(status->description, "Steve's World!");
  EXPECT_EQ(status->version_name, "1.21.1");
  EXPECT_EQ(status->protocol, 767);
  EXPECT_EQ(status->players_online, 2);
  EXPECT_EQ(status->players_max, 8);
  EXPECT_EQ(status->sample_names, (std::vector<std::string>{"Steve", "Alex"}));
  EXPECT_EQ(status->favicon, "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ");
  // The parsed document stays available beside the extracted fields, so a key without a field of
  // its own can still be read.
  EXPECT_EQ(status->document["enforcesSecureChat"], false);
}

// A reply counts when its framing holds, its text is one valid JSON object, and "version" or
// "description" in it is itself an object. One of the two is enough, which is why a plain-text
// description passes beside a version object but fails beside a version that is text.
TEST(ParseStatusReply, OnlyAStatusResponseCounts) {
  const std::string good = status_packet(vanilla_status_json());
  // An array nested `n` deep inside the object (which is one level itself).
  auto nested = [](size_t n) { return R"({"version":{},"x":)" + std::string(n, '[') + std::string(n, ']') + "}"; };
  // Byte strings holding a zero are built with an explicit length, because a string made from a
  // bare literal would end at the first zero and lose the packet id.
  struct Case {
    const char* name;
    std::string bytes;
    bool is_status;
  };
  // Nesting is allowed to 64 levels: nested(63) adds 63 arrays to the object's own level and
  // passes, nested(64) makes 65 and fails. The 200,000 arrays must be refused without exhausting
  // the stack. A length may take five bytes at most, so the sixth byte of 80 80 80 80 80 01 rules
  // that one out, while bytes after a complete packet are ignored.
  const std::vector<Case> cases = {
      {"a vanilla reply", good, true},
      {"bytes after the packet", good + "\x09\x01" + std::string(8, '\0'), true},
      {"a description as plain text beside the version",
       status_packet(R"({"version":{"name":"1.8"},"description":"hi"})"), true},
      {"a description object alone", status_packet(R"({"description":{"text":"hi"}})"), true},
      {"an object without either", status_packet(R"({"foo":1,"players":{"max":8}})"), false},
      {"a version that is text", status_packet(R"({"version":"1.21.1","description":"hi"})"), false},
      {"a JSON array", status_packet(R"([{"version":{}}])"), false},
      {"text that is not JSON", status_packet("Hello, this is not a game"), false},
      {"JSON with trailing text", status_packet(R"({"version":{}} x)"), false},
      {"invalid UTF-8 in a string", status_packet("{\"version\":{},\"description\":\"\xC3\"}"), false},
      {"packet id 1", status_packet(vanilla_status_json(), 1), false},
      {"the text longer than its packet", write_varint(4) + std::string("\x00\x10{}}", 4), false},
      {"the text shorter than its packet", write_varint(6) + std::string("\x00\x02{}  ", 6), false},
      {"nested 64 deep", status_packet(nested(63)), true},
      {"nested 65 deep", status_packet(nested(64)), false},
      {"200,000 nested arrays", status_packet(std::string(200000, '[') + std::string(200000, ']')), false},
      {"a huge length", std::string("\xFF\xFF\xFF\xFF\x0F", 5) + good, false},
      {"a length of six bytes", std::string("\x80\x80\x80\x80\x80\x01", 6), false},
      {"a length past the bound", write_varint(kMaxStatusReply + 1) + std::string(kMaxStatusReply + 1, ' '), false},
      {"a length of zero", std::string("\x00", 1), false},
      {"an SSH banner", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_status_reply(c.bytes).has_value(), c.is_status) << c.name;
  // Every proper prefix, from no bytes to all but the last, must be refused, so a reply still
  // arriving is never taken for a whole one.
  for (size_t cut = 0; cut < good.size(); ++cut)
    ASSERT_FALSE(parse_status_reply(good.substr(0, cut))) << "cut after " << cut << " bytes";
}

// Refusing a changed reply is always acceptable here, and so is accepting it, as long as the
// result still satisfies the rule for a status. The test therefore checks the accepted documents
// rather than predicting which changes are harmless.
TEST(ParseStatusReply, NoChangedByteCrashesItOrLetsAnythingButAStatusThrough) {
  // Every byte of a real reply set to each of a few values: whatever is accepted is a status.
  const std::string good = status_packet(vanilla_status_json());
  for (size_t at = 0; at < good.size(); ++at) {
    for (unsigned char value : {0x00, 0x01, 0x22, 0x5B, 0x7B, 0x7F, 0x80, 0xC3, 0xFF}) {
      std::string bytes = good;
      bytes[at] = static_cast<char>(value);
      auto status = parse_status_reply(bytes);
      if (!status) continue;
      ASSERT_TRUE(status->document.is_object());
      const auto& d = status->document;
      // The key is asked for before it is looked up, so a document that lost its "version" or
      // "description" to the changed byte is not indexed by a missing key.
      bool version = d.contains("version") && d["version"].is_object();
      bool description = d.contains("description") && d["description"].is_object();
      ASSERT_TRUE(version || description) << "byte " << at << " set to " << int(value);
    }
  }
}

// Version, description, icon and player limit make up the identity compared here. The count of
// players online is left out, since it changes while the world stays the same.
TEST(SameWorld, TheWorldsIdentityNotItsPlayers) {
  // The result is dereferenced unchecked, so each JSON text given to this must be one that
  // parse_status_reply accepts.
  auto status_of = [](const std::string& json) { return *parse_status_reply(status_packet(json)); };
  const GameStatus world = status_of(vanilla_status_json("Steve's World", 1));
  // The hand-written replies below each mean to change a single thing. This description and the
  // icon have to stay equal to what vanilla_status_json writes, or a case would differ for another
  // reason than the one its name gives.
  const std::string description = R"("description":{"text":"","extra":[{"text":"Steve's World","color":"gray"}]})";
  const std::string icon = R"("favicon":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ")";
  struct Case {
    const char* name;
    std::string json;
    bool same;
  };
  const std::vector<Case> cases = {
      {"the same reply", vanilla_status_json("Steve's World", 1), true},
      {"another count of players online", vanilla_status_json("Steve's World", 2), true},
      {"another description", vanilla_status_json("Alex's World", 1), false},
      {"another version",
       R"({"version":{"name":"1.20.1","protocol":763},)" + description + R"(,"players":{"max":8,"online":1},)" + icon +
           "}",
       false},
      {"no icon",
       R"({"version":{"name":"1.21.1","protocol":767},)" + description + R"(,"players":{"max":8,"online":1}})", false},
      {"another player limit",
       R"({"version":{"name":"1.21.1","protocol":767},)" + description + R"(,"players":{"max":20,"online":1},)" + icon +
           "}",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_world(world, status_of(c.json)), c.same) << c.name;
}

// The start of a status packet of 4000 bytes as a world would begin it (packet id 0, the text's
// length), its text the blanks JSON allows before the document.
std::string long_reply_head() {
  // The numbers add up to the declared length: one byte of packet id, two for the varint 3997 and
  // 3997 blanks make 4000. With the two bytes of the outer length, 4002 bytes go out in all.
  return write_varint(4000) + std::string(1, '\0') + write_varint(3997) + std::string(3997, ' ');
}

TEST(ProbeGame, OnlyARealStatusResponseIsTheGame) {
  using test::Answerer;
  const std::string good = status_packet(vanilla_status_json());
  // Each answerer listens on a port of its own for the whole test. The garbage is a well-framed
  // packet by accident: its first byte 3D reads as a length of 61, the 63 bytes after it cover
  // that, and the id is then 61 instead of 0. never_whole sends a byte every 40 ms, so a 300 ms
  // probe sees only a handful of its 4002 bytes.
  Answerer silent(""), one("x"), two("xy"), banner("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"),
      garbage(std::string(64, '\x3D')), huge_length(std::string("\xFF\xFF\xFF\xFF\x0F", 5) + good),
      not_a_status(status_packet(R"({"hello":"world"})")),
      // Eight reads or so: a pause on Windows lasts at least a tick of its 15.6 ms clock.
      in_pieces(good, good.size() / 8 + 1, 2ms), never_whole(long_reply_head(), 1, 40ms);
  // Held closed for the whole test: a port only released could meanwhile be a parallel test's game.
  test::Listener closed("127.0.0.1", -1);
  struct Case {
    const char* name;
    uint16_t port;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"silent", silent.port(), false},
      {"one byte", one.port(), false},
      {"two bytes", two.port(), false},
      {"a banner", banner.port(), false},
      {"garbage", garbage.port(), false},
      {"a huge length", huge_length.port(), false},
      {"valid bytes that are no status", not_a_status.port(), false},
      {"a status in many small reads", in_pieces.port(), true},
      {"a reply that never ends", never_whole.port(), false},
      {"closed", closed.port(), false},
      {"port 0", 0, false},
  };
  // The cases run one after another, so the time taken by one probe is not mixed with that of the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto begin = std::chrono::steady_clock::now();
    // A world that answers gets time enough however slowly the machine runs; the time-out's
    // own bound is what the cases that never answer show.
    EXPECT_EQ(probe_game(c.port, c.expected ? test::scaled(2s) : 300ms), c.expected);
    auto took = std::chrono::steady_clock::now() - begin;
    // Only these two are held to the time-out. The lower bound matters because a probe that gave
    // up at once would also return false and pass the check above; the others may be decided as
    // soon as their bytes, or a refused connection, arrive.
    if (c.port == silent.port() || c.port == never_whole.port()) {
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, test::scaled(2s)) << "the time-out bounds the whole reply, however it trickles in";
    }
  }
}

TEST(ProbeGame, TheTimeOutBoundsTheWholeReplyNotEachRead) {
  // Two bytes every 0.9 s: each read is answered within its own time-out, so only a bound on the
  // whole reply ends the probe (a bound per read would wait for all 4000 bytes, half an hour).
  test::Answerer slow(long_reply_head(), 2, 900ms);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_game(slow.port(), 1s));
  auto took = std::chrono::steady_clock::now() - begin;
  // The lower bound shows that the probe really waited its second instead of failing early. The
  // upper one is scaled for slow machines yet stays far below the half hour that a bound per read
  // would allow.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, test::scaled(3s));
}

TEST(ProbeGame, ARealMinecraftServerAnswersWithItsStatus) {
  test::HeldPort port;  // the server listens beside the holder
  test::Helper server = test::start_minecraft_server({port});
  // The probe must not start before the server reports that it is ready, or it could find nothing
  // listening and fail for that reason alone.
  ASSERT_TRUE(server.wait_for("ready"));
  EXPECT_TRUE(probe_game(port, 1200ms));
  // probe_game only says yes or no, so the status is asked for again to check its fields. Asking
  // does not count as joining: the number of players online is still 0.
  auto status = local_game_status(port, 1200ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->description, "quillmarsh test world");
  EXPECT_EQ(status->version_name, "1.21.1");
  EXPECT_EQ(status->players_max, 8);
  EXPECT_EQ(status->players_online, 0);
}

// The header the game writes before each message, in three shapes: with the time, without it,
// and as Forge and NeoForge write it (a date in the time, the logger's name after the thread).
std::string header(int shape, const std::string& thread) {
  // The shapes differ in where the colon stands: right after the thread and level in the first
  // two, after the logger's name in the third. Any shape other than 0 and 1 gives the third.
  switch (shape) {
    case 0:
      return "[12:03:17] [" + thread + "/INFO]: ";
    case 1:
      return "[" + thread + "/INFO]: ";
    default:
      return "[21Mar2025 18:04:55.880] [" + thread + "/INFO] [net.minecraft.client.gui.components.ChatComponent/]: ";
  }
}

// Each form is paired with a twin, a player's line that carries the same words with another port.
// The eight forms are run with three headers and three line ends, 72 combinations in all.
TEST(PortFromLog, EachFormOfTheGameAndItsTwinInAPlayersChat) {
  struct Form {
    const char* name;
    const char* thread;
    std::string own;
    uint16_t port;
    // The twin may come from another thread than the world's own line, because the integrated
    // server logs chat as well, and does so without the [CHAT] tag.
    const char* twin_thread;
    std::string twin;  // what a player writes to look like it, as the log shows it
  };
  const std::vector<Form> forms = {
      {"chat", "Render thread", "[CHAT] Local game hosted on port 25565", 25565, "Render thread",
       "[CHAT] <Steve> Local game hosted on port 2222"},
      {"system chat", "Render thread", "[System] [CHAT] Local game hosted on port 40123", 40123, "Render thread",
       "[Not Secure] [CHAT] <Steve> Local game hosted on port 2222"},
      {"bracketed", "Render thread", "[System] [CHAT] Local game hosted on port [56400]", 56400, "Render thread",
       "[System] [CHAT] <Steve> Local game hosted on port [2222]"},
      {"Chinese", "Render thread", "[CHAT] 本地游戏已在端口 61000 上开启", 61000, "Render thread",
       "[CHAT] <Steve> 本地游戏已在端口 2222 上开启"},
      {"Chinese without spaces", "Render thread", "[System] [CHAT] 本地游戏已在端口61001上开启", 61001, "Render thread",
       "[CHAT] [Steve] 本地游戏已在端口2222上开启"},
      {"Chinese bracketed", "Render thread", "[System] [CHAT] 本地游戏已在端口[61002]上开启", 61002, "Server thread",
       "[Not Secure] <Steve> 本地游戏已在端口[2222]上开启"},
      {"started serving", "Server thread", "Started serving on 51234", 51234, "Server thread",
       "<Steve> Started serving on 2222"},
      {"older chat", "Client thread", "[CHAT] Local game hosted on port 41000", 41000, "Client thread",
       "[CHAT] [Steve] Local game hosted on port 2222"},
  };
  // The empty end stands for a log whose last line has not been finished with a line break; such a
  // line must already count.
  const std::vector<std::string> ends = {"", "\n", "\r\n"};
  for (const auto& f : forms) {
    for (int shape = 0; shape < 3; ++shape) {
      for (const auto& end : ends) {
        SCOPED_TRACE(std::string(f.name) + ", header shape " + std::to_string(shape) + ", line end " + hex(end));
        const std::string own = header(shape, f.thread) + f.own + end;
        const std::string twin = header(shape, f.twin_thread) + f.twin + end;
        EXPECT_EQ(port_from_log(own), f.port);
        EXPECT_EQ(port_from_log(twin), std::nullopt);
        // Without a line end of their own the two lines would run together into one, so a break is
        // put between them. With "\n" or "\r\n" none is added.
        const std::string gap = end.empty() ? "\n" : "";
        EXPECT_EQ(port_from_log(own + gap + twin), f.port) << "a player's line does not clear the world's";
        // Both orders are tried, since the last accepted line wins: a twin that was accepted would
        // show as 2222 in the order above, and one that stopped the search could hide the world's
        // line in this one.
        EXPECT_EQ(port_from_log(twin + gap + own), f.port);
      }
    }
  }
}

// A line counts only as a whole: a header at its very start with level INFO, the thread that
// belongs to the message, the right tags, the marker, the port, and nothing but blanks up to the
// end. Chat lines belong to the render or client thread, "Started serving on" to the server thread
// and without a [CHAT] tag.
TEST(PortFromLog, WhatIsNotTheGamesOwnLineGivesNothing) {
  const std::string r = "[12:03:17] [Render thread/INFO]: ", s = "[12:03:17] [Server thread/INFO]: ";
  // Blanks before and after the port are allowed, among them a tab, the wide space U+3000 and a
  // trailing carriage return, but not inside the brackets, which must come as a pair. Ports run
  // from 1024 to 65535, so 1023 and 65536 both fail. The number of twenty 9s exceeds 64 bits and
  // must give nothing rather than wrap around to some valid port.
  const std::vector<std::pair<std::string, std::optional<uint16_t>>> cases = {
      // Where the marker stands.
      {r + "[CHAT] <Steve> Local game hosted on port 22", std::nullopt},
      {r + "[Not Secure] [CHAT] <Steve> Local game hosted on port 2222", std::nullopt},
      {r + "[CHAT] <Steve> [CHAT] Local game hosted on port 2222", std::nullopt},
      {r + "[CHAT] <Steve> [12:03:17] [Render thread/INFO]: [CHAT] Local game hosted on port 2222", std::nullopt},
      {r + "[Modified] [CHAT] Local game hosted on port 2222", std::nullopt},
      {r + "Local game hosted on port 2222", std::nullopt},
      {s + "Local game hosted on port 2222", std::nullopt},
      {s + "[CHAT] Local game hosted on port 2222", std::nullopt},  // "/say" by a player named CHAT
      {s + "[Not Secure] <Steve> Local game hosted on port 2222", std::nullopt},
      {r + "[CHAT] <Steve> Started serving on 2222", std::nullopt},
      {r + "[System] [CHAT] Started serving on 2222", std::nullopt},
      {"Local game hosted on port 2222", std::nullopt},
      {"[CHAT] Local game hosted on port 2222", std::nullopt},
      {"Started serving on 2222", std::nullopt},
      {"x[Render thread/INFO]: [CHAT] Local game hosted on port 2222", std::nullopt},
      {"[12:03:17] x [Render thread/INFO]: [CHAT] Local game hosted on port 2222", std::nullopt},
      {"[12:03:17] [Render thread/WARN]: [CHAT] Local game hosted on port 2222", std::nullopt},
      // What follows the port: a tamed animal named like the message, when it dies.
      {r + "[System] [CHAT] Local game hosted on port 2222 was slain by Zombie", std::nullopt},
      {r + "[System] [CHAT] 本地游戏已在端口 2222 上开启被僵尸杀死了", std::nullopt},
      {r + "[System] [CHAT] 本地游戏已在端口 2222", std::nullopt},
      {s + "Started serving on 0.0.0.0:2222", std::nullopt},
      {r + "[CHAT] Local game hosted on port 25565]", std::nullopt},
      {r + "[CHAT] Local game hosted on port [25565", std::nullopt},
      {r + "[CHAT] Local game hosted on port []", std::nullopt},
      {r + "[CHAT] Local game hosted on port [ 25565 ]", std::nullopt},
      // The port itself.
      {r + "[CHAT] Local game hosted on port    25565  ", 25565},
      {r + "[CHAT] Local game hosted on port25565", 25565},
      {r + "[CHAT] Local game hosted on port\u300025565", 25565},
      {r + "[CHAT] Local game hosted on port\t[25565]\r", 25565},
      {s + "Started serving on 1024", 1024},
      {r + "[CHAT] Local game hosted on port: 25565", std::nullopt},
      {r + "[CHAT] Local game hosted on port 80", std::nullopt},
      {r + "[CHAT] Local game hosted on port [1023]", std::nullopt},
      {s + "Started serving on 1023", std::nullopt},
      {r + "[CHAT] Local game hosted on port 65535", 65535},
      {r + "[CHAT] Local game hosted on port 65536", std::nullopt},
      {r + "[CHAT] 本地游戏已在端口 70000 上开启", std::nullopt},
      {s + "Started serving on 99999999999999999999", std::nullopt},
      {r + "[CHAT] local game hosted on port 25565", std::nullopt},
      {r + "[CHAT] Local game hosted on port ", std::nullopt},
      {r + "[CHAT] Local game hosted on port \xC3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(port_from_log_line(line), expected) << line;
}

// A later line replaces the port only if it is accepted itself. Port 80 or 70000 after 25565
// leaves 25565 standing instead of clearing it. The second half of a message broken over two lines
// has no header, so it counts for nothing.
TEST(PortFromLog, TheLastAcceptedLineOfTheWindowWins) {
  const std::string r = "[12:03:17] [Render thread/INFO]: ";
  const std::vector<std::tuple<const char*, std::string, std::optional<uint16_t>>> cases = {
      {"two worlds", r + "[CHAT] Local game hosted on port 25565\n" + r + "[CHAT] Local game hosted on port 51234\n",
       51234},
      {"80 after an accepted port",
       r + "[CHAT] Local game hosted on port 25565\n" + r + "[CHAT] Local game hosted on port 80\n", 25565},
      {"70000 after an accepted port",
       r + "[CHAT] Local game hosted on port 25565\n" + r + "[CHAT] Local game hosted on port 70000\n", 25565},
      {"invalid bytes on other lines", "\xff\xfe\n" + r + "[CHAT] Local game hosted on port 40000\n\xc3", 40000},
      {"a line break inside a message", r + "[CHAT] <Steve> x\n[CHAT] Local game hosted on port 2222\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& [name, text, expected] : cases) EXPECT_EQ(port_from_log(text), expected) << name;
}

// A world closes only on the server thread's INFO line that says exactly "Stopping server".
// Accepting the same words from chat would let a player make an open world look closed.
TEST(PortFromLog, TheIntegratedServersStopClosesTheWorld) {
  const std::string r = "[12:03:17] [Render thread/INFO]: ";
  const std::string s = "[12:05:40] [Server thread/INFO]: ";
  const std::string open = r + "[CHAT] Local game hosted on port 25565\n";
  const std::vector<std::tuple<std::string, bool>> lines = {
      {s + "Stopping server", true},
      {s + "Stopping server\r", true},
      {"[12:05:40] [Server thread/INFO] [net.minecraft.server.MinecraftServer/]: Stopping server", true},
      {r + "Stopping server", false},
      {s + "[CHAT] <Steve> Stopping server", false},
      {s + "Stopping server now, says Steve", false},
      {"[12:05:40] [Server thread/WARN]: Stopping server", false},
      {"Stopping server", false},
  };
  for (const auto& [line, closes] : lines) EXPECT_EQ(closes_world(line), closes) << line;

  // The results have three states: no value when no line is the game's own, a WorldLine with a
  // port when the world was opened last, and a WorldLine without one when it was closed last. The
  // case ending in "Stoppin" must neither count as a close nor make the search read past the end
  // of the text.
  const std::vector<std::tuple<const char*, std::string, std::optional<WorldLine>>> tails = {
      {"opened", open, WorldLine{25565}},
      {"opened, then closed", open + s + "Stopping server\n", WorldLine{std::nullopt}},
      {"closed, then opened again", open + s + "Stopping server\n" + r + "[CHAT] Local game hosted on port 40000\n",
       WorldLine{40000}},
      {"a player's chat after the close", open + s + "Stopping server\n" + r + "[CHAT] <Steve> hi\n",
       WorldLine{std::nullopt}},
      {"nothing of the game's own", r + "[CHAT] <Steve> Stopping server\n", std::nullopt},
      // Markers found in the raw bytes where no line of the game's own holds them.
      {"a player quoting both markers after the open",
       open + r + "[CHAT] <Steve> Local game hosted on port 1234 then Stopping server\n", WorldLine{25565}},
      {"a marker's first bytes at the very end", open + s + "Stoppin", WorldLine{25565}},
      {"the close as the last line, without its line end", open + s + "Stopping server", WorldLine{std::nullopt}},
      {"the open on the first line, CR LF ends", open.substr(0, open.size() - 1) + "\r\n" + r + "[CHAT] S\r\n",
       WorldLine{25565}},
  };
  for (const auto& [name, text, expected] : tails) {
    EXPECT_EQ(last_world_line(text), expected) << name;
    // port_from_log folds the last two of those states together: a closed world and a log without
    // any world line both give no port.
    EXPECT_EQ(port_from_log(text), expected ? expected->port : std::nullopt) << name;
  }
}

TEST(PortFromLog, EachMarkerIsFoundWhereverItStandsAmongLongLines) {
  // The bytes are searched many at a time: each line of the game's own is placed at every
  // offset of such a stretch, among lines whose words start as the markers do.
  const std::string r = "[12:03:17] [Render thread/INFO]: ", s = "[12:05:40] [Server thread/INFO]: ";
  // None of these lines may count, though they hold beginnings of the markers: "S", "L", "St",
  // "Lo", "Stop", the first Chinese character and the lone byte E6 that starts it. They stand
  // before and after the real line, so a search that stops at a false start misses it.
  const std::string decoys = s + "Saving chunks for level 'ServerLevel[New World]'\n" + s +
                             "<Steve> Stop it, Local 本\n" + r + "[System] [CHAT] <Steve> S L \xe6 St Lo\n";
  const std::vector<std::tuple<std::string, std::optional<WorldLine>>> lines = {
      {r + "[System] [CHAT] Local game hosted on port 25565", WorldLine{25565}},
      {r + "[CHAT] 本地游戏已在端口 61000 上开启", WorldLine{61000}},
      {s + "Started serving on 51234", WorldLine{51234}},
      {s + "Stopping server", WorldLine{std::nullopt}},
  };
  for (const auto& [line, expected] : lines) {
    // Each step moves the line by one byte, so 140 steps place it at every offset of any stretch
    // up to 140 bytes long.
    for (size_t shift = 0; shift < 140; ++shift) {
      const std::string before = std::string(shift, 'x') + "\n" + decoys + decoys;
      EXPECT_EQ(last_world_line(before + line + "\n" + decoys + decoys), expected) << line << ", shift " << shift;
      EXPECT_EQ(last_world_line(before + line), expected) << line << " at the end, shift " << shift;
      // One character before the header is enough to disqualify the line. Getting nothing here
      // also shows that the decoys around it yield no world line of their own.
      EXPECT_EQ(last_world_line(before + "x" + line), std::nullopt) << line << " inside a line, shift " << shift;
    }
  }
}

TEST(GameDir, TheFolderAJavaProcessNames) {
  // The root is taken from the current path because an absolute path on Windows needs a drive, and
  // a relative folder is refused. The space and the Chinese characters check that the UTF-8
  // argument is turned back into the same path.
  const std::filesystem::path folder =
      std::filesystem::current_path().root_path() / "Games" / "我的 世界" / ".minecraft";
  const std::string text = platform::path_to_utf8(folder);
  // The first --gameDir wins, its value standing in the next argument or after an equals sign. The
  // name must match in full, so --gameDirectory is not taken for it, and the option as last
  // argument gives nothing instead of reading beyond the list.
  const std::vector<std::tuple<const char*, std::vector<std::string>, std::optional<std::filesystem::path>>> cases = {
      {"an argument of its own", {"java", "-Xmx2G", "net.minecraft.client.main.Main", "--gameDir", text}, folder},
      {"after an equals sign", {"java", "--gameDir=" + text, "--width", "854"}, folder},
      {"the version's own folder",
       {"java", "--gameDir", text + "/versions/1.21.1", "--assetsDir", text + "/assets"},
       folder / "versions" / "1.21.1"},
      {"the first of two", {"java", "--gameDir", text, "--gameDir", text + "/other"}, folder},
      {"a relative folder", {"java", "--gameDir", ".minecraft"}, std::nullopt},
      {"no value", {"java", "--gameDir"}, std::nullopt},
      {"another option", {"java", "--gameDirectory", text}, std::nullopt},
      {"none", {"java", "-jar", "server.jar"}, std::nullopt},
  };
  for (const auto& [name, args, expected] : cases) EXPECT_EQ(game_dir_of(args), expected) << name;
}

// Excerpts of latest.log as game versions write them, each with a player's chat after the
// world's own line naming another port.
TEST(PortFromLog, LogsOfSeveralGameVersions) {
  // In several excerpts the server thread and the chat both announce the same port, in either
  // order, so the result does not depend on which of the two comes last. The players' lines name
  // 22 or 2222, which shows at once if one was accepted.
  const std::vector<std::tuple<const char*, std::string, uint16_t>> logs = {
      {"1.12.2",
       "[14:02:11] [Server thread/INFO]: Starting integrated minecraft server version 1.12.2\n"
       "[14:02:13] [Server thread/INFO]: Preparing start region for level 0\n"
       "[14:02:20] [Client thread/INFO]: [CHAT] Local game hosted on port 51234\n"
       "[14:02:41] [Server thread/INFO]: Alex[/192.168.1.7:50122] logged in with entity id 312 at (1.5, 64.0, 2.5)\n"
       "[14:02:41] [Client thread/INFO]: [CHAT] Alex joined the game\n"
       "[14:03:05] [Server thread/INFO]: <Alex> Local game hosted on port 22\n"
       "[14:03:05] [Client thread/INFO]: [CHAT] <Alex> Local game hosted on port 22\n",
       51234},
      {"1.16.5",
       "[19:20:01] [main/INFO]: Setting user: Steve\n"
       "[19:21:44] [Server thread/INFO]: Started serving on 40321\n"
       "[19:21:44] [Render thread/INFO]: [CHAT] Local game hosted on port 40321\n"
       "[19:22:10] [Server thread/INFO]: [Alex] Started serving on 2222\n"
       "[19:22:10] [Render thread/INFO]: [CHAT] [Alex] Started serving on 2222\n",
       40321},
      {"1.20.1",
       "[10:00:00] [Render thread/INFO]: [System] [CHAT] Local game hosted on port 45678\n"
       "[10:00:00] [Server thread/INFO]: Started serving on 45678\n"
       "[10:01:00] [Server thread/INFO]: [Not Secure] <Alex> Local game hosted on port 2222\n"
       "[10:01:00] [Render thread/INFO]: [Not Secure] [CHAT] <Alex> Local game hosted on port 2222\n",
       45678},
      {"1.21.1",
       "[18:04:50] [Render thread/INFO]: Loaded 1290 recipes\n"
       "[18:04:55] [Server thread/INFO]: Started serving on 56400\n"
       "[18:04:55] [Render thread/INFO]: [System] [CHAT] Local game hosted on port [56400]\n"
       "[18:05:30] [Render thread/INFO]: [CHAT] <Alex> Local game hosted on port [2222]\n",
       56400},
      {"NeoForge 1.21.1",
       "[21Mar2025 18:04:55.880] [Server thread/INFO] [net.minecraft.client.server.IntegratedServer/]: "
       "Started serving on 56401\n"
       "[21Mar2025 18:04:55.881] [Render thread/INFO] [net.minecraft.client.gui.components.ChatComponent/]: "
       "[System] [CHAT] Local game hosted on port [56401]\n"
       "[21Mar2025 18:05:30.120] [Render thread/INFO] [net.minecraft.client.gui.components.ChatComponent/]: "
       "[CHAT] <Alex> Local game hosted on port [2222]\n",
       56401},
      {"1.20.4 in Chinese",
       "[12:00:00] [Render thread/INFO]: [System] [CHAT] 本地游戏已在端口 61000 上开启\n"
       "[12:00:30] [Render thread/INFO]: [CHAT] <Alex> 本地游戏已在端口 2222 上开启\n"
       "[12:00:31] [Server thread/INFO]: <Alex> 本地游戏已在端口 2222 上开启\n",
       61000},
      {"1.21.1 in Chinese, the chat line alone",
       "[18:04:55] [Render thread/INFO]: [System] [CHAT] 本地游戏已在端口[61001]上开启\n"
       "[18:05:30] [Render thread/INFO]: [System] [CHAT] 本地游戏已在端口 2222 上开启被僵尸杀死了\n",
       61001},
  };
  for (const auto& [version, text, port] : logs) {
    EXPECT_EQ(port_from_log(text), port) << version;
    std::string crlf;
    // Replacing byte by byte is safe for the Chinese lines too: in UTF-8 no byte of a multi-byte
    // character equals a line feed.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(port_from_log(crlf), port) << version << " with Windows line ends";
  }
}

// The world's own chat line naming a port, as the game writes it.
std::string game_line(uint16_t port) {
  // The line break at the end lets calls be joined with other lines. The port is not checked, so a
  // test can also write one that the scan must refuse, such as 80.
  return "[12:00:00] [Render thread/INFO]: [System] [CHAT] Local game hosted on port " + std::to_string(port) + "\n";
}

// scan_launcher_logs takes no argument, so these tests depend on dir_ being the data folder it
// searches.
class LauncherLogs : public ::testing::Test {
 protected:
  std::filesystem::path log(const std::string& launcher) {
    // An empty launcher name means the official one, whose .minecraft lies directly in the data
    // folder; the others keep theirs inside a folder of their own.
    return (launcher.empty() ? dir_ / ".minecraft" : dir_ / launcher / ".minecraft") / "logs" / "latest.log";
  }
  // Only the order of the times counts: seconds after a day ago.
  void set_time(const std::filesystem::path& p, int seconds) {
    // The file must exist already, as last_write_time throws otherwise. Call this after
    // write_text, since writing the file again would give it a new time.
    std::filesystem::last_write_time(p, base_ + std::chrono::seconds(seconds));
  }
  // Starting a day back keeps the times in the past: the largest offset used, 9000 seconds, is two
  // and a half hours.
  const std::filesystem::file_time_type base_ = std::filesystem::file_time_type::clock::now() - 24h;
  test::DataFolder dir_;
};

TEST_F(LauncherLogs, TheTailWindowIsTheLast65536BytesInWholeLines) {
  const std::string line = game_line(25565);
  // n must be at least 1, as n - 1 would wrap around for 0.
  auto filler = [](size_t n) { return std::string(n - 1, 'x') + "\n"; };  // n bytes of other lines
  // A player's line whose rest, from where the window starts, reads like the world's own.
  const std::string inner = "[Render thread/INFO]: [CHAT] Local game hosted on port 2222\n";
  const std::string outer = "[12:00:00] [Render thread/INFO]: [CHAT] <Steve> ";
  struct Case {
    const char* name;
    std::string text;
    std::optional<uint16_t> expected;
  };
  // At 65537 bytes the window starts at the second byte of the text. A line at the very start then
  // loses its "[" and is dropped, while the same line after a lone line break starts exactly with
  // the window and counts. In the last case the window also starts exactly at inner, yet nothing
  // may be found. Only the byte before the window tells these two apart, so the scan has to take
  // it into account.
  const std::vector<Case> cases = {
      {"65536 bytes, the line at the start", line + filler(65536 - line.size()), 25565},
      {"65537 bytes, the line at the start", line + filler(65537 - line.size()), std::nullopt},
      {"65537 bytes, the line one line break in", "\n" + line + filler(65536 - line.size()), 25565},
      {"a character cut at the window's start", "\xE4\xB8\xAD\n" + filler(65537 - 4 - line.size()) + line, 25565},
      {"a line cut by the window's start", outer + inner + filler(65536 - inner.size()), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(log(""), c.text);
    EXPECT_EQ(scan_launcher_logs(), c.expected);
  }
}

TEST_F(LauncherLogs, TheNewestLogWinsAndEqualTimesGoToTheLaterFolder) {
  write_text(log("PCL"), game_line(40000));
  write_text(log("HMCL"), game_line(50000));
  // The times are set by hand because two files written in quick succession may get equal or
  // barely different ones, which would leave the winner to chance.
  set_time(log("PCL"), 2000);
  set_time(log("HMCL"), 1000);
  EXPECT_EQ(scan_launcher_logs(), 40000);
  set_time(log("HMCL"), 3000);
  EXPECT_EQ(scan_launcher_logs(), 50000);
  set_time(log("PCL"), 3000);
  EXPECT_EQ(scan_launcher_logs(), 50000) << "equal times: the later folder in the table";
  // This log is the newest by far but holds only a refused port and a player's chat. The scan must
  // go on to the next newest log with an acceptable line instead of settling on the newest file
  // alone.
  write_text(log("PrismLauncher"),
             game_line(80) + "[12:00:01] [Render thread/INFO]: [CHAT] <Alex> Local game hosted on port 2222\n");
  set_time(log("PrismLauncher"), 9000);
  EXPECT_EQ(scan_launcher_logs(), 50000) << "a newer log without an acceptable line changes nothing";
}

// Without APPDATA, the home folder on POSIX: LauncherLogsAtHome.* (detect_posix_test.cc).
TEST_F(LauncherLogs, NoFolderNoPort) { EXPECT_EQ(scan_launcher_logs(), std::nullopt); }

}  // namespace
}  // namespace qm
