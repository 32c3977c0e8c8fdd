/*
 * Builds a PNG file in memory from a grid of palette indexes, and turns bytes into base64 text.
 * Pixels are held one to a byte until png packs them in pairs, filters and compresses the rows and
 * wraps the results in chunks. That leaves the image unchanged, so it can be written again with
 * another palette.
 */
#include "png.h"

#include <zlib.h>

#include <algorithm>

namespace report {

namespace {

void bigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xff);
  }
}

// A chunk is length, type, data and CRC. The CRC covers type and data but not the length, so the
// place of the type is remembered, as an offset because the appends may move the string's buffer.
void chunk(std::string& out, const char* type, std::string_view data) {
  bigEndian(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t typeAt = out.size();
  out.append(type, 4);
  out.append(data);
  const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + typeAt);
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(data.size() + 4));
  bigEndian(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

PalettedImage::PalettedImage(std::size_t width, std::size_t height)
    : width_(width), height_(height), pixels_(width * height) {}

// The caller keeps x and y inside the image. Only the low 4 bits of the index are stored, so 17
// becomes 1.
void PalettedImage::set(std::size_t x, std::size_t y, std::uint8_t index) {
  pixels_[y * width_ + x] = static_cast<std::uint8_t>(index & 0x0f);
}

std::string PalettedImage::png(const std::vector<Rgb>& palette) const {
  // Rows of packed pixels, each after a filter byte: 2 ("up") stores the
  // difference to the row above, so repeated rows cost almost nothing.
  const std::size_t rowBytes = (width_ + 1) / 2;
  std::string raw;
  raw.reserve(height_ * (rowBytes + 1));
  std::string previous(rowBytes, '\0');
  std::string row(rowBytes, '\0');
  for (std::size_t y = 0; y < height_; ++y) {
    // After the swap below, row holds older pixels, and the packing only ORs bits in.
    std::fill(row.begin(), row.end(), '\0');
    for (std::size_t x = 0; x < width_; ++x) {
      const std::uint8_t value = pixels_[y * width_ + x];
      // The left pixel of a pair takes the high half: pixels 1, 2, 3 become the bytes 0x12 0x30.
      row[x / 2] = static_cast<char>(row[x / 2] | (x % 2 == 0 ? value << 4 : value));
    }
    raw += y == 0 ? '\0' : '\2';
    for (std::size_t i = 0; i < rowBytes; ++i) {
      // The difference wraps within a byte: 0x01 under 0x02 is stored as 0xff, and adding that to
      // 0x02 gives 0x01 again.
      raw += y == 0 ? row[i] : static_cast<char>(row[i] - previous[i]);
    }
    previous.swap(row);
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
  // packedSize went in as the room available and came back as the bytes used.
  packed.resize(packedSize);

  std::string header;
  bigEndian(header, static_cast<std::uint32_t>(width_));
  bigEndian(header, static_cast<std::uint32_t>(height_));
  header += std::string("\x04\x03\x00\x00\x00", 5);  // 4 bits, paletted, no interlace
  std::string colours;
  for (const Rgb& colour : palette) {
    colours += static_cast<char>(colour.red);
    colours += static_cast<char>(colour.green);
    colours += static_cast<char>(colour.blue);
  }
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", header);
  chunk(out, "PLTE", colours);
  chunk(out, "tRNS", std::string_view("\0", 1));  // index 0 is see-through
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const auto byte = [&](std::size_t i) -> std::uint32_t {
      return i < bytes.size() ? static_cast<std::uint8_t>(bytes[i]) : 0U;
    };
    // A last group of one or two bytes is filled up with zero bits, and = stands for each missing
    // byte: "M" becomes "TQ==".
    const std::uint32_t group = byte(at) << 16U | byte(at + 1) << 8U | byte(at + 2);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += at + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    out += at + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

}  // namespace report
