// The tests' archives through libarchive's writer: every kind.
#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include "tests/support/archive_support.h"

namespace qm::test {

bool makes_archives_of(ArchiveKind) { return true; }

std::string make_archive(const std::vector<ArchiveEntry>& entries, ArchiveKind kind) {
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

namespace {

// `data` as one gzip member (concatenated members read as one stream).
std::string gzip_member(const std::string& data) {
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

}  // namespace

// A tar.gz whose one entry `name` holds `size` zero bytes (a multiple of 1 MiB), made without
// ever holding or compressing more than 1 MiB: the tar header, then one small gzip member of
// 1 MiB of zeros repeated. 4 GiB make an archive of about 4 MB.
std::string tar_gz_of_zeros(const std::string& name, uint64_t size) {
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

}  // namespace qm::test
