/*
 * Checks the choice of a service's base address against real environment variables, and URL
 * redaction against pairs of input and expected text. The two are linked: redactURL asks
 * serviceBase where a service lives before it hides a secret in the path. Environment variables
 * belong to the whole process, so the tests clear what they depend on first and unset what they
 * set, or a left-over value would change later results.
 */
#include "net/service_url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tavrin {
namespace {

TEST(ServiceBase, EnvironmentOverridesTheTable) {
  ASSERT_EQ(serviceBases().size(), 15u);
  for (const auto& sb : serviceBases()) {
    SCOPED_TRACE(std::string(sb.service));
    std::string var(sb.envVar);
    // The lookup builds the variable's name from the service name and doesn't read envVar, so a
    // row where the two differ would list a variable that has no effect.
    EXPECT_EQ(var, "TAVRIN_" + std::string(sb.service) + "_BASE");
    ::unsetenv(var.c_str());
    EXPECT_EQ(serviceBase(sb.service), sb.defaultBase);
    EXPECT_EQ(serviceBase(sb.service, "http://fallback"), "http://fallback");
    EXPECT_FALSE(serviceBaseGiven(sb.service));
    ::setenv(var.c_str(), " http://127.0.0.1:9/base/ ", 1);
    // Blanks go before the trailing slash, which would otherwise be hidden behind the last space;
    // the "/base" part stays.
    EXPECT_EQ(serviceBase(sb.service), "http://127.0.0.1:9/base");
    EXPECT_EQ(serviceBase(sb.service, "http://fallback"), "http://127.0.0.1:9/base");
    EXPECT_TRUE(serviceBaseGiven(sb.service));
    ::setenv(var.c_str(), "  ", 1);
    EXPECT_EQ(serviceBase(sb.service, "http://fallback"), "http://fallback");
    EXPECT_FALSE(serviceBaseGiven(sb.service));
    ::unsetenv(var.c_str());
  }
  ::setenv("TAVRIN_HF_BASE", "http://127.0.0.1:5", 1);
  EXPECT_EQ(serviceBase("HF"), "http://127.0.0.1:5");
  ::unsetenv("TAVRIN_HF_BASE");
}

TEST(RedactURL, DropsQueryFragmentAndCredentials) {
  EXPECT_EQ(redactURL("https://h/p?sig=1#f"), "https://h/p");
  EXPECT_EQ(redactURL("https://user:pw@h/p"), "https://h/p");
  // The search for '@' runs back from the first slash after the host, so an '@' in the path is no
  // credential mark.
  EXPECT_EQ(redactURL("https://h/a@b"), "https://h/a@b");
  EXPECT_EQ(redactURL("https://h"), "https://h");
}

// Services that keep a secret in the path get it hidden, at their real address or wherever the
// environment points them; the same path under another host is left alone.
TEST(RedactURL, HidesSecretsServicesKeepInThePath) {
  ::unsetenv("TAVRIN_TELEGRAM_BASE");
  ::unsetenv("TAVRIN_DISCORD_BASE");
  // The base is compared without regard to case, but the output keeps the URL's own spelling. A
  // host that merely begins with the base fails, as the next character must be '/' or the end.
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://api.telegram.org/bot123456:AAHsecret-_x/getUpdates?offset=5",
       "https://api.telegram.org/bot[redacted]/getUpdates"},
      {"https://API.telegram.org/bot123456:AAHsecret/sendMessage",
       "https://API.telegram.org/bot[redacted]/sendMessage"},
      {"https://api.telegram.org/file/bot123456:AAHsecret/photos/file_1.jpg",
       "https://api.telegram.org/file/bot[redacted]/photos/file_1.jpg"},
      {"https://api.telegram.org/bot123456:AAHsecret", "https://api.telegram.org/bot[redacted]"},
      {"https://api.telegram.org/", "https://api.telegram.org/"},
      {"https://api.telegram.org", "https://api.telegram.org"},
      {"https://api.telegram.org.evil/bot123:x/getMe",
       "https://api.telegram.org.evil/bot123:x/getMe"},
      {"https://example.org/bot123:x/getMe", "https://example.org/bot123:x/getMe"},
      {"https://discord.com/api/webhooks/111/tok-en_X/messages/1",
       "https://discord.com/api/webhooks/111/[redacted]/messages/1"},
      {"https://discord.com/api/v10/interactions/222/itok/callback",
       "https://discord.com/api/v10/interactions/222/[redacted]/callback"},
      {"https://discord.com/api/channels/333/messages",
       "https://discord.com/api/channels/333/messages"},
      {"https://discord.com/api", "https://discord.com/api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redactURL(c.url), c.want);
  }
  ::setenv("TAVRIN_TELEGRAM_BASE", "http://127.0.0.1:9/tg/", 1);
  EXPECT_EQ(redactURL("http://127.0.0.1:9/tg/bot1:abc/getMe"),
            "http://127.0.0.1:9/tg/bot[redacted]/getMe");
  EXPECT_EQ(redactURL("http://127.0.0.1:9/other/bot1:abc/getMe"),
            "http://127.0.0.1:9/other/bot1:abc/getMe");
  ::unsetenv("TAVRIN_TELEGRAM_BASE");
}

}  // namespace
}  // namespace tavrin
