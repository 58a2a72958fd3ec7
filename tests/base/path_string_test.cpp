/*
 * Checks the string that holds short text in its own buffer and moves to the heap when that is
 * full, and that copies are independent.
 */
#include "base/path_string.h"

#include <gtest/gtest.h>

#include <string>

using FileSystem::String;

namespace {

TEST(PathString, StaysInlineUntilFullThenGrowsWithSpare) {
  String<8> s;
  s.Append("1234567");
  EXPECT_FALSE(s.on_heap());
  // Seven characters and the terminator fill the eight places, so this one forces the move.
  s.Append('8');
  EXPECT_TRUE(s.on_heap());
  EXPECT_EQ(s.capacity(), 8u + 261u);
  EXPECT_STREQ(s.c_str(), "12345678");
}

TEST(PathString, AppendCopyTruncate) {
  String<260> path("C:/work");
  path.Append('/').Append("data_1.pak");
  EXPECT_EQ(path.view(), "C:/work/data_1.pak");
  String<260> copy = path;
  copy.Truncate(7);
  EXPECT_EQ(copy.view(), "C:/work");
  EXPECT_EQ(path.size(), 18u);
  std::string big(3000, 'p');
  copy.Append(big);
  EXPECT_EQ(copy.size(), 3007u);
  EXPECT_EQ(std::string(copy.c_str()).substr(7), big);
}

}  // namespace
