#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/SimpleCs.h"

TEST(SimpleLock, NullLockNeitherBlocksNorFails) {
  SimpleLock outer(nullptr, "test");
  SimpleLock inner(nullptr, "test");
  SUCCEED();
}

TEST(SimpleLock, SameThreadNestsAndOtherThreadsWait) {
  SimpleCs cs;
  std::atomic<bool> entered{false};
  std::thread other;
  {
    SimpleLock outer(&cs, "outer");
    SimpleLock inner(&cs, "inner");  // recursive: must not deadlock
    other = std::thread([&] {
      SimpleLock guard(&cs, "other");
      entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load()) << "another thread entered while the lock was held";
  }
  other.join();
  EXPECT_TRUE(entered.load());
}

TEST(WaitEvent, WakeUpWithoutWaiterIsLost) {
  WaitEvent event;
  EXPECT_EQ(event.WakeUp(), 0);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    event.EnterWait(0);
    woke = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(woke.load()) << "the earlier WakeUp must not have been kept";
  // Signal until the waiter has left (it may not have entered the wait yet).
  while (!woke.load()) {
    event.WakeUp();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waiter.join();
}

TEST(RWLock, ReadersShareWritersExclude) {
  RWLock lock;
  {
    ReadLock first(&lock, "a");
    ReadLock second(&lock, "b");  // shared: must not block
  }
  std::atomic<bool> wrote{false};
  std::thread writer;
  {
    ReadLock reader(&lock, "reader");
    writer = std::thread([&] {
      WriteLock guard(&lock, "writer");
      wrote = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(wrote.load());
  }
  writer.join();
  EXPECT_TRUE(wrote.load());
  ReadLock nullReader(nullptr, "null");
  WriteLock nullWriter(nullptr, "null");
}
