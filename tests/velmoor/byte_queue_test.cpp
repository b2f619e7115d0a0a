// The send queue's storage: bytes written in blocks of a pool, or handed over with their owner, come out as written
// from any offset, with their checksum, and the blocks of bytes taken off the front go back to the pool for the next
// writes, the handed-over buffers to their owners.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "velmoor/block_pool.h"
#include "velmoor/byte_queue.h"

using velmoor::BlockPool;
using velmoor::ByteQueue;
using velmoor::PooledBytes;
using velmoor::SharedBytes;
using velmoor::packets::Bytes;
using velmoor::packets::ChecksumSum;

namespace {

constexpr std::size_t kBlock = BlockPool::kBlockSize;

// The byte at a stream offset, so that bytes from the wrong place, or left in a reused block, show.
std::uint8_t stream_byte(std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 131 + (offset >> 9)); }

Bytes stream_bytes(std::uint64_t offset, std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = stream_byte(offset + i);
  return bytes;
}

// The stream's bytes from `offset` as a buffer of their own, handed over whole.
SharedBytes shared_stream_bytes(std::uint64_t offset, std::size_t length) {
  auto owner = std::make_shared<const Bytes>(stream_bytes(offset, length));
  const velmoor::packets::ByteView view(*owner);
  return {std::move(owner), view};
}

// Copies `length` bytes from `offset` and checks them and their checksum against the stream.
void expect_copy(const ByteQueue& queue, std::uint64_t stream_offset, std::size_t offset, std::size_t length) {
  Bytes out(length, 0xEE);
  ChecksumSum sum;
  queue.copy(offset, out, sum);
  const auto expected = stream_bytes(stream_offset + offset, length);
  ASSERT_EQ(out, expected) << "at " << offset << " length " << length;
  ChecksumSum direct;
  direct.add(expected);
  EXPECT_EQ(sum.finish(), direct.finish()) << "at " << offset << " length " << length;
}

struct SplitCase {
  std::string name;
  std::size_t size;
  std::size_t blocks;  // whole blocks taken from the pool
};

TEST(PooledBytes, WholeBlocksComeFromThePoolAndTheRestIsKeptApart) {
  const std::vector<SplitCase> cases{
      {"empty", 0, 0},
      {"one byte", 1, 0},
      {"a block less one", kBlock - 1, 0},
      {"one block", kBlock, 1},
      {"a block and one", kBlock + 1, 1},
      {"a write chunk", 4 * kBlock, 4},
      {"odd", 3 * kBlock + 5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockPool pool;
    const auto pooled = PooledBytes::copy_of(pool, stream_bytes(0, c.size));
    EXPECT_EQ(pooled.blocks.size(), c.blocks);
    EXPECT_EQ(pooled.rest, stream_bytes(c.blocks * kBlock, c.size - c.blocks * kBlock));
    EXPECT_EQ(pooled.size(), c.size);
    EXPECT_EQ(pool.blocks_made(), c.blocks);
    for (std::size_t i = 0; i < pooled.blocks.size(); ++i)
      EXPECT_EQ(Bytes(pooled.blocks[i].get(), pooled.blocks[i].get() + kBlock), stream_bytes(i * kBlock, kBlock));
  }
}

TEST(BlockPool, KeepsAtMostItsLimitOfSparesAndHandsThemOutAgain) {
  const BlockPool pool(2);
  {
    std::vector<BlockPool::Block> taken;
    for (int i = 0; i < 5; ++i) taken.push_back(pool.take());
    EXPECT_EQ(pool.blocks_made(), 5u);
  }
  EXPECT_EQ(pool.spare_count(), 2u);
  const auto again = pool.take();
  EXPECT_EQ(pool.spare_count(), 1u);
  EXPECT_EQ(pool.blocks_made(), 5u);
}

// A write's blocks may still be on their way to a stack that has gone: they are freed where they end.
TEST(BlockPool, BlocksOutliveThePoolTheyCameFrom) {
  BlockPool::Block kept;
  {
    const BlockPool pool;
    kept = pool.take();
    auto spare = pool.take();
  }
  kept.get()[kBlock - 1] = 1;
  kept.reset();
}

// Writes of every kind and sizes around a block, pops of any size, and copies from any offset, checked against
// the stream: over 20 MiB pass through, so the pool's blocks are reused many times over.
TEST(ByteQueue, BytesComeOutAsWrittenAsBlocksAreReused) {
  const BlockPool pool;
  ByteQueue queue(pool);
  std::mt19937 random(7);
  const std::vector<std::size_t> sizes{1, 7, 1000, kBlock - 1, kBlock, kBlock + 1, 4 * kBlock, 3 * kBlock + 333};
  std::uint64_t written = 0;
  std::uint64_t popped = 0;
  for (int round = 0; round < 400; ++round) {
    const std::size_t size = sizes[random() % sizes.size()];
    const auto bytes = stream_bytes(written, size);
    switch (random() % 3) {
      case 0: queue.append(PooledBytes::copy_of(pool, bytes)); break;
      case 1: queue.append(bytes); break;
      default: queue.append(shared_stream_bytes(written, size)); break;
    }
    written += size;
    ASSERT_EQ(queue.size(), written - popped);
    for (int i = 0; i < 4; ++i) {
      const std::size_t offset = random() % queue.size();
      const std::size_t length = std::min<std::size_t>(1 + random() % 20000, queue.size() - offset);
      expect_copy(queue, popped, offset, length);
    }
    // What the peer acknowledges: usually less than was written, now and then everything.
    const std::size_t pop = round % 17 == 0 ? queue.size() : random() % (queue.size() / 2 + 1);
    queue.pop_front(pop);
    popped += pop;
    ASSERT_EQ(queue.size(), written - popped);
    if (!queue.empty()) expect_copy(queue, popped, 0, std::min<std::size_t>(queue.size(), 3 * kBlock));
  }
  EXPECT_GT(written, 20u << 20);
  // Far fewer blocks than went through: the queue never held more than a few dozen.
  EXPECT_LT(pool.blocks_made(), 200u);
}

TEST(ByteQueue, ABlockGoesBackOnlyOnceAllItsBytesAreTaken) {
  const BlockPool pool;
  ByteQueue queue(pool);
  queue.append(PooledBytes::copy_of(pool, stream_bytes(0, 3 * kBlock + 100)));
  EXPECT_EQ(pool.blocks_made(), 4u);
  // Half the second block taken: only the first goes back, and what is left of the second still reads right.
  queue.pop_front(kBlock + kBlock / 2);
  EXPECT_EQ(pool.spare_count(), 1u);
  expect_copy(queue, kBlock + kBlock / 2, 0, kBlock);
  queue.pop_front(kBlock / 2 - 1);
  EXPECT_EQ(pool.spare_count(), 1u);
  queue.pop_front(1);
  EXPECT_EQ(pool.spare_count(), 2u);
  // Emptied: the partly filled last block goes back too.
  queue.pop_front(queue.size());
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(pool.spare_count(), 4u);
  // The next bytes take a spare; none is left over from before in what they read.
  queue.append(stream_bytes(1000, 10));
  EXPECT_EQ(pool.spare_count(), 3u);
  EXPECT_EQ(pool.blocks_made(), 4u);
  expect_copy(queue, 1000, 0, 10);
}

// Small writes fill the room of the last block; a write's whole blocks follow a partly filled one without a copy.
TEST(ByteQueue, SmallWritesShareABlockAndWholeBlocksJoinAsTheyAre) {
  const BlockPool pool;
  ByteQueue queue(pool);
  for (int i = 0; i < 64; ++i) queue.append(stream_bytes(i * 1000, 1000));
  EXPECT_EQ(pool.blocks_made(), 1u);
  queue.append(PooledBytes::copy_of(pool, stream_bytes(64000, 2 * kBlock)));
  EXPECT_EQ(pool.blocks_made(), 3u);
  queue.append(stream_bytes(64000 + 2 * kBlock, 5));
  EXPECT_EQ(pool.blocks_made(), 4u);
  // Across the partly filled block and the two that follow it.
  expect_copy(queue, 0, 60000, 2 * kBlock + 4005);
}

struct HandOverCase {
  std::string name;
  std::size_t size;
  bool kept;  // the owner's buffer is queued as it is, not copied into blocks
};

// A block's worth or more is queued where it is, the owner's share let go once the last of its bytes is taken;
// less is copied in as a small write is, and the owner is let go at once.
TEST(ByteQueue, HandedOverBytesAreKeptAsTheyAreUntilTheLastOfThemIsTaken) {
  const std::vector<HandOverCase> cases{
      {"a block less one", kBlock - 1, false},
      {"one block", kBlock, true},
      {"a write chunk and some", 4 * kBlock + 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockPool pool;
    ByteQueue queue(pool);
    auto shared = shared_stream_bytes(0, c.size);
    const std::weak_ptr<const void> owner = shared.owner;
    queue.append(std::move(shared));
    EXPECT_EQ(owner.expired(), !c.kept);
    EXPECT_EQ(pool.blocks_made(), c.kept ? 0u : 1u);
    ASSERT_EQ(queue.size(), c.size);
    expect_copy(queue, 0, 0, c.size);
    queue.pop_front(c.size - 1);
    EXPECT_EQ(owner.expired(), !c.kept);
    expect_copy(queue, c.size - 1, 0, 1);
    queue.pop_front(1);
    EXPECT_TRUE(owner.expired());
  }
}

// Small writes after a handed-over buffer go into a block of their own, never into the buffer, and a partly filled
// block before a handed-over buffer stays so.
TEST(ByteQueue, SmallWritesAroundAHandedOverBufferTakeBlocksOfTheirOwn) {
  const BlockPool pool;
  ByteQueue queue(pool);
  queue.append(stream_bytes(0, 100));
  auto shared = shared_stream_bytes(100, 2 * kBlock);
  const auto owner = std::static_pointer_cast<const Bytes>(shared.owner);
  queue.append(std::move(shared));
  queue.append(stream_bytes(100 + 2 * kBlock, 10));
  EXPECT_EQ(pool.blocks_made(), 2u);
  EXPECT_EQ(*owner, stream_bytes(100, 2 * kBlock));
  expect_copy(queue, 0, 0, queue.size());
  expect_copy(queue, 0, 50, 2 * kBlock + 55);
}

TEST(ByteQueue, DroppedWithItsBlocksHandsThemBack) {
  const BlockPool pool;
  {
    ByteQueue queue(pool);
    queue.append(PooledBytes::copy_of(pool, stream_bytes(0, 5 * kBlock + 1)));
    queue.pop_front(10);
  }
  EXPECT_EQ(pool.spare_count(), 6u);
}

TEST(ByteQueue, DroppedWithAHandedOverBufferLetsItsOwnerGo) {
  std::weak_ptr<const void> owner;
  {
    ByteQueue queue{BlockPool{}};
    auto shared = shared_stream_bytes(0, 3 * kBlock);
    owner = shared.owner;
    queue.append(std::move(shared));
    queue.pop_front(10);
    EXPECT_FALSE(owner.expired());
  }
  EXPECT_TRUE(owner.expired());
}

}  // namespace
