#include "platform/pixel_buffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using platform::PixelBuffer;
using platform::PixelBufferPool;
using platform::PixelFormat;

TEST(PixelBuffer, PlaneLayoutCoversOddSizes) {
  struct Case {
    PixelFormat format;
    uint32_t w, h;
    size_t planes, row0, rows0, row1, rows1;
  };
  const Case cases[] = {
      {PixelFormat::BGRA, 3, 2, 1, 12, 2, 0, 0},
      {PixelFormat::NV12, 320, 240, 2, 320, 240, 320, 120},
      {PixelFormat::NV12, 5, 3, 2, 5, 3, 6, 2},  // odd sizes round the chroma plane up
  };
  for (const auto& c : cases) {
    PixelBuffer b = PixelBuffer::allocate(c.format, c.w, c.h);
    ASSERT_TRUE(b);
    EXPECT_EQ(b.plane_count(), c.planes);
    EXPECT_EQ(b.row_bytes(0), c.row0);
    EXPECT_EQ(b.plane_height(0), c.rows0);
    EXPECT_EQ(b.row_bytes(1), c.row1);
    EXPECT_EQ(b.plane_height(1), c.rows1);
    for (size_t p = 0; p < b.plane_count(); ++p) {
      EXPECT_GE(b.stride(p), b.row_bytes(p));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data(p)) % 64, 0u);
      // Every row is writable up to its stride (ASan catches an overrun).
      for (uint32_t y = 0; y < b.plane_height(p); ++y) b.data(p)[y * b.stride(p) + b.stride(p) - 1] = 1;
    }
  }
  EXPECT_FALSE(PixelBuffer{});
}

TEST(PixelBuffer, PoolReusesReleasedBuffersAndOutlivesNothing) {
  std::vector<PixelBuffer> out;
  {
    PixelBufferPool pool(PixelFormat::NV12, 64, 32);
    PixelBuffer a = pool.get();
    a.attachments()["matrix"] = "709";
    uint8_t* pixels = a.data(0);
    PixelBuffer copy = a;
    a = {};
    EXPECT_EQ(pool.free_count(), 0u);  // a copy still holds it
    copy = {};
    EXPECT_EQ(pool.free_count(), 1u);
    PixelBuffer again = pool.get();
    EXPECT_EQ(again.data(0), pixels);
    EXPECT_TRUE(again.attachments().empty());
    EXPECT_EQ(pool.allocated(), 1u);
    out.push_back(again);
    out.push_back(pool.get());
    EXPECT_EQ(pool.allocated(), 2u);
  }
  // The pool is gone; its buffers stay usable and are freed by their last holder.
  platform::fill_black(out[1]);
  EXPECT_EQ(out[1].data(0)[0], 16);
  EXPECT_EQ(out[1].data(1)[0], 128);
}

TEST(PixelBuffer, ReleasesFromOtherThreads) {
  PixelBufferPool pool(PixelFormat::BGRA, 16, 16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&pool] {
      for (int i = 0; i < 200; ++i) {
        PixelBuffer b = pool.get();
        b.data(0)[0] = static_cast<uint8_t>(i);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(pool.allocated(), 4u);
  EXPECT_EQ(pool.free_count(), pool.allocated());
}
