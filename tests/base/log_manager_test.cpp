#include "base/log_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class RecordingLog : public FileSystem::ILogSystem {
 public:
  void Output(unsigned level, const char* text) override { lines.emplace_back(level, text); }
  std::vector<std::pair<unsigned, std::string>> lines;
};

TEST(StoreLogManager, DropsWithoutTargetAndFormatsWithOne) {
  FileSystem::LogManager log;
  RecordingLog sink;
  log.Log(0, "nobody hears %d", 1);
  log.Attach(&sink);
  log.Log(2, "Open package \"%s\" failed.", "data_1.pak");
  log.Log(1, "%016llx.pak", 0x1234ull);
  log.Detach();
  log.Log(0, "after detach");
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0].first, 2u);
  EXPECT_EQ(sink.lines[0].second, "Open package \"data_1.pak\" failed.");
  EXPECT_EQ(sink.lines[1].second, "0000000000001234.pak");
}

TEST(StoreLogManager, LongMessagesAreCutTo4095) {
  FileSystem::LogManager log;
  RecordingLog sink;
  log.Attach(&sink);
  std::string big(10000, 'q');
  log.Log(0, "%s", big.c_str());
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0].second.size(), 4095u);
}

}  // namespace
