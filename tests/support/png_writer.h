// A picture of 8-bit RGB pixels as a PNG file (zlib does the compression and the checksums):
// for the tests that take pictures of what the system draws.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qm::test {

// `rgb` holds `height` rows of `width` pixels, three bytes each, top row first.
inline bool write_png(const std::filesystem::path& file, uint32_t width, uint32_t height,
                      const std::vector<uint8_t>& rgb) {
  if (rgb.size() != size_t{width} * height * 3) return false;
  auto big_endian = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  };
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    big_endian(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    big_endian(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string header;
  big_endian(header, width);
  big_endian(header, height);
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  std::string rows;
  for (uint32_t y = 0; y < height; ++y) {
    rows += '\0';  // no filter for the row
    rows.append(reinterpret_cast<const char*>(rgb.data()) + size_t{y} * width * 3, size_t{width} * 3);
  }
  uLongf packed_size = compressBound(rows.size());
  std::string packed(packed_size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
               rows.size()) != Z_OK)
    return false;
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  std::ofstream out(file, std::ios::binary);
  out << png;
  return static_cast<bool>(out);
}

}  // namespace qm::test
