#include <gtest/gtest.h>

#include "client_update.hpp"

namespace talvane {
namespace {

TEST(ClientUpdate, HostNameOfTheServerUrl) {
  struct Case {
    std::string url;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"https://updates.school.example", "updates.school.example"},
      {"https://updates.school.example:8443/base", "updates.school.example"},
      {"https://key@Worker.Example/x?y#z", "Worker.Example"},
      {"http://[::1]:8080/", "::1"},
      {"http://127.0.0.1:9", "127.0.0.1"},
      {"", ""},
      {"not a url", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(url_host_name(c.url), c.host) << c.url;
}

TEST(ClientUpdate, RedactsEveryOccurrenceOfTheHost) {
  struct Case {
    std::string text;
    std::string host;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"Failed to connect to w.example port 443 after 3 ms: Couldn't connect to server",
       "w.example",
       "Failed to connect to workerUrl port 443 after 3 ms: Couldn't connect to server"},
      {"the update server answered 500 for https://w.example/updates/k/linux (w.example)",
       "w.example",
       "the update server answered 500 for https://workerUrl/updates/k/linux (workerUrl)"},
      {"Could not resolve host: W.EXAMPLE", "w.example", "Could not resolve host: workerUrl"},
      {"the signature does not verify", "w.example", "the signature does not verify"},
      {"w.examplew.example", "w.example", "workerUrlworkerUrl"},
      {"nothing to hide", "", "nothing to hide"},
      {"", "w.example", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_host(c.text, c.host), c.redacted) << c.text;
}

TEST(ClientUpdate, ProgressLineNamesTheAnnouncedLengthOrNone) {
  EXPECT_EQ(download_progress_line(16384, 1048576),
            "[UPDATE - CLIENT] Downloaded 16384 from Some(1048576).");
  EXPECT_EQ(download_progress_line(16384, std::nullopt),
            "[UPDATE - CLIENT] Downloaded 16384 from None.");
  EXPECT_EQ(download_progress_line(0, 0), "[UPDATE - CLIENT] Downloaded 0 from Some(0).");
}

}  // namespace
}  // namespace talvane
