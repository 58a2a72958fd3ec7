/*
 * Checks that the store's log manager formats printf-style messages and passes them, with their
 * level, to the log system attached at that moment. A recording sink stands in for that system, so
 * a test logs first and then compares the captured lines. A counting allocator shows whether a
 * manager made by Create is still allocated after its references go.
 */
#include "base/log_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/store_context.h"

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
  // The format pads to sixteen hex digits, so 0x1234 becomes twelve zeros followed by 1234.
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
  // The overlong text arrives cut, neither dropped nor split over several lines.
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0].second.size(), 4095u);
}

class CountingAllocator : public FileSystem::IMemoryAllocator {
 public:
  void* Alloc(size_t size, const char*, int) override {
    ++live;
    return std::malloc(size);
  }
  void Free(void* memory) override {
    --live;
    std::free(memory);
  }
  int live = 0;
};

// What the store made may outlive it: a context copied into such an object
// keeps the store's log manager until the copy goes, and nothing reaches the
// log system the store detached.
TEST(StoreLogManager, ContextsKeepACreatedLogManagerUntilTheLastGoes) {
  CountingAllocator allocator;
  RecordingLog sink;
  FileSystem::LogManager* log = FileSystem::LogManager::Create(&allocator, "test", __LINE__);
  ASSERT_NE(log, nullptr);
  log->Attach(&sink);
  FileSystem::StoreContext store;
  store.allocator = &allocator;
  store.log = log;
  // This copy is what must keep the manager alive once the creator's reference and the store's own
  // pointer are gone.
  auto* reader = new FileSystem::StoreContext(store);
  STORE_LOG(*reader, 0, "while the store lives");
  log->Detach();
  log->Release();
  store.log = nullptr;
  // The one live block is the manager, since `reader` itself comes from plain new and is not
  // counted.
  EXPECT_EQ(allocator.live, 1);
  STORE_LOG(*reader, 2, "after the store went");
  delete reader;
  EXPECT_EQ(allocator.live, 0);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0].second, "while the store lives");
}

}  // namespace
