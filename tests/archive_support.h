// ZIP and tar.gz archives made in memory for the tests, with libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace qm::test {

struct ArchiveEntry {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;  // AE_IFLNK, AE_IFDIR, AE_IFCHR, ...
  std::string link;          // the target of a symbolic link (AE_IFLNK)
  std::string hardlink;      // a hard link to this earlier entry: no data of its own
  // A sparse entry of `sparse_size` bytes that stores only its `regions`, (offset, length) pairs.
  // `data` is then its bytes from the start, holes included (the writer drops the holes' bytes);
  // what `data` leaves out reads as zeros.
  int64_t sparse_size = -1;
  std::vector<std::pair<int64_t, int64_t>> regions;
};

enum class ArchiveKind { zip_deflate, zip_store, zip_encrypted, tar_gz };

inline std::string make_archive(const std::vector<ArchiveEntry>& entries, ArchiveKind kind = ArchiveKind::zip_deflate) {
  archive* a = archive_write_new();
  if (kind == ArchiveKind::tar_gz) {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  } else {
    archive_write_set_format_zip(a);
    archive_write_set_options(a, kind == ArchiveKind::zip_store ? "zip:compression=store" : "zip:compression=deflate");
    if (kind == ArchiveKind::zip_encrypted) {
      archive_write_set_options(a, "zip:encryption=zipcrypt");
      archive_write_set_passphrase(a, "secret");
    }
  }
  std::vector<char> buffer(64u * 1024 * 1024);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0755);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    archive_entry_set_size(entry, e.sparse_size >= 0 ? e.sparse_size : static_cast<la_int64_t>(e.data.size()));
    for (auto [offset, length] : e.regions) archive_entry_sparse_add_entry(entry, offset, length);
    archive_write_header(a, entry);
    // A sparse entry's map goes out with its first write, even an empty one.
    if (!e.data.empty() || e.sparse_size >= 0) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// `data` as one gzip member (concatenated members read as one stream).
inline std::string gzip_member(const std::string& data) {
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  std::vector<char> buffer(data.size() + 65536);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_write_header(a, entry);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// A tar.gz whose one entry `name` holds `size` zero bytes (a multiple of 1 MiB), made without
// ever holding or compressing more than 1 MiB: the tar header, then one small gzip member of
// 1 MiB of zeros repeated. 4 GiB make an archive of about 4 MB.
inline std::string tar_gz_of_zeros(const std::string& name, uint64_t size) {
  std::string header;
  archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open(
      a, &header, nullptr,
      [](archive*, void* out, const void* bytes, size_t n) -> la_ssize_t {
        auto* header = static_cast<std::string*>(out);
        if (header->size() >= 512) return -1;  // the header is all we want: refuse the padding
        header->append(static_cast<const char*>(bytes), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0755);
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  archive_write_header(a, entry);
  archive_entry_free(entry);
  // The data follows below: the writer's own padding of the entry fails at its first write,
  // and the close still frees the writer (after archive_write_fail libarchive 3.6 would leak
  // its output filter).
  archive_write_free(a);
  std::string body = gzip_member(header.substr(0, 512));
  std::string mebibyte = gzip_member(std::string(1u << 20, '\0'));
  body.reserve(body.size() + mebibyte.size() * (size >> 20) + 64);
  for (uint64_t i = 0; i < size >> 20; ++i) body += mebibyte;
  return body + gzip_member(std::string(1024, '\0'));  // the end of the archive
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

}  // namespace qm::test
