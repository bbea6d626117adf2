#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include "mc-core/platform/archive.h"

namespace qm::platform {
namespace {

std::string reader_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// libarchive words a CRC-32 mismatch in its own way ("ZIP bad CRC: 0x… should be 0x…"); every
// backend says it alike.
std::string read_failure(archive* a) {
  std::string text = reader_error(a);
  return text.find("CRC") != std::string::npos ? "Invalid checksum" : text;
}

bool is_read_failure(int rc) { return rc != ARCHIVE_OK && rc != ARCHIVE_EOF && rc != ARCHIVE_WARN; }

// Nothing but an end-of-central-directory record that counts no entries.
bool is_empty_zip(std::string_view body) {
  if (body.size() < 22 || body.substr(0, 4) != std::string_view("PK\x05\x06", 4)) return false;
  size_t comment = static_cast<unsigned char>(body[20]) | static_cast<unsigned char>(body[21]) << 8;
  return body.size() == 22 + comment && body[10] == 0 && body[11] == 0;
}

// libarchive converts names through the calling thread's locale, and in the C locale it cannot
// convert any name that is not ASCII: such an entry would lose its name. While libarchive works
// for us, the thread's locale is UTF-8, whatever the program's is.
class Utf8Locale {
 public:
  Utf8Locale() {
    static const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) previous_ = uselocale(utf8);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;
  ~Utf8Locale() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace

struct ArchiveReader::State {
  archive* reader = nullptr;
  bool empty = false;
  // The entry's first block, read when it was opened.
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int rc = ARCHIVE_EOF;
  bool has_entry = false;
  ArchivePieces pieces;  // an archive that is still arriving
  ~State() {
    if (reader) archive_read_free(reader);
  }
};

ArchiveReader::ArchiveReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

Result<ArchiveReader> ArchiveReader::open(std::string_view body) {
  Utf8Locale utf8;
  auto state = std::make_unique<State>();
  state->reader = archive_read_new();
  archive* a = state->reader;
  archive_read_support_format_zip_seekable(a);
  archive_read_support_format_tar(a);
  archive_read_support_filter_gzip(a);
  (void)archive_read_set_options(a, "zip:hdrcharset=CP437");  // names without the UTF-8 flag
  if (archive_read_open_memory(a, body.data(), body.size()) != ARCHIVE_OK) {
    // libarchive does not recognise a ZIP with no entries (only its end record); it is a
    // valid archive that simply holds nothing.
    if (!is_empty_zip(body)) return Error{reader_error(a)};
    state->empty = true;
  }
  return ArchiveReader(std::move(state));
}

namespace {

la_ssize_t read_piece(archive*, void* user, const void** buffer) {
  std::string_view piece = static_cast<ArchivePieces*>(user)->operator()();
  *buffer = piece.data();
  return static_cast<la_ssize_t>(piece.size());
}

}  // namespace

Result<ArchiveReader> ArchiveReader::open_stream(ArchivePieces pieces) {
  Utf8Locale utf8;
  auto state = std::make_unique<State>();
  state->pieces = std::move(pieces);
  state->reader = archive_read_new();
  archive* a = state->reader;
  archive_read_support_format_tar(a);
  archive_read_support_filter_gzip(a);
  if (archive_read_open(a, &state->pieces, nullptr, read_piece, nullptr) != ARCHIVE_OK) return Error{reader_error(a)};
  return ArchiveReader(std::move(state));
}

Result<std::optional<ArchiveEntry>> ArchiveReader::next() {
  Utf8Locale utf8;
  State& s = *state_;
  s.has_entry = false;
  if (s.empty) return std::optional<ArchiveEntry>();
  archive_entry* entry = nullptr;
  int rc = archive_read_next_header(s.reader, &entry);
  if (rc == ARCHIVE_EOF) return std::optional<ArchiveEntry>();
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Error{reader_error(s.reader)};
  s.rc = archive_read_data_block(s.reader, &s.block, &s.size, &s.offset);
  if (is_read_failure(s.rc)) return Error{read_failure(s.reader)};
  s.has_entry = true;
  ArchiveEntry out;
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_entry_pathname(entry);
  if (name != nullptr) out.name = name;
  out.regular_file = archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
  if (archive_entry_size_is_set(entry)) out.size = static_cast<uint64_t>(archive_entry_size(entry));
  return std::optional<ArchiveEntry>(std::move(out));
}

Result<uint64_t> ArchiveReader::read_data(const ArchiveBlockSink& sink) {
  Utf8Locale utf8;
  State& s = *state_;
  if (!s.has_entry) return Error{"没有打开的条目"};
  s.has_entry = false;
  for (;;) {
    // libarchive reports a CRC-32 mismatch as a warning with the last block.
    if (s.rc == ARCHIVE_WARN) return Error{read_failure(s.reader)};
    if (s.offset < 0) return Error{"条目里有一个数据块没有位置"};
    // At the end, the offset is the entry's whole length: a sparse entry may end in a hole.
    if (s.rc == ARCHIVE_EOF) return static_cast<uint64_t>(s.offset);
    ArchiveBlock block{static_cast<uint64_t>(s.offset), std::string_view(static_cast<const char*>(s.block), s.size)};
    if (Status st = sink(block); !st) return st.error();
    s.rc = archive_read_data_block(s.reader, &s.block, &s.size, &s.offset);
    if (is_read_failure(s.rc)) return Error{read_failure(s.reader)};
  }
}

}  // namespace qm::platform
