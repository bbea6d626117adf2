// ZIP archives made byte by byte for the tests, so that each field can be set or spoiled at
// will (a wrong CRC-32, an encryption flag, an unknown method); zlib deflates the data.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

struct ZipEntry {
  std::string name;
  std::string data;
  uint16_t method = 8;                 // 0 stored, 8 deflated, anything else as given
  uint16_t flags = 0;                  // bit 0 encrypted, bit 11 UTF-8 name
  std::optional<uint32_t> crc;         // the data's own CRC-32 unless given
  uint16_t made_by = 0x0314;           // Unix host, version 2.0
  uint32_t external = 0100644u << 16;  // a regular file, rw-r--r--
};

inline void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

inline std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out, directory;
  for (const ZipEntry& e : entries) {
    uint32_t crc = e.crc.value_or(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    std::string stored = e.method == 8 ? raw_deflate(e.data) : e.data;
    auto offset = static_cast<uint32_t>(out.size());
    auto header = [&](std::string& to, bool central) {
      put32(to, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(to, e.made_by);
      put16(to, 20);  // version needed
      put16(to, e.flags);
      put16(to, e.method);
      put16(to, 0);     // time
      put16(to, 0x21);  // date: 1980-01-01
      put32(to, crc);
      put32(to, static_cast<uint32_t>(stored.size()));
      put32(to, static_cast<uint32_t>(e.data.size()));
      put16(to, static_cast<uint32_t>(e.name.size()));
      put16(to, 0);  // extra field
      if (central) {
        put16(to, 0);  // comment
        put16(to, 0);  // disk
        put16(to, 0);  // internal attributes
        put32(to, e.external);
        put32(to, offset);
      }
      to += e.name;
    };
    header(out, false);
    out += stored;
    header(directory, true);
  }
  auto directory_offset = static_cast<uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace qm::test
