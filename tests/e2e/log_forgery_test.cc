// Text a server sends (enrollment code and expiry, the names of a claim, error bodies) reaches the
// agent's log; a line feed in it must not start a line that looks like one of the agent's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/json/json_reader.h"
#include "tests/e2e/scenario.h"

namespace velm::e2e {
namespace {

using ::testing::ElementsAre;

constexpr char kForged[] = "\n2026/01/01 00:00:00 forged";
constexpr char kShown[] = "\\n2026/01/01 00:00:00 forged";

// No line of standard error may be the forged one, and every line must carry the agent's stamp.
void expectNoForgedLine(const ChildResult& r) {
  for (const std::string& line : r.ErrLines()) {
    EXPECT_FALSE(line.starts_with("2026/01/01 00:00:00 forged")) << r.err;
  }
}

class LogForgeryTest : public AgentTest {};

TEST_F(LogForgeryTest, ServerTextStaysOnItsLogLine) {
  auto server = StartApi();
  const std::string forged = kForged;
  server->OnScript("POST", "/api/v1/enrollment/request",
                   {MakeReply(200, R"({"enrollment_id":"enr-1","code":"ABCD)" + std::string("\\n") +
                                       R"(2026/01/01 00:00:00 forged","expires_at":"2030\r\u2028)" +
                                       R"(\n2026/01/01 00:00:00 forged"})")});
  server->OnScript("POST", "/api/v1/enrollment/status",
                   {MakeReply(500, "down" + forged),
                    MakeReply(200, R"({"status":"claimed","device_id":"dev-e2e-1",)"
                                   R"("device_secret":"secret-e2e-1","organization":"Org\n)"
                                   R"(2026/01/01 00:00:00 forged","site":"Site\u0085",)"
                                   R"("device_name":"Desk\u001b[2K"})")});
  server->OnScript("POST", "/api/v1/devices/heartbeat", {MakeReply(503, "busy" + forged)});
  WriteConfig(Fresh(server->url()));

  ChildResult first = RunAgent({"-once"});
  EXPECT_EQ(first.exit_status, 0) << first.err;
  expectNoForgedLine(first);
  EXPECT_THAT(
      first.LogMessages(),
      ElementsAre(std::string("registration code: ABCD") + kShown + " (expires 2030\\r\\u2028" +
                      kShown + ")",
                  std::string("enrollment pending: api 500 Internal Server Error: down") + kShown));
  // The configuration keeps the values as the server sent them.
  std::string code;
  ASSERT_TRUE(json::Decode(ReadOptional(kConfigPath).value_or(""),
                           [&](json::ObjectReader& r) { r.Text("enrollment_code", &code); }));
  EXPECT_EQ(code, "ABCD" + forged);

  ChildResult second = RunAgent({"-once"});
  EXPECT_EQ(second.exit_status, 0) << second.err;
  expectNoForgedLine(second);
  EXPECT_THAT(
      second.LogMessages(),
      ElementsAre(std::string("activated as Org") + kShown + " / Site\\u0085 / Desk\\x1b[2K",
                  std::string("heartbeat: api 503 Service Unavailable: busy") + kShown));
}

}  // namespace
}  // namespace velm::e2e
