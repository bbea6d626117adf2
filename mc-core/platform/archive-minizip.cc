// ZIP archives through minizip (zlib's contrib/minizip), read from memory through callbacks.
#include <windows.h>

#include <unzip.h>

#include <cstring>
#include <vector>

#include "mc-core/platform/archive.h"
#include "mc-core/platform/text-win32.h"

namespace qm::platform {
namespace {

// The most data that one sink call receives.
constexpr size_t kBlockSize = 64 * 1024;

// The bytes are borrowed, not copied, so they must outlive the reader. `position` never passes the
// end of the body, as memory_seek refuses to go there.
struct Memory {
  std::string_view body;
  uint64_t position = 0;
};

// The Memory given as `opaque` serves as the stream itself, so the callbacks below get it back as
// `stream`.
voidpf memory_open(voidpf opaque, const void*, int) { return opaque; }

uLong memory_read(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* m = static_cast<Memory*>(stream);
  if (m->position >= m->body.size()) return 0;
  // The minimum is taken in 64 bits before narrowing, so the result fits: it is never more than
  // `size`.
  uLong n = static_cast<uLong>(std::min<uint64_t>(size, m->body.size() - m->position));
  std::memcpy(buffer, m->body.data() + m->position, n);
  m->position += n;
  return n;
}

uLong memory_write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T memory_tell(voidpf, voidpf stream) { return static_cast<Memory*>(stream)->position; }

long memory_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* m = static_cast<Memory*>(stream);
  uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                  : origin == ZLIB_FILEFUNC_SEEK_CUR ? m->position
                                                     : m->body.size();
  // Compared by subtraction, since base + offset could wrap. In a body of 100 bytes at position
  // 90, an offset of 10 is accepted and 11 refused. Offsets are unsigned, so from the end only 0
  // works.
  if (offset > m->body.size() - std::min<uint64_t>(base, m->body.size())) return -1;
  m->position = base + offset;
  return 0;
}

// Nothing to release: the Memory belongs to State.
int memory_close(voidpf, voidpf) { return 0; }
int memory_error(voidpf, voidpf) { return 0; }

// A name without ZIP's UTF-8 flag is in the IBM PC code page, as the format says.
std::string name_in_utf8(const std::string& raw, uLong flags) {
  constexpr uLong kUtf8Flag = 1u << 11;
  // An empty name must leave here, because MultiByteToWideChar fails on a length of 0.
  if ((flags & kUtf8Flag) || raw.empty()) return to_utf8(to_utf16(raw));
  // The first call only measures, the second converts. With an explicit length no terminator is
  // counted.
  int n = MultiByteToWideChar(437, 0, raw.data(), static_cast<int>(raw.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(437, 0, raw.data(), static_cast<int>(raw.size()), wide.data(), n);
  return to_utf8(wide);
}

bool from_dos_host(const unz_file_info64& info) {
  // The upper byte of "version made by" is the host system: 0x0314 means host 3, Unix.
  uLong host = info.version >> 8;
  return host == 0 || host == 11 || host == 14;  // MS-DOS, NTFS, VFAT
}

// Neither a folder (a name ending in "/" or the DOS folder attribute) nor, from a Unix host,
// anything but a regular file.
bool is_regular(const std::string& raw, const unz_file_info64& info) {
  if (!raw.empty() && (raw.back() == '/' || raw.back() == '\\')) return false;
  if (info.external_fa & FILE_ATTRIBUTE_DIRECTORY) return false;
  constexpr uLong kUnixHost = 3;
  if ((info.version >> 8) == kUnixHost) {
    // Unix hosts keep the file mode in the upper 16 bits, and the mask leaves its type. A type of
    // 0 is accepted as not recorded; a symbolic link (0120000) is refused.
    uLong type = (info.external_fa >> 16) & 0170000;
    return type == 0 || type == 0100000;
  }
  return true;
}

// Nothing but an end-of-central-directory record that counts no entries. minizip looks for that
// record everywhere but at the very start, so it would not open such an archive.
bool is_empty_zip(std::string_view body) {
  // The record has 22 fixed bytes, with the entry count at 10 and the comment length at 20, low
  // byte first. A comment of 5 bytes thus requires a body of exactly 27.
  if (body.size() < 22 || body.substr(0, 4) != std::string_view("PK\x05\x06", 4)) return false;
  size_t comment = static_cast<unsigned char>(body[20]) | static_cast<unsigned char>(body[21]) << 8;
  return body.size() == 22 + comment && body[10] == 0 && body[11] == 0;
}

}  // namespace

// Held through a unique_ptr, so moving an ArchiveReader leaves `memory` where it is; minizip keeps
// its address as `opaque`.
struct ArchiveReader::State {
  Memory memory;
  zlib_filefunc64_def functions{};
  unzFile zip = nullptr;
  bool empty = false;
  bool started = false;
  bool entry_open = false;
  // True between a successful next() and the read_data() that uses up the entry, whereas
  // entry_open follows minizip's own handle.
  bool has_entry = false;
  uint64_t expected_size = 0;
  std::vector<char> first;  // the entry's first block, read when it was opened
  ~State() {
    if (zip) {
      // The open entry has to be closed before its archive.
      if (entry_open) unzCloseCurrentFile(zip);
      unzClose(zip);
    }
  }
  void close_entry() {
    if (entry_open) unzCloseCurrentFile(zip);
    entry_open = false;
    has_entry = false;
  }
};

ArchiveReader::ArchiveReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

Result<ArchiveReader> ArchiveReader::open_stream(ArchivePieces) { return Error{"Unrecognized archive format"}; }

Result<ArchiveReader> ArchiveReader::open(std::string_view body) {
  auto state = std::make_unique<State>();
  state->memory.body = body;
  zlib_filefunc64_def& f = state->functions;
  f.zopen64_file = memory_open;
  f.zread_file = memory_read;
  f.zwrite_file = memory_write;
  f.ztell64_file = memory_tell;
  f.zseek64_file = memory_seek;
  f.zclose_file = memory_close;
  f.zerror_file = memory_error;
  f.opaque = &state->memory;
  // The name is only a label, which memory_open ignores.
  state->zip = unzOpen2_64("memory", &f);
  if (state->zip == nullptr) {
    if (!is_empty_zip(body)) return Error{"Unrecognized archive format"};
    state->empty = true;
  }
  return ArchiveReader(std::move(state));
}

Result<std::optional<ArchiveEntry>> ArchiveReader::next() {
  State& s = *state_;
  if (s.empty) return std::optional<ArchiveEntry>();
  // Also closes an entry that was never read or whose reading failed, so callers may skip entries.
  s.close_entry();
  int rc = s.started ? unzGoToNextFile(s.zip) : unzGoToFirstFile(s.zip);
  s.started = true;
  if (rc == UNZ_END_OF_LIST_OF_FILE) return std::optional<ArchiveEntry>();
  if (rc != UNZ_OK) return Error{"Damaged Zip archive"};
  unz_file_info64 info{};
  char name[65536];
  if (unzGetCurrentFileInfo64(s.zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
    return Error{"Damaged Zip archive"};
  // Built by length rather than up to a zero byte. The bound keeps the copy inside the buffer
  // whatever length is recorded.
  std::string raw(name, std::min<size_t>(info.size_filename, sizeof name - 1));
  // Bit 0 of the flags marks an encrypted entry.
  if (info.flag & 1) return Error{"Passphrase required for this entry"};
  if (info.compression_method != 0 && info.compression_method != Z_DEFLATED)
    return Error{"Unsupported ZIP compression method (" + std::to_string(info.compression_method) + ")"};
  if (unzOpenCurrentFile(s.zip) != UNZ_OK) return Error{"Damaged Zip archive"};
  s.entry_open = true;
  s.first.resize(kBlockSize);
  // Reading the first block already here lets damage at the start of the data fail next(), before
  // the caller acts on the entry. An empty entry reads 0 bytes.
  int n = unzReadCurrentFile(s.zip, s.first.data(), static_cast<unsigned>(s.first.size()));
  if (n < 0) return Error{"ZIP decompression failed (" + std::to_string(n) + ")"};
  s.first.resize(static_cast<size_t>(n));
  s.has_entry = true;
  s.expected_size = info.uncompressed_size;
  ArchiveEntry out;
  out.name = name_in_utf8(raw, info.flag);
  // Replacing single bytes is sound after the conversion, since in UTF-8 a backslash byte is never
  // part of a longer character.
  if (from_dos_host(info))  // its backslashes are folder separators, as libarchive reads them
    for (char& c : out.name)
      if (c == '\\') c = '/';
  out.regular_file = is_regular(raw, info);
  out.size = info.uncompressed_size;
  return std::optional<ArchiveEntry>(std::move(out));
}

Result<uint64_t> ArchiveReader::read_data(const ArchiveBlockSink& sink) {
  State& s = *state_;
  if (!s.has_entry) return Error{"没有打开的条目"};
  s.has_entry = false;
  uint64_t written = 0;
  std::vector<char> buffer = std::move(s.first);
  int n = static_cast<int>(buffer.size());
  buffer.resize(kBlockSize);
  while (n > 0) {
    if (Status st = sink({written, std::string_view(buffer.data(), static_cast<size_t>(n))}); !st) return st.error();
    written += static_cast<uint64_t>(n);
    n = unzReadCurrentFile(s.zip, buffer.data(), static_cast<unsigned>(buffer.size()));
  }
  if (n < 0) return Error{"ZIP decompression failed (" + std::to_string(n) + ")"};
  // minizip stops at the recorded size; data that ends before it is damaged.
  if (written != s.expected_size) return Error{"Truncated ZIP file data"};
  s.entry_open = false;
  if (unzCloseCurrentFile(s.zip) == UNZ_CRCERROR) return Error{"Invalid checksum"};
  return written;
}

}  // namespace qm::platform
