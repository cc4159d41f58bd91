// make_icons FOLDER: writes the packaging icons, drawn by the same code as the
// window's icon (window_icon.hpp) at each size, as PNG files:
// 32x32.png, 128x128.png and 128x128@2x.png (256 × 256 pixels).
#include "desktop/shell/window_icon.hpp"

#include <png.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

struct Icon {
  const char* name;
  int size;
};
constexpr Icon kIcons[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};

// Writes the icon next to its place and renames it there: a reader never
// sees half a file.
bool write_icon(const fs::path& folder, const Icon& icon) {
  const auto pixels = qm::desktop::shell::draw_window_icon(icon.size);
  const fs::path path = folder / icon.name;
  const fs::path partial = folder / (std::string(icon.name) + ".partial");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(icon.size);
  image.height = static_cast<png_uint_32>(icon.size);
  image.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&image, partial.c_str(), 0, pixels.data(), 0, nullptr)) {
    std::fprintf(stderr, "make_icons: cannot write %s: %s\n", partial.c_str(), image.message);
    return false;
  }
  std::error_code error;
  fs::rename(partial, path, error);
  if (error) {
    std::fprintf(stderr, "make_icons: cannot write %s: %s\n", path.c_str(), error.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons FOLDER\n");
    return 2;
  }
  const fs::path folder = argv[1];
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "make_icons: cannot create %s: %s\n", folder.c_str(), error.message().c_str());
    return 1;
  }
  for (const auto& icon : kIcons) {
    if (!write_icon(folder, icon)) return 1;
  }
  return 0;
}
