// The packet queue: order across producers, the consumer's waiting rule,
// draining and clearing.
#include "support/packet_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <thread>
#include <vector>

#include "support/base_thread.h"
#include "support/packet_intake.h"

namespace capmux {
namespace {

PacketPtr Tagged(int producer, int sequence) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(producer), 0};
  PacketPtr packet = MakePacketCopy(bytes, 2);
  packet->stream_index = producer;
  packet->pts = sequence;
  return packet;
}

TEST(PacketQueueTest, ABacklogDrainsWithoutWaiting) {
  PacketQueue queue;
  for (int i = 0; i < 5; ++i) queue.Push(Tagged(0, i));
  std::vector<int64_t> popped;
  auto write = [&](AVPacket* packet) { popped.push_back(packet->pts); };
  for (int turn = 0; turn < 4; ++turn) queue.ConsumeTurn(write);
  EXPECT_EQ(queue.waits(), 0u) << "two or more packets pending: no wait";
  queue.ConsumeTurn(write);
  EXPECT_EQ(queue.waits(), 1u) << "the last packet is followed by a wait for more";
  EXPECT_EQ(popped, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  queue.ConsumeTurn(write);  // empty: waits, pops nothing
  EXPECT_EQ(queue.waits(), 2u);
  EXPECT_EQ(popped.size(), 5u);
}

TEST(PacketQueueTest, DrainAndClear) {
  PacketQueue queue;
  for (int i = 0; i < 3; ++i) queue.Push(Tagged(0, i));
  int drained = 0;
  queue.Drain([&](AVPacket*) { ++drained; });
  EXPECT_EQ(drained, 3);
  EXPECT_EQ(queue.size(), 0u);
  for (int i = 0; i < 3; ++i) queue.Push(Tagged(0, i));
  queue.Clear();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.PopFront(), nullptr);
}

TEST(PacketQueueTest, DestroyingAQueueWithPacketsFreesThem) {
  auto queue = std::make_unique<PacketQueue>();
  for (int i = 0; i < 10; ++i) queue->Push(Tagged(0, i));
  queue.reset();  // LeakSanitizer checks that nothing stays behind
}

// One consumer thread and several producers, the way a muxer uses the queue.
class Consumer : public BaseThread {
 public:
  explicit Consumer(PacketQueue* queue) : queue_(queue) {}
  ~Consumer() override { Stop(); }
  std::vector<std::pair<int, int64_t>> seen;  // read after Stop

 protected:
  void Run() override {
    auto write = [this](AVPacket* packet) { seen.emplace_back(packet->stream_index, packet->pts); };
    while (!StopRequested()) queue_->ConsumeTurn(write);
    queue_->Drain(write);
  }

 private:
  PacketQueue* queue_;
};

TEST(PacketQueueTest, ProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 2;
  constexpr int kPerProducer = 20000;
  PacketQueue queue;
  Consumer consumer(&queue);
  ASSERT_TRUE(consumer.Start());
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        queue.Push(Tagged(p, i));
        queue.Signal();
      }
    });
  }
  for (auto& producer : producers) producer.join();
  consumer.Stop();
  ASSERT_EQ(consumer.seen.size(), static_cast<size_t>(kProducers * kPerProducer));
  std::vector<int64_t> next(kProducers, 0);
  for (const auto& [producer, sequence] : consumer.seen) {
    ASSERT_EQ(sequence, next[producer]) << "producer " << producer;
    ++next[producer];
  }
}

// The backlog's memory: a host ahead of real time waits for the writer
// once the pool is in use, a live one never does. A pool of a few blocks
// stands in for the real one.
constexpr size_t kSmallPool = 4 * PayloadArena::kBlockSize;
constexpr int kPayload = 500'000;  // four to a block
constexpr int kPackets = 64;       // four pools' worth
constexpr int64_t kSecond = 10'000'000;

// Hands over kPackets video packets, the i-th stamped stampOf(i); each
// payload's first byte is its number.
template <typename StampOf>
void HandOver(PacketQueue& queue, StampOf stampOf) {
  std::vector<uint8_t> payload(kPayload);
  for (int i = 0; i < kPackets; ++i) {
    payload[0] = static_cast<uint8_t>(i);
    CapturePacket packet;
    packet.kind = kCaptureStreamVideo;
    packet.data = payload.data();
    packet.size = kPayload;
    packet.pts = packet.dts = stampOf(i);
    ASSERT_EQ(QueuePacketCopy(queue, packet, 0), PacketCopy::kQueued) << i;
  }
}

// A burst stays within the budget of a host ahead of real time: the pool
// less its margin when small, kAheadBudget in a pool of the usual size (a
// budget of the whole pool would touch every block of it).
TEST(PacketQueueTest, ABurstAheadOfRealTimeStaysWithinItsBudget) {
  struct Case {
    const char* name;
    size_t poolBytes;
    size_t mostTouchedBlocks;
  };
  const size_t budgetBlocks = PacketQueue::kAheadBudget / PayloadArena::kBlockSize;
  const Case cases[] = {
      {"a pool of four blocks", kSmallPool, kSmallPool / PayloadArena::kBlockSize},
      {"the usual pool", PayloadArena::kPoolBytes, 2 * (budgetBlocks + PacketQueue::kBudgetMarginBlocks)},
  };
  for (const Case& c : cases) {
    PacketQueue queue(c.poolBytes);
    std::vector<int> written;
    class SlowWriter : public BaseThread {
     public:
      SlowWriter(PacketQueue* queue, std::vector<int>* written) : queue_(queue), written_(written) {}
      ~SlowWriter() override { Stop(); }
      // Once a turn was taken, the queue knows a writer takes packets: a
      // burst handed over before that (a loaded machine starts threads
      // late) would not wait, by design, and overflow the pool.
      bool Taking() const { return turns_.load() > 1; }

     protected:
      void Run() override {
        auto write = [this](AVPacket* packet) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));  // a disk slower than the host
          written_->push_back(packet->data[0]);
        };
        while (!StopRequested()) {
          turns_.fetch_add(1);
          queue_->ConsumeTurn(write);
        }
        queue_->Drain(write);
      }

     private:
      PacketQueue* queue_;
      std::vector<int>* written_;
      std::atomic<int> turns_{0};
    } writer(&queue, &written);
    ASSERT_TRUE(writer.Start());
    while (!writer.Taking()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    HandOver(queue, [](int i) { return i * kSecond; });  // a minute of media in an instant
    writer.Stop();
    ASSERT_EQ(written.size(), static_cast<size_t>(kPackets)) << c.name;
    for (int i = 0; i < kPackets; ++i) EXPECT_EQ(written[i], i) << c.name;
    EXPECT_GT(queue.backlogWaits(), 0u) << c.name;
    const PayloadArena::Counts counts = queue.arenaCounts();
    EXPECT_EQ(counts.overflowPeak, 0u) << c.name << ": the backlog never outgrew the pool";
    EXPECT_EQ(counts.refused, 0u) << c.name;
    EXPECT_LE(counts.warmedBlocks + counts.coldBlocks, c.mostTouchedBlocks) << c.name;
  }
}

// With no writer taking packets (a stalled disk, or packets handed over
// before Open starts the writer) no producer waits: nobody would make room.
TEST(PacketQueueTest, NoProducerWaitsForAWriterThatTakesNothing) {
  struct Case {
    const char* name;
    int64_t (*stampOf)(int);
  };
  const Case cases[] = {
      {"live: a second of media", [](int i) { return i * kSecond / 120; }},
      {"ahead of real time: a minute of media", [](int i) { return i * kSecond; }},
  };
  for (const Case& c : cases) {
    PacketQueue queue(kSmallPool);
    HandOver(queue, c.stampOf);
    const PayloadArena::Counts counts = queue.arenaCounts();
    EXPECT_EQ(queue.backlogWaits() + counts.waits, 0u) << c.name;
    EXPECT_GT(counts.overflowPeak, 0u) << c.name;
    EXPECT_EQ(queue.size(), static_cast<size_t>(kPackets)) << c.name;
    queue.Drain([](AVPacket*) {});
    EXPECT_LE(queue.arenaCounts().overflowBlocks, 1u) << "given back once written, but for the one being carved";
  }
}

// A live host is never blocked, whatever its time stamps do, while its disk
// stalls (a writer that takes a packet every 100 ms, far behind 25 frames a
// second of half a megabyte): a clock stepped forward, a pause, streams on
// clocks seconds apart. The backlog goes beyond the pool instead.
TEST(PacketQueueTest, ALiveHostNeverWaitsWhateverItsTimeStampsDo) {
  struct Case {
    const char* name;
    // The time stamp of the i-th packet, handed over at i frames of wall time, and its stream.
    int64_t (*stampOf)(int);
    int (*streamOf)(int);
  };
  constexpr int64_t kFrame = kSecond / 25;
  const Case cases[] = {
      {"a clock stepped 3 s forward", [](int i) { return i * kFrame + (i >= 10 ? 3 * kSecond : 0); },
       [](int) { return 0; }},
      {"a pause of a minute in the stamps", [](int i) { return i * kFrame + (i >= 10 ? 60 * kSecond : 0); },
       [](int) { return 0; }},
      {"two streams on clocks 3 s apart", [](int i) { return i * kFrame + (i % 2 == 1 ? 3 * kSecond : 0); },
       [](int i) { return i % 2; }},
  };
  for (const Case& c : cases) {
    PacketQueue queue(kSmallPool);
    class StalledWriter : public BaseThread {
     public:
      explicit StalledWriter(PacketQueue* queue) : queue_(queue) {}
      ~StalledWriter() override { Stop(); }

     protected:
      void Run() override {
        auto write = [](AVPacket*) { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
        while (!StopRequested()) queue_->ConsumeTurn(write);
      }

     private:
      PacketQueue* queue_;
    } writer(&queue);
    ASSERT_TRUE(writer.Start());
    std::vector<uint8_t> payload(kPayload);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * kFrame / 10));
      CapturePacket packet;
      packet.kind = kCaptureStreamVideo;
      packet.data = payload.data();
      packet.size = kPayload;
      packet.pts = packet.dts = c.stampOf(i);
      ASSERT_EQ(QueuePacketCopy(queue, packet, c.streamOf(i)), PacketCopy::kQueued) << c.name << ": " << i;
    }
    EXPECT_EQ(queue.backlogWaits() + queue.arenaCounts().waits, 0u) << c.name;
    EXPECT_GT(queue.arenaCounts().overflowPeak, 0u) << c.name << ": the backlog outgrew the pool";
    writer.Stop();
    queue.Clear();
  }
}

}  // namespace
}  // namespace capmux
