/*
 * Checks the buffers that CreateBuffer makes: their sizes, the writable reserve ahead of the data,
 * interface lookup and reference counting. Each test makes its own buffer and reads the count from
 * what AddRef and Release return, so an expected number holds only if the calls before it
 * balanced.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "net/kg_buffer.h"
#include "net_test_util.h"

TEST(Buffer, CreateSetsCapacitySizeAndReserveInOneBlock) {
  EXPECT_EQ(CreateBuffer(0), nullptr);
  EXPECT_EQ(CreateBuffer(0xFFFFFFFFu), nullptr);  // header + reserve + length overflows 32 bits

  KG_ComPtr<IKG_Buffer> b(CreateBuffer(100));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetCapacity(), 100u);
  EXPECT_EQ(b->GetSize(), 100u);
  EXPECT_EQ(b->GetReserveSize(), 24u);
  // The reserve in front of the data is writable memory of the same block.
  uint8_t* data = BufferBytes(b.Get());
  // Touches data[-1] down to data[-24], the whole reserve; data[99] below is the last of the 100
  // data bytes.
  for (int i = 1; i <= 24; ++i) data[-i] = static_cast<uint8_t>(i);
  data[99] = 7;

  EXPECT_EQ(b->SetSmallerSize(101), 0);
  EXPECT_EQ(b->GetSize(), 100u);
  EXPECT_EQ(b->SetSmallerSize(0), 1);
  EXPECT_EQ(b->GetSize(), 0u);
  EXPECT_EQ(b->RestoreSize(), 1);
  EXPECT_EQ(b->GetSize(), 100u);
}

TEST(Buffer, QueryInterfaceHandsOutReferencesForItsIds) {
  KG_ComPtr<IKG_Buffer> b(CreateBuffer(8));
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(b->QueryInterface(IID_IKG_Buffer, &out), KG_S_OK);
  EXPECT_EQ(out, b.Get());
  // The creation reference plus the one just handed out make 2, so this Release leaves 1, which
  // belongs to the smart pointer.
  EXPECT_EQ(b->Release(), 1u);
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(b->QueryInterface(IID_IKG_Unknown, &out), KG_S_OK);
  EXPECT_EQ(b->Release(), 1u);
  const KG_IID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // A non-null start value shows that the failed lookup itself writes null.
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(b->QueryInterface(other, &out), KG_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(b->QueryInterface(other, nullptr), KG_E_FAIL);
}

TEST(Buffer, ReferencesTakenOnManyThreadsBalance) {
  IKG_Buffer* b = CreateBuffer(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([b] {
      for (int i = 0; i < 10000; ++i) {
        b->AddRef();
        b->Release();
      }
    });
  for (auto& t : threads) t.join();
  // Only the creation reference should remain, so one more makes 2; a lost update in the loops
  // would show as another number.
  EXPECT_EQ(b->AddRef(), 2u);
  EXPECT_EQ(b->Release(), 1u);
  EXPECT_EQ(b->Release(), 0u);  // freed; the sanitizer build checks the rest
}
