// The main window's icon: 32 × 32 pixels, 8-bit RGBA, drawn by the program.
#pragma once

#include <array>
#include <cstdint>

namespace qm::desktop::shell {

inline constexpr int kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

const IconPixels& window_icon();

}  // namespace qm::desktop::shell
