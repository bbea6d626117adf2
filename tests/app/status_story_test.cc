// The story of each state: one headline, what the program does and what to do, none of them
// telling against another, every word Chinese but the names.
#include <gtest/gtest.h>

#include "tests/support/state_table.h"
#include "app/status.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

TEST(StatusStory, EachStateIsToldAsItsTableSays) {
  for (const test::StateCase& c : test::state_table()) {
    SCOPED_TRACE(c.name);
    const Story told = tell_story(c.facts, c.said, test::state_table_settings());
    EXPECT_EQ(told.headline, c.told.headline);
    EXPECT_EQ(told.detail, c.told.detail);
    EXPECT_EQ(told.message, c.told.message);
    EXPECT_EQ(told.words, c.told.words);
    EXPECT_EQ(told.light, c.told.light);
    EXPECT_EQ(told.fault, c.told.fault);
  }
}

TEST(StatusStory, NoLineTellsAgainstAnotherAndEveryLineIsChinese) {
  std::set<std::string> headlines;
  for (const test::StateCase& c : test::state_table()) {
    SCOPED_TRACE(c.name);
    const Story& s = c.told;
    // A failure is told as one, by its light and its colour; only a tunnel seen up says so.
    EXPECT_EQ(s.fault, s.light == Light::fail);
    for (const std::string& line : {s.headline, s.detail, s.message}) {
      EXPECT_EQ(test::english_phrase(line), "") << line;
      if (s.light != Light::on) {
        EXPECT_EQ(line.find("在线"), std::string::npos) << line;
      }
      if (s.fault) {
        EXPECT_EQ(line.find("运行中"), std::string::npos) << line;
      }
    }
    EXPECT_NE(s.detail, s.message);
    EXPECT_FALSE(s.headline.empty());
    // The light tells the state: no second sign beside it.
    for (const char* sign : {"⚠", "❌"})
      for (const std::string& line : {s.headline, s.detail, s.message}) EXPECT_EQ(line.find(sign), std::string::npos);
    // The program's words reach the player only as the detail to copy.
    if (!s.words.empty()) {
      EXPECT_EQ(s.message.find(s.words), std::string::npos);
    }
    headlines.insert(s.headline);
  }
  EXPECT_EQ(headlines.size(), test::state_table().size()) << "each state has a headline of its own";
}

// The `status` command speaks no words of its own: it tells the story of what the supervisor
// said last while the switch stands as it stood, and forgets it once the switch has moved.
TEST(StatusStory, TheStatusCommandTellsWhatWasSaidUntilTheSwitchMoves) {
  test::DataFolder data;
  AppState state(default_config(), data / "config.json");
  switch_hosting_on(state);
  const Error why{"连不上下载服务器", {}, "Couldn't connect to server"};
  const RunStatus said = status_at_a_glance(state, Said(Phase::download_failed, "下载 frpc 失败：x", why));
  EXPECT_EQ(said.story.headline, "下载 frpc 失败");
  const RunStatus asked = status_at_a_glance(state);
  EXPECT_EQ(asked.story.headline, "下载 frpc 失败");
  EXPECT_EQ(asked.story.words, "Couldn't connect to server");
  EXPECT_EQ(asked.message, "") << "the page's line is news only when a pass says it";
  switch_hosting_off(state);
  EXPECT_EQ(status_at_a_glance(state).story.headline, "未开服");
  switch_hosting_on(state);
  EXPECT_EQ(status_at_a_glance(state).story.headline, "等待局域网端口…") << "the old failure is forgotten";
}

TEST(StatusStory, TheStatusCarriesItsStory) {
  const test::StateCase failed = test::state_table()[1];
  const nlohmann::json status = test::state_status(failed);
  EXPECT_EQ(status["story"], (nlohmann::json{{"light", "fail"},
                                             {"headline", failed.told.headline},
                                             {"detail", failed.told.detail},
                                             {"message", failed.told.message},
                                             {"fault", true},
                                             {"words", failed.told.words}}));
}

}  // namespace
}  // namespace qm
