// Reading an archive held in memory or arriving, per library: libarchive on Linux (ZIP, and frp's
// gzip-compressed tar), minizip over zlib on Windows (ZIP).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mc-core/base/result.h"

namespace qm::platform {

struct ArchiveEntry {
  std::string name;              // as stored, in UTF-8 (names without ZIP's UTF-8 flag are CP437)
  bool regular_file = false;     // not a folder, a link (hard links too: they carry no data) or else
  std::optional<uint64_t> size;  // when the archive records it
};

// A stretch of an entry's data and where it lies in the entry. Stretches come in order; what lies
// between two of them, or after the last one up to the entry's length, is a hole of a sparse
// entry, which reads as zeros. The reader never makes a hole's zeros itself: a hole may be far
// larger than anything that should be held in memory.
struct ArchiveBlock {
  uint64_t offset = 0;
  std::string_view data;
};

using ArchiveBlockSink = std::function<Status(const ArchiveBlock& block)>;

// Walks the entries of an archive in `body`, which must outlive the reader. Failure texts are
// the library's own, except these, which every backend words alike:
//   "Unrecognized archive format"          the body is no archive the backend reads
//   "Passphrase required for this entry"   an encrypted entry
//   "Invalid checksum"                     an entry's data does not match its CRC-32
// The bytes of an archive that is still arriving: each call gives the next piece, waiting until
// there is one; an empty piece is the end. A piece stays valid until the next call.
using ArchivePieces = std::function<std::string_view()>;

class ArchiveReader {
 public:
  static Result<ArchiveReader> open(std::string_view body);
  // A gzip-compressed tar read as its bytes arrive (a ZIP's directory stands at its end, so a
  // ZIP is read only whole). `pieces` is asked from the calling thread only. A backend that reads
  // no archive this way fails with "Unrecognized archive format", having asked for nothing.
  static Result<ArchiveReader> open_stream(ArchivePieces pieces);
  ArchiveReader(ArchiveReader&&) noexcept;
  ArchiveReader& operator=(ArchiveReader&&) noexcept;
  ~ArchiveReader();

  // The next entry, nothing after the last. Opening an entry reads its first block, so an
  // encrypted entry or an unknown compression method fails here, before its name counts.
  Result<std::optional<ArchiveEntry>> next();

  // The data of the entry `next` gave, stretch by stretch to its end, and then the entry's
  // length (beyond the last stretch when a sparse entry ends in a hole). Its CRC-32 is checked
  // at the end. A failure of `sink` ends the reading and is handed back.
  Result<uint64_t> read_data(const ArchiveBlockSink& sink);

 private:
  struct State;
  explicit ArchiveReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qm::platform
