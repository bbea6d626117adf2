// The tests' archives through the tests' own ZIP writer (zip_writer.h): the ZIP
// kinds, which are what the Windows build reads.
#include "tests/support/archive_support.h"
#include "tests/support/zip_writer.h"

namespace qm::test {

bool makes_archives_of(ArchiveKind kind) { return kind != ArchiveKind::tar_gz; }

std::string make_archive(const std::vector<ArchiveEntry>& entries, ArchiveKind kind) {
  if (!makes_archives_of(kind)) return "";
  std::vector<ZipEntry> zip;
  for (const ArchiveEntry& e : entries) {
    ZipEntry z;
    z.name = e.name;
    z.data = e.type == kSymbolicLink ? e.link : e.data;  // a link's data is its target
    z.method = kind == ArchiveKind::zip_store || e.type != kRegularFile ? 0 : 8;
    // Only the flag counts for a reader that refuses encrypted entries before their data.
    z.flags = kind == ArchiveKind::zip_encrypted ? 1 : 0;
    z.external = (e.type | 0755u) << 16;  // from a Unix host, with the entry's kind
    zip.push_back(std::move(z));
  }
  return make_zip(zip);
}

std::string tar_gz_of_zeros(const std::string&, uint64_t) { return ""; }

}  // namespace qm::test
