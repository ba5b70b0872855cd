#include "platform/os.h"

#include <gtest/gtest.h>


namespace tavrin {
namespace {

TEST(Os, NameIsLinux) { EXPECT_EQ(osName(), "Linux"); }

}  // namespace
}  // namespace tavrin
