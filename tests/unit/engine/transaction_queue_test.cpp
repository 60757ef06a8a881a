/*
 * Checks how TransactionQueue numbers, stores, selects and drops records, and how IdList hands out
 * worker numbers. Each test builds its own queue or list, so numbering begins at 1 and the
 * expected identifiers can be written out. Records are looked at only through copies that the
 * queue fills in. The host shutdown event lives outside the tests, so those that use IdList reset
 * it before they ask for a number. The last test runs the same queue calls from many threads.
 */
#include "engine/transaction_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/link_events.h"

namespace qvx {
namespace {

Transaction Record(const std::string& requester) {
  Transaction record;
  record.Requester = requester;
  return record;
}

std::vector<int32_t> IdsOf(const TransactionList& list) {
  std::vector<int32_t> ids;
  for (const Transaction& record : list) ids.push_back(record.QueueId);
  return ids;
}

TEST(TransactionQueueTest, IdentifiersWrapAfter999999) {
  TransactionQueue queue;
  Transaction record;
  // Removing each record before the next Add keeps the queue almost empty, so identifier 1 is free
  // again when the sequence wraps.
  for (uint32_t i = 1; i <= kMaxQueueId; ++i) {
    queue.Add(record);
    ASSERT_EQ(record.QueueId, static_cast<int32_t>(i));
    queue.Remove(record.QueueId);
  }
  queue.Add(record);
  EXPECT_EQ(record.QueueId, 1);

  IdList workers;
  // Next gives 0 while this event is set, so a state left over from elsewhere would fail the loop
  // at its first step.
  platform::HostShutdownEvent().Reset();
  for (uint32_t i = 1; i <= kMaxQueueId; ++i) {
    ASSERT_EQ(workers.Next(), i);
    workers.Remove(i);
  }
  EXPECT_EQ(workers.Next(), 1u);
}

TEST(TransactionQueueTest, RecordsGoInAndOutAsCopies) {
  TransactionQueue queue;
  Transaction first = Record("a");
  first.QueueId = 77;  // overwritten by Add
  queue.Add(first);
  EXPECT_EQ(first.QueueId, 1);
  first.Requester = "changed after Add";

  Transaction copy;
  ASSERT_TRUE(queue.FindCopy(1, copy));
  EXPECT_EQ(copy.Requester, "a");

  Transaction untouched = Record("keep");
  // A failed lookup returns false and leaves the caller's record as it was.
  EXPECT_FALSE(queue.FindCopy(2, untouched));
  EXPECT_EQ(untouched.Requester, "keep");

  // An update stores the record as given, its own QueueId included.
  Transaction replacement = Record("b");
  replacement.QueueId = 42;
  EXPECT_TRUE(queue.Update(1, replacement));
  EXPECT_FALSE(queue.FindCopy(1, copy));
  ASSERT_TRUE(queue.FindCopy(42, copy));
  EXPECT_EQ(copy.Requester, "b");

  EXPECT_FALSE(queue.Update(7, replacement));
  EXPECT_FALSE(queue.Remove(7));
  EXPECT_EQ(queue.Count(), 1u);
  EXPECT_TRUE(queue.Remove(42));
  EXPECT_EQ(queue.Count(), 0u);
}

TEST(TransactionQueueTest, CopyForIdsKeepsQueueOrder) {
  TransactionQueue queue;
  for (int i = 0; i < 5; ++i) {
    Transaction record;
    queue.Add(record);
  }
  struct Case {
    std::vector<int32_t> ids;
    std::vector<int32_t> copied;
  };
  // The result follows queue order, not request order: {5, 3} gives {3, 5}. An identifier asked
  // for twice is copied twice, and an unknown one such as 9 is skipped.
  const Case cases[] = {
      {{5, 3}, {3, 5}}, {{3, 3}, {3, 3}}, {{}, {}}, {{9, 4}, {4}}, {{2, 9, 1}, {1, 2}},
  };
  for (const Case& c : cases) {
    TransactionList out(3);  // whatever was in the list goes
    queue.CopyForIds(out, c.ids);
    EXPECT_EQ(IdsOf(out), c.copied);
  }
}

TEST(TransactionQueueTest, CopyAllReplacesTheListAndClearKeepsTheSequence) {
  TransactionQueue queue;
  Transaction record;
  queue.Add(record);
  queue.Add(record);

  TransactionList out(5);
  queue.CopyAll(out);
  EXPECT_EQ(IdsOf(out), (std::vector<int32_t>{1, 2}));

  queue.Clear();
  EXPECT_EQ(queue.Count(), 0u);
  queue.CopyAll(out);
  EXPECT_TRUE(out.empty());
  // Clear drops the records but not the counter: after 1 and 2 the next identifier is 3.
  queue.Add(record);
  EXPECT_EQ(record.QueueId, 3);
}

TEST(TransactionQueueTest, IdListHandsOutNothingWhileTheHostShutsDown) {
  IdList workers;
  platform::HostShutdownEvent().Reset();
  EXPECT_EQ(workers.Next(), 1u);

  platform::HostShutdownEvent().Set();
  // The refused call neither adds an entry nor uses up a number, so the count stays 1 and the next
  // number after the reset is 2.
  EXPECT_EQ(workers.Next(), 0u);
  EXPECT_EQ(workers.Count(), 1u);
  platform::HostShutdownEvent().Reset();

  EXPECT_EQ(workers.Next(), 2u);
  EXPECT_FALSE(workers.Remove(5));
  EXPECT_TRUE(workers.Remove(1));
  EXPECT_EQ(workers.Count(), 1u);
  workers.Clear();
  EXPECT_EQ(workers.Count(), 0u);
  EXPECT_EQ(workers.Next(), 3u);
}

TEST(TransactionQueueTest, SixteenThreadsAddUpdateAndRemoveAtOnce) {
  constexpr int kThreads = 16;
  constexpr int kRecordsPerThread = 500;
  TransactionQueue queue;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of failures, so that vector needs no lock, and it is read after the joins.
    threads.emplace_back([&, t] {
      std::string requester = "thread " + std::to_string(t);
      for (int i = 0; i < kRecordsPerThread; ++i) {
        Transaction record = Record(requester);
        queue.Add(record);
        Transaction copy;
        if (!queue.FindCopy(record.QueueId, copy) || copy.Requester != requester) ++failures[t];
        copy.State = ProcessingState::kResponseReady;
        if (!queue.Update(copy.QueueId, copy)) ++failures[t];
        TransactionList snapshot;
        queue.CopyForIds(snapshot, {copy.QueueId});
        if (snapshot.size() != 1 || snapshot[0].State != ProcessingState::kResponseReady) {
          ++failures[t];
        }
        if (!queue.Remove(copy.QueueId)) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(queue.Count(), 0u);
  Transaction last;
  queue.Add(last);
  // 16 threads times 500 records use up 1 to 8000, so a lost or repeated number would show here as
  // something other than 8001.
  EXPECT_EQ(last.QueueId, kThreads * kRecordsPerThread + 1);
}

}  // namespace
}  // namespace qvx
