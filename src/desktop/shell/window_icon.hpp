// The program's icon, drawn by the program: the window's 32 × 32 pixels, and
// the same drawing at any size for the packaging icons (tools/make_icons.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace qm::desktop::shell {

inline constexpr int kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

// The window's icon: 8-bit RGBA, rows top to bottom.
const IconPixels& window_icon();

// The icon drawn at `size` × `size` pixels (8-bit RGBA, rows top to bottom):
// the drawing is scaled, not its pixels, so every size has smooth edges; at
// kIconSize it is window_icon(). REQUIRES: size > 0.
std::vector<std::uint8_t> draw_window_icon(int size);

}  // namespace qm::desktop::shell
