// The packet queue: order across producers, the consumer's waiting rule,
// draining and clearing.
#include "support/packet_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/base_thread.h"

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

}  // namespace
}  // namespace capmux
