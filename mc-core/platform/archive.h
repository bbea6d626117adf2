// Reading an archive held in memory, per library: libarchive on Linux (ZIP, and frp's
// gzip-compressed tar), minizip over zlib on Windows (ZIP).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace qm::platform {

struct ArchiveEntry {
  std::string name;               // as stored, in UTF-8 (names without ZIP's UTF-8 flag are CP437)
  bool regular_file = false;      // not a folder, a link or anything else
  std::optional<uint64_t> size;   // when the archive records it
};

using ArchiveBlockSink = std::function<Status(std::string_view block)>;

// Walks the entries of an archive in `body`, which must outlive the reader. Failure texts are
// the library's own, except these, which every backend words alike:
//   "Unrecognized archive format"          the body is no archive the backend reads
//   "Passphrase required for this entry"   an encrypted entry
//   "Invalid checksum"                     an entry's data does not match its CRC-32
class ArchiveReader {
 public:
  static Result<ArchiveReader> open(std::string_view body);
  ArchiveReader(ArchiveReader&&) noexcept;
  ArchiveReader& operator=(ArchiveReader&&) noexcept;
  ~ArchiveReader();

  // The next entry, nothing after the last. Opening an entry reads its first block, so an
  // encrypted entry or an unknown compression method fails here, before its name counts.
  Result<std::optional<ArchiveEntry>> next();

  // The data of the entry `next` gave, block by block to its end; a hole in a sparse entry
  // arrives as zeros. Its CRC-32 is checked at the end. A failure of `sink` ends the reading
  // and is handed back.
  Status read_data(const ArchiveBlockSink& sink);

 private:
  struct State;
  explicit ArchiveReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qm::platform
