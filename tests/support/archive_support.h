// ZIP and tar.gz archives made in memory for the tests: with libarchive's writer on Linux
// (archive_support-libarchive.cc), with the tests' own ZIP writer elsewhere (archive_support-zip.cc,
// ZIP only).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.h"  // sha256_hex
#include "tests/support/test_support.h"

namespace qm::test {

// The kinds of entry, with the values of the file type bits of a POSIX mode.
inline constexpr unsigned kRegularFile = 0100000;
inline constexpr unsigned kSymbolicLink = 0120000;
inline constexpr unsigned kFolder = 0040000;
inline constexpr unsigned kCharacterDevice = 0020000;

struct ArchiveEntry {
  std::string name;
  std::string data;
  unsigned type = kRegularFile;  // kSymbolicLink, kFolder, kCharacterDevice, ...
  std::string link;              // the target of a symbolic link
  std::string hardlink;          // a hard link to this earlier entry: no data of its own (tar.gz only)
  // A sparse entry of `sparse_size` bytes that stores only its `regions`, (offset, length) pairs
  // (tar.gz only). `data` is then its bytes from the start, holes included (the writer drops the
  // holes' bytes); what `data` leaves out reads as zeros.
  int64_t sparse_size = -1;
  std::vector<std::pair<int64_t, int64_t>> regions;
};

enum class ArchiveKind { zip_deflate, zip_store, zip_encrypted, tar_gz };

// True when this platform's writer makes archives of the kind (and its reader reads them).
bool makes_archives_of(ArchiveKind kind);

std::string make_archive(const std::vector<ArchiveEntry>& entries, ArchiveKind kind = ArchiveKind::zip_deflate);

// A tar.gz whose one entry `name` holds `size` zero bytes (a multiple of 1 MiB), made without
// ever holding or compressing more than 1 MiB. 4 GiB make an archive of about 4 MB.
std::string tar_gz_of_zeros(const std::string& name, uint64_t size);

}  // namespace qm::test
