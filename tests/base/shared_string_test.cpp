#include "base/shared_string.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using FileSystem::SharedString;

namespace {

TEST(SharedString, EqualTextsShareOneNode) {
  SharedString a("data/config.xml");
  SharedString b(std::string("data/config.xml").c_str());
  SharedString c("data/string.xml");
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.c_str(), b.c_str());
  EXPECT_TRUE(a != c);
  EXPECT_EQ(a.size(), 15u);
}

TEST(SharedString, EmptyStringIsOneNodeAndNeverFreed) {
  SharedString a;
  SharedString b("");
  SharedString c(static_cast<const char*>(nullptr));
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(b == c);
  EXPECT_TRUE(a.empty());
  EXPECT_STREQ(a.c_str(), "");
}

TEST(SharedString, LastReleaseFreesTheNode) {
  size_t before = SharedString::LiveCount();
  {
    SharedString a("only-here-1");
    SharedString b = a;
    SharedString moved = std::move(b);
    EXPECT_EQ(SharedString::LiveCount(), before + 1);
    EXPECT_TRUE(b.empty());
  }
  EXPECT_EQ(SharedString::LiveCount(), before);
}

TEST(SharedString, ConstantTextIsNotCopied) {
  static const char kText[] = "constant-text-node";
  SharedString c = SharedString::Constant(kText);
  EXPECT_EQ(c.c_str(), kText);
  // Interning the same bytes later finds the constant node.
  SharedString d("constant-text-node");
  EXPECT_TRUE(c == d);
}

TEST(SharedString, ConcatAndInsertInternTheResult) {
  SharedString root("work/");
  SharedString path = root.Concat("data.pak");
  EXPECT_TRUE(path == SharedString("work/data.pak"));
  EXPECT_TRUE(path.Insert(5, "update/") == SharedString("work/update/data.pak"));
  EXPECT_TRUE(path.Insert(999, "!") == SharedString("work/data.pak!"));
  // Past the stack buffer the text is built on the heap.
  std::string big(5000, 'z');
  SharedString long_path = root.Concat(big);
  EXPECT_EQ(long_path.size(), 5005u);
  EXPECT_TRUE(long_path == SharedString(("work/" + big).c_str()));
}

TEST(SharedString, HashSamplesLongTexts) {
  // 64 bytes: the hash reads every third byte from the end (step 64/32+1 = 3),
  // so a change at an unread position keeps the hash and one at a read
  // position changes it.
  std::string text(64, 'a');
  uint32_t base = SharedString::HashBytes(text.data(), text.size());
  std::string unread = text;
  unread[62] = 'b';  // positions read: 63, 60, 57, ...
  EXPECT_EQ(SharedString::HashBytes(unread.data(), unread.size()), base);
  std::string read = text;
  read[63] = 'b';
  EXPECT_NE(SharedString::HashBytes(read.data(), read.size()), base);
  // The seed and the length enter the hash even for empty text.
  EXPECT_EQ(SharedString::HashBytes("", 0), 0x4006EB05u);
  // Texts with equal hashes are still told apart by their bytes.
  SharedString x(unread.c_str()), y(text.c_str());
  EXPECT_EQ(x.hash(), y.hash());
  EXPECT_TRUE(x != y);
}

TEST(SharedString, TwoThreadsInterningGetTheSameNodeAndReleaseKeepsOtherValid) {
  for (int round = 0; round < 20; ++round) {
    std::string text = "race/path/" + std::to_string(round);
    std::atomic<bool> go{false};
    SharedString from_a, from_b;
    std::thread a([&] {
      while (!go) {
      }
      from_a = SharedString(text.c_str());
    });
    std::thread b([&] {
      while (!go) {
      }
      from_b = SharedString(text.c_str());
    });
    go = true;
    a.join();
    b.join();
    EXPECT_TRUE(from_a == from_b);
    from_a = SharedString();
    EXPECT_EQ(std::string(from_b.c_str()), text);
  }
}

TEST(SharedString, ManyThreadsChurningOneTextStayConsistent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20000; ++i) {
        SharedString s("churn/shared");
        SharedString copy = s;
        ASSERT_STREQ(copy.c_str(), "churn/shared");
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
