/*
 * Exercises the archive reader on ZIP bodies built in memory. read_all opens a reader and
 * alternates next and read_data until next yields no entry or a step fails, and most checks are
 * made on the Read it returns. The word it puts before a failure message tells which of the three
 * steps refused, which the failure table relies on. The last test also drives a reader by hand,
 * because it needs a sink that fails.
 */
#include "mc-core/platform/archive.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/zip_writer.h"

namespace qm {
namespace {

using test::ZipEntry;

// entries and data run in parallel, except after a failure in read_data: the entry is recorded
// before its data is read, so entries is then one longer.
struct Read {
  std::vector<platform::ArchiveEntry> entries;
  std::vector<std::string> data;
  std::string failure;  // empty when everything read
};

// Every entry and its data, stopping at the first failure.
Read read_all(const std::string& body) {
  Read out;
  auto reader = platform::ArchiveReader::open(body);
  if (!reader) {
    out.failure = "open: " + reader.error().message;
    return out;
  }
  for (;;) {
    auto next = reader->next();
    if (!next) {
      out.failure = "next: " + next.error().message;
      return out;
    }
    // The result has two layers: a failure, handled above, and an optional that is empty once the
    // archive has no more entries.
    if (!*next) return out;
    out.entries.push_back(**next);
    std::string data;
    Result<uint64_t> s = reader->read_data([&](const platform::ArchiveBlock& block) {
      EXPECT_EQ(block.offset, data.size());  // a ZIP entry has no holes
      data.append(block.data);
      return ok_status();
    });
    if (!s) {
      out.failure = "data: " + s.error().message;
      return out;
    }
    EXPECT_EQ(*s, data.size());
    out.data.push_back(data);
  }
}

// The fixed seed gives the same bytes on every run. Random bytes hardly shrink under deflate, so a
// compressed entry made from them stays large.
std::string noise(size_t size) {
  std::mt19937 random(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

TEST(Archives, ReadsStoredAndDeflatedEntriesWithTheirKinds) {
  const std::string big = noise(3u << 20) + std::string(2u << 20, 'z');  // many blocks, both kinds of data
  // An entry's kind can come from its attributes alone: "dosdir" has no trailing slash, so only
  // the DOS folder bit 0x10 marks it, while the entries made with 0x0314 carry a Unix mode in the
  // upper 16 bits.
  std::string zip = test::make_zip({
      {"frp_0.71.0_windows_amd64/", "", 0, 0, std::nullopt, 0x0314, 040755u << 16},
      {"frp_0.71.0_windows_amd64/LICENSE", "MIT licence", 0},
      {"frp_0.71.0_windows_amd64/frpc.exe", big, 8},
      {"frp\\frpc.exe", "backslash", 8, 0, std::nullopt, 0x0014, 0x20},  // from a DOS host: "/" it means
      {"dosdir", "", 0, 0, std::nullopt, 0x0014, 0x10},
      {"link", "target", 0, 0, std::nullopt, 0x0314, 0120777u << 16},
      {"empty", "", 8},
  });
  Read r = read_all(zip);
  ASSERT_EQ(r.failure, "");
  // Must stop the test on a mismatch, since the checks below index entries and data without
  // looking at their sizes.
  ASSERT_EQ(r.entries.size(), 7u);
  struct Expected {
    const char* name;
    bool regular;
    uint64_t size;
  };
  const Expected expected[] = {{"frp_0.71.0_windows_amd64/", false, 0},
                               {"frp_0.71.0_windows_amd64/LICENSE", true, 11},
                               {"frp_0.71.0_windows_amd64/frpc.exe", true, big.size()},
                               {"frp/frpc.exe", true, 9},
                               {"dosdir", false, 0},
                               {"link", false, 6},
                               {"empty", true, 0}};
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(r.entries[i].regular_file, expected[i].regular);
    if (!expected[i].regular) continue;  // libarchive words the names and sizes of the others its own way
    EXPECT_EQ(r.entries[i].name, expected[i].name);
    EXPECT_EQ(r.entries[i].size, std::optional<uint64_t>(expected[i].size));
  }
  EXPECT_EQ(r.data[1], "MIT licence");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 5 MiB.
  EXPECT_TRUE(r.data[2] == big) << "the large entry arrives whole";
  EXPECT_EQ(r.data[3], "backslash");
}

// Whatever the program's locale (the tests run in the C locale, in which libarchive on its own
// cannot convert names that are not ASCII).
TEST(Archives, NamesAreUtf8WithOrWithoutTheFlag) {
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
  // "be" of "ber" would become part of it. The second name sets flag bit 11, which declares it
  // UTF-8.
  Read r = read_all(test::make_zip({{"\x81"
                                     "ber/frpc.exe",
                                     "cp437", 0},  // ü in the IBM PC code page
                                    {"玩家/frpc.exe", "utf-8", 0, 1u << 11}}));
  ASSERT_EQ(r.failure, "");
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].name,
            "\xC3\xBC"
            "ber/frpc.exe");
  EXPECT_EQ(r.entries[1].name, "玩家/frpc.exe");
}

TEST(Archives, FailuresAreWordedAlikeByEveryBackend) {
  std::string stored = test::make_zip({{"frpc.exe", "client bytes", 0}});
  std::string damaged = stored;
  // Only the first byte changes, so the directory at the end of the file is intact: open still
  // succeeds and the damage shows at next.
  damaged[0] = 'X';  // the local header's signature
  struct Case {
    const char* what;
    std::string body;
    std::string failure_prefix;
    // This is 1 for a wrong checksum, because the mismatch is known only after the entry was
    // recorded and its data read. The other cases fail before an entry is handed out.
    size_t entries_before;
  };
  const std::vector<Case> cases = {
      {"not an archive", "<html><body>Not here</body></html>", "open: Unrecognized archive format", 0},
      {"nothing at all", "", "open: ", 0},
      {"a wrong CRC-32", test::make_zip({{"frpc.exe", "client bytes", 0, 0, 0x12345678u}}), "data: Invalid checksum",
       1},
      {"a wrong CRC-32, deflated", test::make_zip({{"frpc.exe", noise(200000), 8, 0, 1u}}), "data: Invalid checksum",
       1},
      {"an encrypted entry", test::make_zip({{"secret.txt", "12-byte head and data", 0, 1}, {"frpc.exe", "c", 0}}),
       "next: Passphrase required for this entry", 0},
      {"an unknown method", test::make_zip({{"frpc.exe", "c", 99}}), "next: Unsupported ZIP compression method", 0},
      {"a damaged local header", damaged, "next: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Read r = read_all(c.body);
    EXPECT_TRUE(r.failure.starts_with(c.failure_prefix)) << r.failure;
    // "open: ", "next: " and "data: " are 6 characters each, so a longer text means the reader
    // gave a message of its own.
    EXPECT_GT(r.failure.size(), 6u) << "the failure says something";
    EXPECT_EQ(r.entries.size(), c.entries_before);
  }
}

TEST(Archives, AnEmptyZipHoldsNothingAndASinkFailureEndsTheRead) {
  Read empty = read_all(test::make_zip({}));
  EXPECT_EQ(empty.failure, "");
  EXPECT_TRUE(empty.entries.empty());

  std::string zip = test::make_zip({{"frpc.exe", noise(1u << 20), 8}});
  auto reader = platform::ArchiveReader::open(zip);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader->next().value());
  int calls = 0;
  Result<uint64_t> s = reader->read_data([&](const platform::ArchiveBlock&) {
    ++calls;
    return Status(Error{"disk full"});
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "disk full");
  // The sink's first error must end the read and come back unchanged, with no further block
  // offered to it.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qm
