/*
 * Tests EncodedChunkQueue with a piece type that records its first row, so each test can check the
 * order in which Pop or TakeReadable hands pieces back. A producer calls Admit with a batch and a
 * row count. It pushes a piece only when the answer is kTake; kPark keeps the given wake callback
 * for later, and kStop means no more rows are wanted. CompleteBatchesBelow moves the head batch
 * forward, Finish ends the input with an empty or an error message, and Stop ends everything at
 * once. The tests cover batch order, room counted in pieces and in rows, wake-ups, the row limit,
 * stopping and failures.
 */
#include "store/encoded_chunk_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kavo_nox {
namespace {

using ::testing::ElementsAre;

// A piece that knows the first row it holds, so that the reading order can be checked.
struct TestPiece {
  // Row count of the piece, summed by the row-limit test to check how many rows come back in all.
  int64_t rows = 0;
  int first_row = 0;
  // Only the row count changes, so a shortened piece still reports the first row it began at.
  void KeepRows(int64_t n) { rows = n; }
};

using Queue = EncodedChunkQueue<TestPiece>;

// Admits and pushes a piece of `rows` rows starting at first_row; the admission must be kTake.
void Put(Queue& queue, uint64_t batch, int first_row, int64_t rows = 1) {
  // The wake callback fails the test if it is ever called: a piece put through this helper must be
  // taken at once, never parked.
  const Queue::Admission admission = queue.Admit(batch, rows, [] { FAIL() << "woken"; });
  ASSERT_EQ(admission.step, Queue::Step::kTake);
  // The piece holds admission.rows rather than the rows asked for, since the row-limit test shows
  // an admission may grant fewer.
  queue.Push(batch, admission, TestPiece{admission.rows, first_row});
}

// Reads until the end; the first rows of the pieces read, then -1 for an error.
std::vector<int> ReadAll(Queue& queue) {
  std::vector<int> order;
  TestPiece piece;
  std::string error;
  for (;;) {
    // Pop fills piece on kPiece and error on kError; the loop ends only on kEnd or kError, so
    // every caller finishes the queue first.
    const Queue::Read read = queue.Pop(piece, error);
    if (read == Queue::Read::kEnd) return order;
    if (read == Queue::Read::kError) {
      order.push_back(-1);
      return order;
    }
    order.push_back(piece.first_row);
  }
}

TEST(EncodedChunkQueue, PutsPiecesOfLaterBatchesAfterTheEarlierOnesAreComplete) {
  Queue queue(Queue::Limits{});
  queue.CompleteBatchesBelow(10);  // batch 10 is the lowest in production
  // Batches 11 and 12 are ahead of the head batch 10, so their pieces are held but not yet
  // readable.
  Put(queue, 12, 300);
  Put(queue, 11, 200);
  Put(queue, 10, 100);
  Put(queue, 12, 301);
  Put(queue, 10, 101);
  // All five pieces are held, whichever batch they belong to.
  EXPECT_EQ(queue.held_pieces(), 5u);
  queue.CompleteBatchesBelow(12);  // 10 and 11 are done; 12 is read as it comes from now on
  // Batch 12 is now the head, so 302 follows 300 and 301 at once, while 400 of batch 13 waits
  // behind it.
  Put(queue, 12, 302);
  Put(queue, 13, 400);
  queue.Finish("");
  // Batches come out in ascending order and each batch's pieces in push order, whatever order the
  // batches arrived in.
  EXPECT_THAT(ReadAll(queue), ElementsAre(100, 101, 200, 300, 301, 302, 400));
}

TEST(EncodedChunkQueue, ALateReportOfALowerBatchChangesNothing) {
  Queue queue(Queue::Limits{});
  queue.CompleteBatchesBelow(20);
  Put(queue, 21, 2);
  // A bound lower than the one already reported is ignored: batch 20 stays the head and 21 still
  // waits behind it.
  queue.CompleteBatchesBelow(5);
  Put(queue, 20, 1);
  queue.Finish("");
  EXPECT_THAT(ReadAll(queue), ElementsAre(1, 2));
}

TEST(EncodedChunkQueue, ParksASinkWhenFullAndWakesItOnceWhenHalfTheRoomIsFree) {
  // Room for 4 pieces; only the piece room is exercised in this test.
  Queue queue(Queue::Limits{4, -1});
  for (int i = 0; i < 4; ++i) Put(queue, 0, i);
  int woken = 0;
  // The fifth piece finds the room full, so the sink parks and its callback is kept.
  EXPECT_EQ(queue.Admit(0, 1, [&woken] { ++woken; }).step, Queue::Step::kPark);
  TestPiece piece;
  std::string error;
  ASSERT_EQ(queue.Pop(piece, error), Queue::Read::kPiece);  // 3 held: not yet half free
  EXPECT_EQ(woken, 0);
  ASSERT_EQ(queue.Pop(piece, error), Queue::Read::kPiece);  // 2 held
  // With room for 4, the wake comes when the held pieces drop to 2, half the room.
  EXPECT_EQ(woken, 1);
  ASSERT_EQ(queue.Pop(piece, error), Queue::Read::kPiece);
  // A parked sink is woken once; freeing more room does not call its callback again.
  EXPECT_EQ(woken, 1);
}

TEST(EncodedChunkQueue, ALaterBatchCountsWhatWaitsForEarlierOnesButTheHeadBatchOnlyWhatIsReadable) {
  Queue queue(Queue::Limits{4, -1});
  queue.CompleteBatchesBelow(1);
  // Batch 2 waits behind head batch 1, yet its four pieces already fill the room.
  for (int i = 0; i < 4; ++i) Put(queue, 2, 200 + i);
  int later_woken = 0;
  // Batch 3 parks because pieces waiting for earlier batches count against the room.
  EXPECT_EQ(queue.Admit(3, 1, [&later_woken] { ++later_woken; }).step, Queue::Step::kPark);
  // The head batch never waits for the pieces behind it, or the query could not go on.
  Put(queue, 1, 100);
  // Batches 1 and 2 are complete and batch 3 is the head, so all five pieces, 100 and 200 to 203,
  // are readable.
  queue.CompleteBatchesBelow(3);
  EXPECT_EQ(later_woken, 0);  // five readable now
  TestPiece piece;
  std::string error;
  // Three pops leave 2 of the room of 4, half of it, which wakes the parked batch 3 sink.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(queue.Pop(piece, error), Queue::Read::kPiece);
  EXPECT_EQ(later_woken, 1);
}

TEST(EncodedChunkQueue, KeepsRowsUpToTheLimitInResultOrderAndStopsOnceOneMoreIsSeen) {
  // One row-limit scenario; more is whether the queue reports that rows beyond the limit exist.
  struct Case {
    const char* name;
    int64_t max_rows;
    std::vector<int> expected_first_rows;
    int64_t expected_rows;
    bool more;
  };
  // Batch 1: rows 0-9 and 10-19; batch 2: rows 20-29, pushed before batch 1 is done.
  const Case cases[] = {
      {"limit inside the first piece", 4, {0}, 4, true},
      {"limit at a piece's end", 10, {0}, 10, true},
      {"limit inside a later batch", 25, {0, 10, 20}, 25, true},
      {"limit beyond the result", 30, {0, 10, 20}, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first limit is 0 here and pieces are still taken, so only the row limit bounds them.
    Queue queue(Queue::Limits{0, c.max_rows});
    queue.CompleteBatchesBelow(1);
    // Batch 2's piece is offered before batch 1 completes, so it waits behind the head batch but
    // counts against the limit.
    const Queue::Admission later = queue.Admit(2, 10, [] {});
    // Pushed only when taken, as a producer using the queue would do.
    if (later.step == Queue::Step::kTake) queue.Push(2, later, TestPiece{later.rows, 20});
    for (int first : {0, 10}) {
      const Queue::Admission head = queue.Admit(1, 10, [] {});
      // Once the limit is met, the head batch is no longer taken and the loop pushes nothing more.
      if (head.step != Queue::Step::kTake) break;
      EXPECT_LE(head.rows, c.max_rows) << "rows beyond the limit are not even encoded";
      queue.Push(1, head, TestPiece{head.rows, first});
    }
    queue.Finish("");
    std::vector<int> firsts;
    int64_t rows = 0;
    // After a clean Finish, batch 2's piece is returned as well, even though batch 1 was never
    // marked complete.
    for (const TestPiece& piece : queue.TakeReadable()) {
      firsts.push_back(piece.first_row);
      rows += piece.rows;
    }
    // For the limit of 25, batch 1 gives 10 rows from 0 and 10 from 10, and batch 2's piece at 20
    // adds only 5.
    EXPECT_EQ(firsts, c.expected_first_rows);
    EXPECT_EQ(rows, c.expected_rows);
    // more is true whenever the limit ends before the 30 rows on offer; with a limit of 30 nothing
    // is left over, so it is false.
    EXPECT_EQ(queue.more_rows(), c.more);
    if (c.more) {
      // Once more rows are known to exist, a head batch asking again is stopped rather than taken.
      EXPECT_EQ(queue.Admit(1, 10, [] {}).step, Queue::Step::kStop);
    }
  }
}

TEST(EncodedChunkQueue, ALaterBatchWaitsWhileTheRowsHeldReachTheLimit) {
  // A row limit of 10 and no piece room.
  Queue queue(Queue::Limits{0, 10});
  queue.CompleteBatchesBelow(1);
  Put(queue, 1, 0, 6);
  // 6 + 4 = 10 rows are now held, exactly the limit.
  Put(queue, 2, 100, 4);
  int woken = 0;
  // Batch 3 is a later batch and the rows held reach the limit, so it parks rather than being
  // stopped.
  EXPECT_EQ(queue.Admit(3, 4, [&woken] { ++woken; }).step, Queue::Step::kPark);
  queue.CompleteBatchesBelow(3);  // batch 3 is the head now: all its rows may be needed
  // Becoming the head wakes the parked sink, once.
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(queue.Admit(3, 4, [] {}).step, Queue::Step::kStop) << "the limit is reached";
  // Rows were refused, so more_rows reports that the result was cut short.
  EXPECT_TRUE(queue.more_rows());
}

TEST(EncodedChunkQueue, StopWakesParkedSinksToStopAndEndsTheReader) {
  Queue queue(Queue::Limits{1, -1});
  // The single piece fills the room of one, so the next Admit parks.
  Put(queue, 0, 1);
  int woken = 0;
  ASSERT_EQ(queue.Admit(0, 1, [&woken] { ++woken; }).step, Queue::Step::kPark);
  // Stop calls the callback of the parked sink.
  queue.Stop();
  EXPECT_EQ(woken, 1);
  // After Stop an Admit answers kStop at once; the callback would fail the test if it were kept
  // and later called.
  EXPECT_EQ(queue.Admit(0, 1, [] { FAIL() << "parked after the stop"; }).step, Queue::Step::kStop);
  TestPiece piece;
  std::string error;
  EXPECT_EQ(queue.Pop(piece, error), Queue::Read::kEnd) << "nothing is read after the stop";

  Queue empty(Queue::Limits{1, -1});
  // A reader already waiting in Pop on an empty queue must get kEnd when Stop comes, or join would
  // never return.
  std::thread reader([&empty] {
    TestPiece waited;
    std::string no_error;
    EXPECT_EQ(empty.Pop(waited, no_error), Queue::Read::kEnd);
  });
  empty.Stop();
  reader.join();
}

TEST(EncodedChunkQueue, TheQueryThreadWaitsForAWakeOnlyWhileASinkIsParkedHere) {
  Queue queue(Queue::Limits{1, -1});
  EXPECT_FALSE(queue.AwaitWake(queue.wakes(), std::chrono::minutes(1)))
      << "no sink parked: the thread waits for DuckDB's own blocked tasks";
  Put(queue, 0, 1);
  // The wake count is read before the sink parks, so a wake that happens before AwaitWake is still
  // seen as a change.
  const uint64_t seen = queue.wakes();
  ASSERT_EQ(queue.Admit(0, 1, [] {}).step, Queue::Step::kPark);
  // The reader pops on another thread while the main thread waits in AwaitWake.
  std::thread reader([&queue] {
    TestPiece piece;
    std::string error;
    EXPECT_EQ(queue.Pop(piece, error), Queue::Read::kPiece);  // frees room: wakes the sink
  });
  EXPECT_TRUE(queue.AwaitWake(seen, std::chrono::minutes(1)));
  reader.join();
  // The counter has moved past the snapshot taken before the park.
  EXPECT_NE(queue.wakes(), seen);
  EXPECT_TRUE(queue.AwaitWake(seen, std::chrono::minutes(1))) << "woken before it asked: at once";
}

TEST(EncodedChunkQueue, AFailureComesAfterTheReadablePiecesAndOnEveryLaterRead) {
  Queue queue(Queue::Limits{});
  queue.CompleteBatchesBelow(1);
  Put(queue, 1, 1);
  Put(queue, 2, 2);  // waits for batch 1, which never completes
  // A failing Finish: batch 2's piece still waits for batch 1 and is never handed out.
  queue.Finish("Invalid Input Error: boom");
  TestPiece piece;
  std::string error;
  ASSERT_EQ(queue.Pop(piece, error), Queue::Read::kPiece);
  EXPECT_EQ(piece.first_row, 1);
  // After the one readable piece comes the error, carrying Finish's message.
  EXPECT_EQ(queue.Pop(piece, error), Queue::Read::kError);
  EXPECT_EQ(error, "Invalid Input Error: boom");
  // Cleared, so the next read must write the message again.
  error.clear();
  EXPECT_EQ(queue.Pop(piece, error), Queue::Read::kError);
  EXPECT_EQ(error, "Invalid Input Error: boom");
}

}  // namespace
}  // namespace kavo_nox
