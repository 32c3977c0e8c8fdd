// A paletted PNG image in memory and its base64 text, for pictures that
// travel inside the page: its size follows the pixels, not what they show.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace report {

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// Up to 16 colours; index 0 is transparent.
class PalettedImage {
 public:
  static constexpr std::size_t kColours = 16;

  PalettedImage(std::size_t width, std::size_t height);
  void set(std::size_t x, std::size_t y, std::uint8_t index);
  // The PNG file: 4 bits a pixel, each row filtered against the one above.
  std::string png(const std::vector<Rgb>& palette) const;

 private:
  std::size_t width_;
  std::size_t height_;
  std::vector<std::uint8_t> pixels_;
};

std::string base64(std::string_view bytes);

}  // namespace report
