#include "net/service_url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tavrin {
namespace {

TEST(ServiceBase, EnvironmentOverridesTheTable) {
  ASSERT_EQ(serviceBases().size(), 11u);
  for (const auto& sb : serviceBases()) {
    SCOPED_TRACE(std::string(sb.service));
    std::string var(sb.envVar);
    EXPECT_EQ(var, "TAVRIN_" + std::string(sb.service) + "_BASE");
    ::unsetenv(var.c_str());
    EXPECT_EQ(serviceBase(sb.service), sb.defaultBase);
    EXPECT_EQ(serviceBase(sb.service, "http://fallback"), "http://fallback");
    ::setenv(var.c_str(), " http://127.0.0.1:9/base/ ", 1);
    EXPECT_EQ(serviceBase(sb.service), "http://127.0.0.1:9/base");
    EXPECT_EQ(serviceBase(sb.service, "http://fallback"), "http://127.0.0.1:9/base");
    ::setenv(var.c_str(), "  ", 1);
    EXPECT_EQ(serviceBase(sb.service, "http://fallback"), "http://fallback");
    ::unsetenv(var.c_str());
  }
  ::setenv("TAVRIN_HF_BASE", "http://127.0.0.1:5", 1);
  EXPECT_EQ(serviceBase("HF"), "http://127.0.0.1:5");
  ::unsetenv("TAVRIN_HF_BASE");
}

TEST(RedactURL, DropsQueryFragmentAndCredentials) {
  EXPECT_EQ(redactURL("https://h/p?sig=1#f"), "https://h/p");
  EXPECT_EQ(redactURL("https://user:pw@h/p"), "https://h/p");
  EXPECT_EQ(redactURL("https://h/a@b"), "https://h/a@b");
  EXPECT_EQ(redactURL("https://h"), "https://h");
}

}  // namespace
}  // namespace tavrin
