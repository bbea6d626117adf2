// ZIP and tar.gz archives made in memory for the tests, with libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace qm::test {

struct ArchiveEntry {
  std::string name;
  std::string data;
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
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_write_header(a, entry);
    archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

}  // namespace qm::test
