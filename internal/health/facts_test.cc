/*
 * Pins down the facts layer's text parsers and small readers by feeding crafted input, either
 * directly or as files under a temporary root. Each test checks the exact result, including the
 * fallback values the snapshot relies on when a source is odd or missing. The meminfo test also
 * checks that parsing a string and reading the same text from a file agree.
 */
#include "internal/health/facts.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "gtest/gtest.h"
#include "internal/json/json_writer.h"
#include "internal/testing/temp_dir.h"

namespace velm::health {
namespace {

using velm::testing::ScopedTempDir;
using velm::testing::WriteTestFile;

TEST(FactsTest, OSName) {
  // Only a PRETTY_NAME key at the very start of a line, in exact case, counts, and the first one
  // wins. Double quotes are removed from each end on their own, so a CRLF line keeps its closing
  // quote and the carriage return, while single quotes stay. An empty quoted value gives an empty
  // name; "linux" appears only when no key is found.
  static const struct {
    const char* content;
    const char* name;
  } cases[] = {
      {"NAME=Corvane\nPRETTY_NAME=\"Corvane 2.1 (Aster)\"\nID=corvane\n", "Corvane 2.1 (Aster)"},
      {"PRETTY_NAME=\"\"\n", ""},
      {"PRETTY_NAME='Corvane'\n", "'Corvane'"},
      {"PRETTY_NAME=first\nPRETTY_NAME=second\n", "first"},
      {"PRETTY_NAME=\"Corvane\"\r\nID=corvane\r\n", "Corvane\"\r"},
      {"PRETTY_NAME=\"\"Corvane 2\"\"", "Corvane 2"},
      {"PRETTY_NAME= spaced \n", " spaced "},
      {" PRETTY_NAME=indented\n", "linux"},
      {"pretty_name=lower\n", "linux"},
      {"NAME=Corvane\n", "linux"},
      {"", "linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOSName(c.content), c.name) << c.content;
}

TEST(FactsTest, CorvaneVersion) {
  // VERSION must open its line exactly, VERSION_ID does not match, and a missing key gives an
  // empty string instead of a fallback.
  static const struct {
    const char* content;
    const char* version;
  } cases[] = {
      {"CODENAME=aster\nVERSION=\"2.1.0\"\n", "2.1.0"},
      {"VERSION=2.1.0\n", "2.1.0"},
      {"VERSION=\"\"2.1.0\"\"\n", "2.1.0"},
      {"VERSION='2.1.0'\n", "'2.1.0'"},
      {"  VERSION=2.1.0\n", ""},
      {"VERSION_ID=3\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCorvaneVersion(c.content), c.version) << c.content;
}

// The readers join their fixed relative paths to the given root, so an empty root shows the
// fallbacks and the same root with files added shows parsed values.
TEST(FactsTest, ReleaseFilesUnderRoot) {
  ScopedTempDir root;
  EXPECT_EQ(readOSName(root.path()), "linux");
  EXPECT_EQ(readCorvaneVersion(root.path()), "");
  std::filesystem::create_directories(root.Join("etc/velm-corvane"));
  WriteTestFile(root.Join("etc/os-release"), "PRETTY_NAME=\"Corvane 2.1\"\n");
  WriteTestFile(root.Join("etc/velm-corvane/release"), "VERSION=2.1.0\n");
  EXPECT_EQ(readOSName(root.path()), "Corvane 2.1");
  EXPECT_EQ(readCorvaneVersion(root.path()), "2.1.0");
}

TEST(FactsTest, Uptime) {
  // Only the first field counts, cut toward zero: "345.99" gives 345 and "-3.7" gives -3. Decimal
  // with an exponent is accepted ("1e3" gives 1000), but trailing letters and out-of-range values
  // such as "1e400" or "1e-400" give 0.
  static const struct {
    const char* content;
    int64_t seconds;
  } cases[] = {
      {"345.99 900.10\n", 345},
      {"7\n", 7},
      {"  12.5\t3.0", 12},
      {"1e3 0", 1000},
      {"-3.7 0", -3},
      {"", 0},
      {" \n", 0},
      {"abc 12.5", 0},
      {"12.5abc 1", 0},
      {"1e400 0", 0},
      // Decimal notation only: hexadecimal and the special values count as 0.
      {"0x10 5", 0},
      {"0X1p4 5", 0},
      {"inf 5", 0},
      {"nan 5", 0},
      {"+12.5 0", 12},
      {".5e1 0", 5},
      {"-0x10 0", 0},
      {"1e-400 0", 0},
      {"--1 0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUptime(c.content), c.seconds) << c.content;
}

TEST(FactsTest, MeminfoAndMemoryMath) {
  // A line over kMaxLineBytes ends parsing. Values seen before it stay and everything after is
  // ignored, so a MemTotal that follows the long line is lost.
  const std::string long_line = "Filler: " + std::string(70000, 'x') + "\n";
  // With its newline this line takes exactly the limit, and still counts.
  const std::string longest_ok = "Pad:" + std::string(kMaxLineBytes - 5, 'y') + "\n";
  const std::string one_too_long = "Pad:" + std::string(kMaxLineBytes - 4, 'y') + "\n";
  // MiB are kB divided by 1024 and truncated, so 16318412 kB gives 15935. Used is total minus
  // available: (16318412 - 9000000) kB gives 7146, and with no MemTotal it goes negative, -9000000
  // kB giving -8789. A repeated key keeps its last value, and " kB", a leading plus, tabs and CRLF
  // are all accepted.
  static const struct {
    std::string content;
    int64_t total_kb, available_kb, total_mb, used_mb;
  } cases[] = {
      {"MemTotal:       16318412 kB\nMemFree: 1 kB\nMemAvailable:    9000000 kB\n", 16318412,
       9000000, 15935, 7146},
      {"MemTotal: 16318412 kB\n", 16318412, 0, 15935, 15935},
      {"MemAvailable: 9000000 kB\n", 0, 9000000, 0, -8789},
      {"MemTotal: 1024 kB\nMemTotal: 4096 kB\n", 4096, 0, 4, 4},
      {"MemTotal: 2047\nMemAvailable: 1024", 2047, 1024, 1, 0},
      {"MemTotal:\t+2048 kB\r\n", 2048, 0, 2, 2},
      {"MemTotal: abc kB\n", 0, 0, 0, 0},
      {"MemTotal: 99999999999999999999 kB\n", 0, 0, 0, 0},
      {"MemTotal:\n", 0, 0, 0, 0},
      {"memtotal: 2048\nMemTotal 2048\n", 0, 0, 0, 0},
      {long_line + "MemTotal: 2048 kB\n", 0, 0, 0, 0},
      {"MemTotal: 2048 kB\n" + long_line + "MemAvailable: 1024 kB\n", 2048, 0, 2, 2},
      {longest_ok + "MemTotal: 2048 kB\n", 2048, 0, 2, 2},
      {one_too_long + "MemTotal: 2048 kB\n", 0, 0, 0, 0},
  };
  ScopedTempDir root;
  std::filesystem::create_directories(root.Join("proc"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 60));
    MemInfo text = parseMeminfo(c.content);
    EXPECT_EQ(text.total_kb, c.total_kb);
    EXPECT_EQ(text.available_kb, c.available_kb);
    EXPECT_EQ(memoryTotalMB(text), c.total_mb);
    EXPECT_EQ(memoryUsedMB(text), c.used_mb);
    // The file is read in chunks: the same answers whatever the line positions.
    WriteTestFile(root.Join("proc/meminfo"), c.content);
    MemInfo file = readMem(root.path());
    EXPECT_EQ(file.total_kb, c.total_kb);
    EXPECT_EQ(file.available_kb, c.available_kb);
  }
  // A root without proc/meminfo gives zeros, not an error.
  MemInfo missing = readMem(root.Join("nowhere"));
  EXPECT_EQ(missing.total_kb, 0);
  EXPECT_EQ(missing.available_kb, 0);
}

TEST(FactsTest, DiskSizesAsGiB) {
  // GiB are bytes over 2^30 as a double; UINT64_MAX rounds up to 2^64 on conversion, giving
  // exactly 2^34 = 17179869184.
  static const struct {
    uint64_t bytes;
    const char* json;
  } cases[] = {
      {122094662ull * 4096, "465.7541732788086"},
      {0, "0"},
      {1000, "9.313225746154785e-7"},
      {1ull << 30, "1"},
      {UINT64_MAX, "17179869184"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::FormatJsonNumber(toGiB(c.bytes)), c.json);

  DiskSpace root = readDisk("/");
  EXPECT_GT(root.total_bytes, 0u);
  EXPECT_LE(root.free_bytes, root.total_bytes);
  DiskSpace missing = readDisk("/no/such/path");
  EXPECT_EQ(missing.total_bytes, 0u);
  EXPECT_EQ(missing.free_bytes, 0u);
}

TEST(FactsTest, CharsStopsAtNulOrAfter65Bytes) {
  // chars reads a fixed 65-byte field: it stops at the first NUL, takes all 65 bytes when there is
  // none, and passes non-ASCII bytes through unchanged.
  char field[65];
  std::memset(field, 0, sizeof field);
  std::memcpy(field, "6.1.0-corvane\0junk", 18);
  EXPECT_EQ(chars(field), "6.1.0-corvane");
  std::memset(field, 'k', sizeof field);
  EXPECT_EQ(chars(field), std::string(65, 'k'));
  std::memset(field, 0, sizeof field);
  std::memcpy(field, "\xff\x01 raw", 6);
  EXPECT_EQ(chars(field), "\xff\x01 raw");
}

TEST(FactsTest, Hostname) {
  // A node name of 1 to 63 bytes is used as is. A 64-byte or empty one, or a failed uname call,
  // falls back to proc/sys/kernel/hostname under the root, with only one trailing newline removed.
  static const struct {
    const char* name;
    std::string nodename;  // "-": the uname call failed
    const char* file;      // nullptr: no file
    const char* want;
  } cases[] = {
      {"node name used", "desk-7", "from-file\n", "desk-7"},
      {"63 bytes used", std::string(63, 'a'), "from-file\n", nullptr},
      {"64 bytes fall back", std::string(64, 'b'), "from-file\n", "from-file"},
      {"empty falls back", "", "from-file", "from-file"},
      {"uname failed", "-", "from-file\n", "from-file"},
      {"one newline removed", "", "from-file\n\n", "from-file\n"},
      {"empty file", "", "", ""},
      {"no file", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    if (c.file != nullptr) {
      std::filesystem::create_directories(root.Join("proc/sys/kernel"));
      WriteTestFile(root.Join("proc/sys/kernel/hostname"), c.file);
    }
    char nodename[65];
    std::memset(nodename, 0, sizeof nodename);
    // A 64-byte name leaves byte 64 as the NUL from memset.
    std::memcpy(nodename, c.nodename.data(), std::min<size_t>(c.nodename.size(), 65));
    std::string got = readHostname(c.nodename == "-" ? nullptr : &nodename, root.path());
    // A null want means the node name itself is expected.
    EXPECT_EQ(got, c.want ? std::string(c.want) : c.nodename);
  }
}

// A missing file and a directory both read as an empty string.
TEST(FactsTest, ReadTrimmed) {
  ScopedTempDir dir;
  WriteTestFile(dir.Join("vendor"), "  LENOVO\n");
  EXPECT_EQ(readTrimmed(dir.Join("vendor")), "LENOVO");
  EXPECT_EQ(readTrimmed(dir.Join("missing")), "");
  EXPECT_EQ(readTrimmed(dir.path()), "");  // a directory cannot be read
}

}  // namespace
}  // namespace velm::health
