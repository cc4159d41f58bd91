#include "desktop/shell/window_icon.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace qm::desktop::shell {
namespace {

// The packaging icons are the window's drawing at other sizes: the same
// picture at 32 pixels, and at larger sizes drawn anew rather than pixels
// blown up, so their edges stay smooth.
TEST(WindowIcon, EverySizeIsTheSameDrawing) {
  const auto& window = window_icon();
  const auto at_32 = draw_window_icon(kIconSize);
  ASSERT_EQ(at_32.size(), window.size());
  EXPECT_EQ(std::memcmp(at_32.data(), window.data(), window.size()), 0);

  for (const int size : {128, 256}) {
    SCOPED_TRACE(size);
    const auto pixels = draw_window_icon(size);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(size) * size * 4);
    auto alpha = [&](int x, int y) { return pixels[(static_cast<std::size_t>(y) * size + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);                // outside the rounded corner
    EXPECT_EQ(alpha(size / 2, size / 2), 255);  // inside the square
    // An upscaled 32-pixel image would be made of uniform blocks; the edge
    // of the square, drawn at this size, has pixels between.
    const int block = size / kIconSize;
    int mixed_blocks = 0;
    for (int by = 0; by < kIconSize; ++by) {
      for (int bx = 0; bx < kIconSize; ++bx) {
        const auto first = alpha(bx * block, by * block);
        bool uniform = true;
        for (int y = 0; y < block && uniform; ++y) {
          for (int x = 0; x < block && uniform; ++x) uniform = alpha(bx * block + x, by * block + y) == first;
        }
        if (!uniform) ++mixed_blocks;
      }
    }
    EXPECT_GT(mixed_blocks, 20);
    // The window's icon, averaged down from this size, is close to the 32-pixel drawing.
    int far = 0;
    for (int by = 0; by < kIconSize; ++by) {
      for (int bx = 0; bx < kIconSize; ++bx) {
        int sum = 0;
        for (int y = 0; y < block; ++y) {
          for (int x = 0; x < block; ++x) sum += alpha(bx * block + x, by * block + y);
        }
        const int mean = sum / (block * block);
        if (std::abs(mean - window[(static_cast<std::size_t>(by) * kIconSize + bx) * 4 + 3]) > 40) ++far;
      }
    }
    EXPECT_EQ(far, 0);
  }
}

}  // namespace
}  // namespace qm::desktop::shell
