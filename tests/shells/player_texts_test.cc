// Every text of the program's own that a player can read, made as the program makes it: the
// settings notice, the bridge's and the commands' refusals, the provisioning and archive
// failures, the download's and the file system's failures, the story of every state, the
// start-up's message boxes. None holds an English phrase, apart from the words
// below that come from elsewhere and stay as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/support/archive_support.h"
#include "shells/shared/bridge.h"
#include "tests/support/command_text.h"
#include "app/commands.h"
#include "mc-core/config.h"
#include "tests/support/http_test_server.h"
#include "mc-core/platform/error.h"
#include "mc-core/platform/file.h"
#include "shells/shared/shell_choice.h"
#include "shells/shared/single_instance.h"
#include "tests/support/state_table.h"
#include "mc-core/base/system_words.h"
#include "tests/support/net_support.h"
#include "tests/support/test_support.h"
#include "mc-core/tunnel.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Words that reach the player as others wrote them, and why they stay.
struct Kept {
  // Matched as an exact piece of a shown text, not as a pattern.
  std::string words;
  // Printed when the words turn up in no text, so whoever removes the entry knows what it was for.
  const char* why;
};

// `data` holds a file named "taken": the system's words for what fails below it are kept.
std::vector<Kept> kept_words(const test::DataFolder& data) {
  // The same reason serves both failures below, whose words depend on the system and its language
  // and so cannot be written here as constants.
  const char* system = "the system's own description of its error, in the system's language";
  std::vector<Kept> kept = {
      {" (os error ", "the form of a failed settings write that the command interface fixes for the page"},
      {"Invalid checksum", "the fixed failure text of a client entry whose CRC-32 does not match"},
  };
  // Makes two real failures below "taken", which is a file and can hold no folder, and keeps the
  // words the system gives. Both may fail with the same words. A second entry with them would
  // never be marked as used, because the first has already replaced them all, and the test would
  // then report it as needless; hence the search before adding.
  for (const std::string& words : {platform::create_directories(data / "taken" / "folder").error().message,
                                   write_config(default_config(), data / "taken" / "config.json").error().message})
    if (std::none_of(kept.begin(), kept.end(), [&](const Kept& k) { return k.words == words; }))
      kept.push_back({words, system});
  return kept;
}

// One text with the name of the case that made it. An empty text means that the case did not fail
// as intended, and the test reports it.
struct Shown {
  std::string where;
  std::string text;
};

// Gathers the refusals of settings in two ways: texts given straight to the decoder, and files
// that the program loads and turns into its notice.
std::vector<Shown> settings_texts(const test::DataFolder& data) {
  std::vector<Shown> shown;
  // A good text to spoil: the cases cut it to 20 characters, or add a byte before or after it that
  // does not belong there.
  const std::string valid = encode_config_compact(default_config());
  // The list form has six values, with ports in the second and fourth place. A case breaks one
  // place, such as 70000 where 65535 is the highest port, or gives five or seven values.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"a missing field", R"({"server":"h","server_port":7000,"token":"t","remote_port":25565,"site":"s"})"},
      {"a repeated field", R"({"server":"h","server":"h"})"},
      {"a port out of range", R"(["h",70000,"t",25565,"s","u"])"},
      {"a negative port", R"(["h",-1,"t",25565,"s","u"])"},
      {"a fractional port", R"(["h",7000.5,"t",25565,"s","u"])"},
      {"a quoted port", R"(["h","7000","t",25565,"s","u"])"},
      {"a number for a text", R"(["h",7000,5,25565,"s","u"])"},
      {"a negative number for a text", R"(["h",7000,-5,25565,"s","u"])"},
      {"true for a text", R"(["h",7000,true,25565,"s","u"])"},
      {"an object for a port", R"(["h",{},"t",25565,"s","u"])"},
      {"a list for a text", R"(["h",7000,[],25565,"s","u"])"},
      {"five values", R"(["h",7000,"t",25565,"s"])"},
      {"seven values", R"(["h",7000,"t",25565,"s","u","v"])"},
      {"a bare string", R"("h")"},
      {"a trailing comma", R"({"server":"h",})"},
      {"truncated", valid.substr(0, 20)},
      {"empty", ""},
      {"not UTF-8", valid + "\xff"},
      {"a NUL byte", valid + std::string(1, '\0')},
      {"a byte-order mark", "\xEF\xBB\xBF" + valid},
  };
  // The error is read without asking whether there is one, so each text in the table has to be one
  // that the decoder refuses.
  for (const auto& [name, text] : refused)
    shown.push_back({std::string("settings: ") + name, decode_config(text).error().message});
  // The notice as the page shows it, for a file that is a folder and for one too large.
  std::filesystem::path file = data / "quillmarsh-mc" / "config.json";
  // Makes config.json itself a folder. load_settings takes no path, so this works only as long as
  // it looks for its file in this place.
  std::filesystem::create_directories(file);
  shown.push_back({"the notice of a folder in the file's place", settings_notice(load_settings())->text});
  // The folder has to go before a file can be written under the same name.
  std::filesystem::remove(file);
  // One byte over the limit. The content is only spaces, because the notice wanted here is the one
  // about size.
  test::write_text(file, std::string(kMaxConfigBytes + 1, ' '));
  shown.push_back({"the notice of a file too large", settings_notice(load_settings())->text});
  // Leaves the place empty, since command_texts points its state at the same path afterwards.
  std::filesystem::remove(file);
  return shown;
}

// Sends commands through the dispatcher as JSON, the way the page's calls arrive, and keeps each
// refusal. One state serves all cases but the last.
std::vector<Shown> command_texts(const test::DataFolder& data) {
  std::vector<Shown> shown;
  AppState state(default_config(), data / "quillmarsh-mc" / "config.json");
  // Success gives an empty string, which the test's check for empty texts turns into a failure, so
  // a command that starts to accept a bad argument is noticed.
  auto call = [&](const char* name, const std::string& args) {
    Result<std::string> r = test::dispatch_command_json(state, name, args);
    return r ? std::string() : r.error().message;
  };
  nlohmann::json cfg = nlohmann::json::parse(encode_config_compact(default_config()));
  // Copies the default settings, replaces one field and wraps the result as {"cfg":{...}}. The
  // other fields stay as encoded, so a refusal comes from the changed one.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json c = cfg;
    c[key] = std::move(value);
    return nlohmann::json{{"cfg", c}}.dump();
  };
  // Takes a field away, which with() cannot do because it only sets values.
  nlohmann::json lacking = cfg;
  lacking.erase("server");
  // Differs from the real command by its capital letter alone, so it also shows that names are
  // matched by case.
  shown.push_back({"an unknown command", call("Get_config", "{}")});
  shown.push_back({"arguments that are not JSON", call("get_config", "not json")});
  shown.push_back({"arguments that are not an object", call("get_config", "[1]")});
  shown.push_back({"a missing argument", call("set_enabled", "{}")});
  shown.push_back({"an argument of another type", call("set_enabled", R"({"on":"true"})")});
  shown.push_back({"a null argument", call("set_enabled", R"({"on":null})")});
  shown.push_back({"hosting without a token", call("set_enabled", R"({"on":true})")});
  shown.push_back({"settings that lack a field", call("save_config", nlohmann::json{{"cfg", lacking}}.dump())});
  shown.push_back({"a port of another type", call("save_config", with("server_port", "7000"))});
  shown.push_back({"a port of 0", call("save_config", with("remote_port", 0))});
  shown.push_back({"the download address from the page", call("save_config", with("frpc_url", "http://x/"))});
  // The settings cannot be written: the data folder's place is taken by a file.
  AppState elsewhere(default_config(), data / "taken" / "config.json");
  // The change itself is acceptable, a plain token, so that the command gets as far as writing and
  // fails there on the path below "taken".
  Result<std::string> failed = test::dispatch_command_json(elsewhere, "save_config", with("token", "t"));
  shown.push_back({"a failed write", failed ? "" : failed.error().message});
  return shown;
}

// These texts need no folder and no server. The nested message closes each bracket it opens, so it
// is well formed and only its depth, one more than the limit, is wrong.
std::vector<Shown> bridge_texts() {
  return {
      {"a bridge message that is no object", read_bridge_message("[1,2]").text},
      {"a bridge message without a command", read_bridge_message(R"({"kind":"invoke"})").text},
      {"a bridge message nested too deep",
       read_bridge_message(std::string(kMaxBridgeDepth + 1, '[') + std::string(kMaxBridgeDepth + 1, ']')).text},
      {"a bridge message too large", bridge_too_large_reason()},
  };
}

// Gathers the failures of fetching and unpacking the client. Small archives from a local test
// server go through the same functions the program uses, and texts that would need a stalled or
// resumed transfer come straight from the functions that word them.
std::vector<Shown> provisioning_texts(const test::DataFolder& data) {
  std::vector<Shown> shown;
  test::HttpServer server;
  // The file name the client has on this system. The archive must use it, or the cases meant to
  // fail later would stop at "no client".
  const std::string client = test::program_file_name("frpc");
  const std::string good = test::make_archive({{"frp/" + client, "#!/bin/sh\n"}});
  server.answer("/frp.zip", {200, good});
  const std::string url = server.url("/frp.zip");
  auto failure = [](const Result<Ok>& r) { return r ? std::string() : r.error().message; };
  // The address has no digest at all here and a malformed one in the next case. The third has one
  // of the right form that does not belong to the archive, so it fails at the comparison instead.
  shown.push_back({"a build without a digest", failure(ensure_client(url))});
  shown.push_back({"a broken digest in the address", failure(ensure_client(url + "#sha256=abc"))});
  shown.push_back({"another archive", failure(ensure_client(url + "#sha256=" + std::string(64, '0')))});
  shown.push_back(
      {"a missing archive", failure(ensure_client(server.url("/none") + "#sha256=" + std::string(64, '0')))});
  // The true digest, so that the next two cases can fail on their limits only: 10 bytes for the
  // download, and 3 for the client, whose script has 10.
  const std::string digest = "#sha256=" + test::sha256_hex(good);
  shown.push_back({"a download too large", failure(ensure_client(url + digest, {.body_bytes = 10}))});
  shown.push_back({"a client too large", failure(ensure_client(url + digest, {.client_bytes = 3}))});
  // The receiver accepts whatever it is given, so a failure can only come from the archive. The
  // error is read unasked, so each archive passed in must fail.
  auto extracted = [](const std::string& archive) {
    return extract_client(archive, [](std::string_view) { return ok_status(); }).error().message;
  };
  shown.push_back({"an empty client", extracted(test::make_archive({{"frp/" + client, ""}}))});
  shown.push_back({"no client", extracted(test::make_archive({{"frp/readme", "x"}}))});
  shown.push_back(
      {"a damaged client", extracted([&] {
         // Stored without compression, so the client's bytes can be found in the archive as they
         // are. Changing one letter keeps the length and the structure right but not the CRC-32,
         // which leads to the "Invalid checksum" words on the kept list.
         std::string stored = test::make_archive({{"frp/" + client, "echo client"}}, test::ArchiveKind::zip_store);
         stored[stored.find("echo client")] = 'E';
         return stored;
       }())});
  shown.push_back({"a stalled download", platform::stalled_text(1000ms)});
  // Each of these four asks to go on from byte 100 of a file of 1000 bytes. The answers start at
  // 0, name a total of 1100, stop at byte 500 instead of 999, or hold no range.
  shown.push_back({"a rest from elsewhere", platform::range_mismatch({100, "\"v\"", 1000}, "bytes 0-999/1000")});
  shown.push_back({"a rest of another file", platform::range_mismatch({100, "\"v\"", 1000}, "bytes 100-1099/1100")});
  shown.push_back({"a rest cut short", platform::range_mismatch({100, "\"v\"", 1000}, "bytes 100-500/1000")});
  shown.push_back({"a rest without its range", platform::range_mismatch({100, "\"v\"", 1000}, "pieces")});
  // Whether a name of 300 characters is refused here may depend on the system. Without a refusal
  // the case is left out, since an empty text would fail the test.
  if (std::optional<std::string> refusal = data_folder_refusal(data / std::string(300, 'x')))
    shown.push_back({"a data folder too long", *refusal});
  return shown;
}

// The download's failures as the player reads them: real ones from a real server and a port
// that refuses, and each cause the HTTP client can name. The sentence is Chinese; the client's
// own words are only the detail.
std::vector<Shown> download_texts() {
  using platform::HttpGetFailure;
  std::vector<Shown> shown;
  // Keeps the sentence and checks that the library's words did not slip into it. An empty detail
  // is passed over, because an empty string is found in any text and the check would fail.
  auto check = [&](const std::string& where, const Error& e) {
    shown.push_back({where, e.message});
    if (!e.detail.empty()) {
      EXPECT_EQ(e.message.find(e.detail), std::string::npos) << where;
    }
  };
  test::HttpServer server;
  // Each status gets a path of its own, such as /404, so the loop below can ask for it by number.
  for (int status : {400, 401, 403, 404, 410, 429, 500, 502, 503})
    server.answer("/" + std::to_string(status), {status, "no"});
  server.answer("/cut", {200, std::string(4000, 'x'), {}, 0, false, 0, 0, false, true});
  // Has the form of a digest, so the address is accepted and the failure comes from the transfer
  // and not from the check of the address.
  const std::string digest = "#sha256=" + std::string(64, '0');
  for (int status : {400, 401, 403, 404, 410, 429, 500, 502, 503}) {
    Result<Ok> r = ensure_client(server.url("/" + std::to_string(status)) + digest);
    check("an answer of " + std::to_string(status), r.error());
    // The player's sentence must name the status, as in HTTP 404, so that a report of the failure
    // says which it was.
    EXPECT_NE(r.error().message.find("HTTP " + std::to_string(status)), std::string::npos) << r.error().message;
  }
  Result<Ok> cut = ensure_client(server.url("/cut") + digest);
  check("a transfer cut short", cut.error());
  // Supplies a port where nothing listens, which makes the refusal a real one from the system.
  test::ClosedPort closed;
  Result<Ok> refused = ensure_client("http://127.0.0.1:" + std::to_string(closed.port()) + "/frp.zip" + digest);
  check("a refused connection", refused.error());
  // The sentence must say in Chinese that the connection was refused, and not just that the
  // download failed.
  EXPECT_NE(refused.error().message.find("拒绝连接"), std::string::npos) << refused.error().message;
  EXPECT_FALSE(refused.error().detail.empty()) << "the client's own words stay as the detail";
  using Cause = HttpGetFailure::Cause;
  // These failures are made by hand, so causes such as a failed name lookup or TLS need no
  // network. The English words go in as the library's text, and check makes sure they stay out of
  // the sentence if they are kept as the detail.
  for (Cause cause :
       {Cause::refused, Cause::timed_out, Cause::name_not_resolved, Cause::tls, Cause::cut_short, Cause::other})
    check("a failure of cause " + std::to_string(static_cast<int>(cause)),
          download_failure_text({HttpGetFailure::Stage::request, "Some library words", cause}, 0));
  return shown;
}

// The file system's failures, each a sentence of its own with the system's words as the detail.
std::vector<Shown> file_system_texts(const test::DataFolder& data) {
  std::vector<Shown> shown;
  // A set drops repeats, so its size tells how many different sentences there were.
  std::set<std::string> sentences;
  for (std::errc e : {std::errc::no_space_on_device, std::errc::permission_denied, std::errc::read_only_file_system,
                      std::errc::filename_too_long, std::errc::io_error, std::errc::bad_address}) {
    // Built as a failed call would report it, with the system's message and its code, then put
    // into the player's words.
    const Error told = in_players_words(Error{std::make_error_code(e).message(), std::make_error_code(e)});
    shown.push_back({"a system error " + std::make_error_code(e).message(), told.message});
    // The system's own words must survive in the detail, or the cause would be lost in the
    // translation.
    EXPECT_NE(told.detail.find(std::make_error_code(e).message()), std::string::npos);
    sentences.insert(told.message);
  }
  // Six errors went in; two that shared a sentence would leave five.
  EXPECT_EQ(sentences.size(), 6u) << "each kind has its own sentence";
  // A real one: a name longer than the system allows.
  Status made = platform::create_directories(data / std::string(300, 'x'));
  // Common file systems allow 255 units in a name, and this one has 300. If the folder is made
  // after all, the empty text makes the test fail.
  shown.push_back({"a path too long", made ? "" : in_players_words(made.error()).message});
  return shown;
}

// Takes the headline, detail and message of each state in the shared table, so a state added there
// is covered here too. Empty lines are skipped, because here they mean a state with nothing to say
// and not a case that failed to fail.
std::vector<Shown> story_texts() {
  std::vector<Shown> shown;
  for (const test::StateCase& c : test::state_table())
    for (const std::string& line : {c.told.headline, c.told.detail, c.told.message})
      if (!line.empty()) shown.push_back({"the state " + c.name, line});
  return shown;
}

// The second case puts the lock file below "taken", a file, so its folder cannot be made; it is
// given no time to wait.
std::vector<Shown> start_texts(const test::DataFolder& data) {
  return {
      {"a shell that is not there", choose_shell(false, "windows", true).error().message},
      {"a data folder that cannot be made", claim_instance(data / "taken" / "instance.lock", 0ms).trouble},
  };
}

// Returns the text with the kept words cut out, and marks in used which entries were found. used
// must be as long as kept. The text is a copy, so the caller can still show the original.
std::string without_kept(std::string text, const std::vector<Kept>& kept, std::vector<bool>& used) {
  for (size_t i = 0; i < kept.size(); ++i) {
    // An empty entry would be found at the start of the text each time, and the loop below would
    // never end. Such an entry stays unmarked and is reported by the test.
    if (kept[i].words.empty()) continue;
    // Replaces each occurrence. The ellipsis keeps the words on either side apart, so that the cut
    // does not join them into a new phrase.
    for (size_t at; (at = text.find(kept[i].words)) != std::string::npos; used[i] = true)
      text.replace(at, kept[i].words.size(), "…");
  }
  return text;
}

// Gathers the texts of all the parts, takes out the kept words and looks for English in what is
// left. It then checks the other way round, that each kept entry was needed.
TEST(PlayerTexts, NoEnglishPhraseOutsideTheWordsKeptOnPurpose) {
  test::DataFolder data;
  // Must exist before the parts run: several failures, and the kept words themselves, come from
  // this file standing where a folder is wanted.
  test::write_text(data / "taken", "a file where a folder should be");
  std::vector<Shown> shown;
  // The parts run in the order written here, and those given data share one folder, so each has to
  // leave it fit for the next.
  for (auto part : {settings_texts(data), command_texts(data), bridge_texts(), provisioning_texts(data),
                    start_texts(data), download_texts(), file_system_texts(data), story_texts()})
    shown.insert(shown.end(), part.begin(), part.end());
  const std::vector<Kept> kept = kept_words(data);
  // Filled in by without_kept across all the texts; one hit anywhere is enough for an entry.
  std::vector<bool> used(kept.size(), false);
  for (const Shown& s : shown) {
    SCOPED_TRACE(s.where + ": " + s.text);
    EXPECT_FALSE(s.text.empty()) << "the case shows nothing: it no longer fails as it should";
    // The finder returns the phrase itself, so a failure prints the English words and the trace
    // names the case they came from.
    EXPECT_EQ(test::english_phrase(without_kept(s.text, kept, used)), "");
  }
  // A word kept that no text holds any longer is no reason to keep it.
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(used[i]) << kept[i].words << " (" << kept[i].why << ")";
}

// Checks the finder, since one that found nothing would let the test above pass with any text.
TEST(PlayerTexts, TheEnglishPhraseFinderFindsPhrasesNotNames) {
  // Each text stands beside the phrase expected from it, empty for none. In the first, frpc is
  // left out as a name and the number 5 ends the phrase. Lone names between Chinese words, a path,
  // and Minecraft Java give nothing, while "Token refused by frps" gives only "refused by".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"解压失败: frpc in the archive unpacks to more than 5 bytes", "in the archive unpacks to more than"},
      {"missing field `frpc_url`", "missing field"},
      {"保存设置失败：Not a directory", "Not a directory"},
      {"下载 frpc 失败：压缩包的 SHA-256 校验值不符", ""},
      {"设置文件 C:\\users\\x\\AppData\\Roaming\\quillmarsh-mc\\config.json 无法读取", ""},
      {"`server_port` 的值 -0 不是 0 到 65535 之间的端口号", ""},
      {"ShellExecuteW 无法打开控制页（错误码 2）", ""},
      {"Invalid checksum", "Invalid checksum"},
      {"用 Minecraft Java 版 1.21.1", ""},
      {"这份 quillmarsh MC 只能试用", ""},
      {"Token refused by frps", "refused by"},
      {"", ""},
  };
  for (const auto& [text, phrase] : cases) EXPECT_EQ(test::english_phrase(text), phrase) << text;
}

}  // namespace
}  // namespace qm
