// The references an administrator reads, held to the code: every key the loader reads and every
// action the dispatcher runs is documented, in the manual pages and in docs/, and the examples
// there are configurations the agent takes.
#include <gtest/gtest.h>

#include <regex>

#include "cmd/velm-health-agent/check_config.h"
#include "internal/config/config.h"
#include "internal/executor/executor.h"
#include "internal/json/json_document.h"
#include "internal/testing/temp_dir.h"

namespace velm::driver {
namespace {

std::string sourceFile(const std::string& relative) {
  return velm::testing::ReadTestFile(std::string(VELM_SOURCE_DIR) + "/" + relative);
}

// True when `word` stands in `text` on its own: not inside a longer name (heartbeat_seconds in
// use_heartbeat_seconds does not count).
bool mentions(std::string_view text, std::string_view word) {
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || !name_char(text[at - 1]);
    const size_t end = at + word.size();
    if (starts && (end == text.size() || !name_char(text[end]))) return true;
  }
  return false;
}

// The JSON examples of a Markdown text (```json blocks) or of a manual page (.nf blocks, with the
// roff escapes of "-" undone).
std::vector<std::string> examples(const std::string& text, const std::string& open,
                                  const std::string& close) {
  std::vector<std::string> out;
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    at += open.size();
    const size_t end = text.find(close, at);
    if (end == std::string::npos) break;
    std::string block = text.substr(at, end - at);
    block = std::regex_replace(block, std::regex(R"(\\-)"), "-");
    block = std::regex_replace(block, std::regex(R"(^\.RS\n|\.RE\n$)"), "");
    out.push_back(block);
    at = end;
  }
  return out;
}

const std::string kConfigPage = "packaging/velm-health-agent.json.5";
const std::string kConfigDoc = "docs/configuration.md";
const std::string kAgentPage = "packaging/velm-health-agent.8";
const std::string kActionsDoc = "docs/actions.md";

TEST(ReferenceTest, EveryKeyTheLoaderReadsIsDocumented) {
  for (const std::string& file : {kConfigPage, kConfigDoc}) {
    const std::string text = sourceFile(file);
    for (const json::FieldInfo& key : config::Keys()) {
      EXPECT_TRUE(mentions(text, key.key)) << key.key << " is missing from " << file;
    }
  }
  // The table of docs/configuration.md has a row of its own for every key.
  const std::string doc = sourceFile(kConfigDoc);
  for (const json::FieldInfo& key : config::Keys()) {
    EXPECT_NE(doc.find("\n| `" + key.key + "` |"), std::string::npos) << key.key;
  }
}

TEST(ReferenceTest, EveryActionTheDispatcherKnowsIsDocumented) {
  for (const std::string& file : {kAgentPage, kActionsDoc}) {
    const std::string text = sourceFile(file);
    for (std::string_view action : executor::ActionNames()) {
      EXPECT_TRUE(mentions(text, action)) << action << " is missing from " << file;
    }
  }
}

TEST(ReferenceTest, TheExamplesAreTheSameInBothAndThePlainOneIsClean) {
  const std::vector<std::string> doc = examples(sourceFile(kConfigDoc), "```json\n", "```\n");
  const std::vector<std::string> page = examples(sourceFile(kConfigPage), ".nf\n", ".fi\n");
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(page, doc);

  // With the server's real key in place of the placeholder, the plain example has nothing to
  // report.
  std::string plain = std::regex_replace(doc[0], std::regex("REPLACE-WITH-THE-SERVER-KEY"),
                                         "rVJ2MjJ/zHVM5LjTkMa7Jn15VkWkg05XTbFy9Iavql8=");
  const std::vector<json::FieldInfo> keys = config::Keys();
  std::vector<Finding> found = CheckConfigText({.text = plain, .mode = 0600}, keys);
  for (const Finding& f : found) ADD_FAILURE() << FormatFinding("plain example", f);

  // Every key of the fleet example is one of the table's.
  ErrorOr<json::Document> fleet = json::ParseDocument(doc[1], /*whole=*/true);
  ASSERT_TRUE(fleet) << fleet.error().message();
  const std::string table = sourceFile(kConfigDoc);
  for (size_t k = 1; k < fleet->Next(0); k = fleet->Next(k + 1)) {
    EXPECT_NE(table.find("\n| `" + fleet->String(k) + "` |"), std::string::npos)
        << fleet->String(k);
  }
}

}  // namespace
}  // namespace velm::driver
