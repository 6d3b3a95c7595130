// The panel's live event stream over real HTTP: the token rule of the log stream, replay after
// Last-Event-ID, live events, pings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/app_log.h"
#include "net/testing/raw_socket.h"
#include "panel_fixture.h"

namespace talvik::admin::testing {
namespace {

// The number appears in both id and summary, so a test can look for one exact event in the raw
// stream text.
std::string event_json(int i) {
  return fmt::format(R"({{"t":"GROUP_AT_MESSAGE_CREATE","bot":"b1","id":"E{}","summary":"s{}"}})",
                     i, i);
}

TEST(EventStreamTest, TokenReplayAfterLastEventIdLiveEventsAndPings) {
  PanelFixture f;
  f.config().web_token = "tok";
  // A short interval keeps the final wait for a ping brief.
  f.config().panel.stream_ping = std::chrono::milliseconds(200);
  f.start();
  for (int i = 1; i <= 5; ++i) f.event_hub().push("b1", event_json(i));

  EXPECT_EQ(f.get("/api/events/stream").status, 401);

  // A raw socket sees the stream as it arrives, while f.get returns only once a response is
  // complete.
  net::testing::RawClient client(f.port());
  client.send(
      "GET /api/events/stream HTTP/1.1\r\nHost: x\r\nX-Panel-Token: tok\r\n"
      "Last-Event-ID: 3\r\n\r\n");
  // Event 5 is the last one pushed so far, so the whole replay is in got and the absence of E3
  // below means it was skipped: the replay starts after the given id, at 4.
  std::string got = client.read_until("\"summary\":\"s5\"");
  EXPECT_NE(got.find("text/event-stream"), std::string::npos);
  EXPECT_EQ(got.find("\"E3\""), std::string::npos);
  EXPECT_NE(got.find(R"(id: 4
data: {"id":4,"ts":)"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(R"(,"bot":"b1","event":{"t":"GROUP_AT_MESSAGE_CREATE","bot":"b1","id":"E5")"),
            std::string::npos)
      << got;

  f.event_hub().push("b1", event_json(6));
  EXPECT_NE(client.read_until("\"E6\"").find("id: 6\n"), std::string::npos);
  EXPECT_NE(client.read_until(": ping\n\n").find(": ping"), std::string::npos);
}

}  // namespace
}  // namespace talvik::admin::testing
