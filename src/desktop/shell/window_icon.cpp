#include "desktop/shell/window_icon.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qm::desktop::shell {

std::vector<std::uint8_t> draw_window_icon(int size) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
  // The drawing is laid out on a grid of kIconSize units; `scale` output
  // pixels make one unit, and edges are smoothed over one output pixel.
  const double scale = static_cast<double>(size) / kIconSize;
  constexpr double kSize = kIconSize;
  auto coverage = [scale](double distance) { return std::clamp(0.5 - distance * scale, 0.0, 1.0); };
  // A rounded square in a blue-to-teal gradient carrying a white ring with a
  // tail (a "Q", for QuillMesh), edges smoothed by coverage.
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double px = (x + 0.5) / scale;
      const double py = (y + 0.5) / scale;
      // Rounded square of radius 7 with 1 unit of margin.
      const double qx = std::max(std::abs(px - kSize / 2) - (kSize / 2 - 1 - 7), 0.0);
      const double qy = std::max(std::abs(py - kSize / 2) - (kSize / 2 - 1 - 7), 0.0);
      const double square = coverage(std::hypot(qx, qy) - 7);
      const double t = (px + py) / (2 * kSize);
      double r = 30 + 10 * t, g = 90 + 100 * t, b = 220 - 60 * t;
      // The ring (radius 8.5, 3 wide) and the tail towards the lower right.
      const double ring = coverage(std::abs(std::hypot(px - 15, py - 15) - 8.5) - 1.5);
      const double along = std::clamp(((px - 19) + (py - 19)) / 2, 0.0, 6.0);
      const double tail = coverage(std::hypot(px - (19 + along), py - (19 + along)) - 1.6);
      const double white = std::max(ring, tail);
      r += (255 - r) * white;
      g += (255 - g) * white;
      b += (255 - b) * white;
      auto* out = &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
      out[0] = static_cast<std::uint8_t>(std::lround(r));
      out[1] = static_cast<std::uint8_t>(std::lround(g));
      out[2] = static_cast<std::uint8_t>(std::lround(b));
      out[3] = static_cast<std::uint8_t>(std::lround(255 * square));
    }
  }
  return pixels;
}

const IconPixels& window_icon() {
  static const IconPixels pixels = [] {
    IconPixels out{};
    const auto drawn = draw_window_icon(kIconSize);
    std::memcpy(out.data(), drawn.data(), out.size());
    return out;
  }();
  return pixels;
}

}  // namespace qm::desktop::shell
