// Threads that cannot be started: the store's loader thread and the threads
// of asynchronous readers. The failure is injected below the C++ runtime by
// standing in for pthread_create, so std::thread meets it as it would meet a
// process out of threads.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>

#include "base/worker_thread.h"
#include "filesystem/file_system.h"
#include "store/package_fixture.h"
#include "store/store_test_util.h"
#include "test_util.h"

namespace {
// Atomic because pthread_create can be called from any thread while a test switches it.
std::atomic<bool> g_refuse_threads{false};
}  // namespace

// A definition in the program is found before the one in the shared library, so thread starts
// throughout the process come through here.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT finds the definition after this one, the real function. Looking up the plain name
  // could return this function and recurse without end.
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  // pthread_create returns its error and does not set errno. EAGAIN is the POSIX code for too few
  // resources, and std::thread turns it into a std::system_error.
  if (g_refuse_threads.load()) return EAGAIN;
  return next(thread, attributes, start, argument);
}

using namespace FileSystem;
namespace fs = std::filesystem;

namespace {

// Refuses threads for as long as it lives, also when an ASSERT leaves the scope early. The flag is
// one for the process, so a nested object would lift the refusal when it ends.
class RefusedThreads {
 public:
  RefusedThreads() { g_refuse_threads = true; }
  ~RefusedThreads() { g_refuse_threads = false; }
};

int Forever(void*) { return 1; }

TEST(ThreadStartFailure, WorkerThreadReportsItAndCanStartLater) {
  WorkerThread worker;
  {
    RefusedThreads refused;
    EXPECT_FALSE(worker.Start(&Forever, nullptr));
    EXPECT_FALSE(worker.running());
  }
  EXPECT_TRUE(worker.Start(&Forever, nullptr));
  worker.Stop();
}

// The package is written in SetUp, but each test makes and releases its own store. TearDown then
// also catches blocks left by a creation that failed.
class ThreadFailureStore : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "root");
    storetest::StoreFixtureContext builder;
    ASSERT_TRUE(storetest::MakePackage(builder.context(), dir_.path() / "data.pak",
                                       {{"a.txt", "alpha"}, {"b.txt", std::string(5000, 'b')}}));
    loose_ = (dir_.path() / "loose.txt").string();
    testutil::WriteFile(loose_, "on disk");
    params_.allocator = &allocator_;
    params_.log_system = &log_;
    params_.root_directory = SharedString((dir_.path() / "root").string());
    params_.base_packages = {SharedString((dir_.path() / "data.pak").string())};
    params_.synchronous = 1;
  }
  void TearDown() override { EXPECT_EQ(allocator_.live(), 0u); }

  testutil::TempDir dir_;
  storetest::CountingAllocator allocator_;
  storetest::RecordingLog log_;
  FileSystemInitParams params_;
  std::string loose_;
};

TEST_F(ThreadFailureStore, LoaderThreadThatCannotStartFailsTheStoreWithItsMessage) {
  // The loader thread exists only in a start that is not synchronous.
  params_.synchronous = 0;
  RefusedThreads refused;
  EXPECT_EQ(CreateFileSystem(&params_), nullptr);
  EXPECT_TRUE(log_.Contains("Create thread of package manager failed."));
  EXPECT_TRUE(log_.Contains("Init Package Manager failed."));
}

TEST_F(ThreadFailureStore, AsynchronousReadersWhoseThreadCannotStartAreFailed) {
  // Made before threads are refused, so only the readers meet the failure.
  IFileSystem* store = CreateFileSystem(&params_);
  ASSERT_NE(store, nullptr);
  {
    RefusedThreads refused;
    struct Case {
      const char* path;
      int source;
    } cases[] = {{"a.txt", 2}, {"b.txt", 2}, {loose_.c_str(), 4}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      // Opening still returns a reader when its thread cannot start; the failure shows in its
      // state, and its buffer is null.
      Held<IReadFile> file(store->OpenReadFile(SharedString(c.path), c.source, false, true));
      ASSERT_TRUE(file);
      EXPECT_TRUE(file->IsFailed());
      EXPECT_FALSE(file->IsReady());
      EXPECT_EQ(file->GetBuffer(), nullptr);
    }
  }
  store->Release();
}

}  // namespace

#endif  // !_WIN32
