// What OutputWriter leaves behind: the batches' bytes in order, between what
// the caller wrote to the stream before and after, whether a batch went
// through mappings of a regular file or through the stream; and a failed
// write reported with its cause.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OutputWriter.h"
#include "support/TempDir.h"

namespace {

// Batches of at least this many bytes are mapped in these tests.
constexpr size_t kMinMapped = size_t(64) << 10;

// Distinct pseudo-random lines of 1 to 3000 bytes (and their newlines),
// about bytes in all.
std::vector<std::string> Lines(std::mt19937& random, size_t bytes) {
  std::uniform_int_distribution<int> length(1, 3000), letter(' ', '~');
  std::vector<std::string> lines;
  for (size_t made = 0; made < bytes;) {
    std::string line(size_t(length(random)), ' ');
    for (char& c : line) c = char(letter(random));
    line += '\n';
    made += line.size();
    lines.push_back(std::move(line));
  }
  return lines;
}

// Small batches (written through the stream) between large ones: one of a
// few hundred KB (one thread), ones of several MB (several threads, each
// share cut inside a line), one holding a single text longer than a
// thread's share and an empty text.  None ends on a page boundary, so each
// large batch starts off one.
std::vector<std::vector<std::string>> Batches() {
  std::mt19937 random(7031);
  std::vector<std::vector<std::string>> batches = {
      Lines(random, 100),
      Lines(random, 300 << 10),
      Lines(random, 5000),
      Lines(random, 5 << 20),
      Lines(random, 700),
      Lines(random, 2300 << 10),
  };
  std::vector<std::string> oneLong = Lines(random, 2000);
  oneLong.push_back(std::string());
  oneLong.push_back(Lines(random, 3500 << 10).front() + std::string(3500 << 10, 'x'));
  oneLong.push_back("end of the long one\n");
  batches.insert(batches.begin() + 4, oneLong);
  return batches;
}

std::string Joined(const std::vector<std::vector<std::string>>& batches) {
  std::string all;
  for (const auto& batch : batches) {
    for (const std::string& text : batch) all += text;
  }
  return all;
}

std::string ReadAll(int fd) {
  std::string all;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return all;
    all.append(buffer, size_t(got));
  }
}

}  // namespace

TEST(OutputWriter, WritesBatchesInOrderBetweenTheStreamsOwnWrites) {
  const std::vector<std::vector<std::string>> batches = Batches();
  const std::string output = Joined(batches);
  std::mt19937 random(911);
  std::string longer;
  for (const std::string& line : Lines(random, output.size() + (1 << 20))) longer += line;
  const std::string prefix = "prefix line\n";
  const std::string suffix = "suffix line\n";
  const std::string old = "old bytes\n";
  const std::string written = prefix + output + suffix;

  struct Case {
    const char* name;
    const char* mode;    // fopen mode; null for a pipe
    std::string before;  // the file's bytes before it is opened
    std::string after;   // the bytes expected in the end
    long position;       // where the stream stands after Finish()
    bool mapped;
  };
  const Case kCases[] = {
      // "w" is write-only: mapped through a read-write descriptor opened again.
      {"write-only", "w", old, written, long(prefix.size() + output.size()), true},
      {"read-write", "w+", old, written, long(prefix.size() + output.size()), true},
      {"over a longer file", "r+", longer, written + longer.substr(written.size()),
       long(prefix.size() + output.size()), true},
      {"appending", "a", old, old + written, long(old.size() + prefix.size() + output.size()), false},
      {"pipe", nullptr, "", written, -1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "out.jsonl";
    int ends[2] = {-1, -1};
    std::FILE* out = nullptr;
    std::string piped;
    std::thread reader;
    if (c.mode) {
      ASSERT_TRUE(WriteFile(path, c.before));
      out = fopen(path.c_str(), c.mode);
    } else {
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      reader = std::thread([&] { piped = ReadAll(ends[0]); });
      out = fdopen(ends[1], "w");
    }
    ASSERT_NE(out, nullptr);
    fprintf(out, "%s", prefix.c_str());
    {
      cli::OutputWriter writer(out, kMinMapped);
      for (const auto& batch : batches) EXPECT_TRUE(writer.Write(batch));
      EXPECT_TRUE(writer.Finish());
      EXPECT_EQ(writer.Error(), 0);
      EXPECT_EQ(writer.Mapped(), c.mapped);
    }
    if (c.position >= 0) {
      EXPECT_EQ(ftell(out), c.position);
    }
    fprintf(out, "%s", suffix.c_str());
    EXPECT_EQ(fclose(out), 0);
    if (reader.joinable()) {
      reader.join();
      close(ends[0]);
    }
    const std::string result = c.mode ? ReadFile(path) : piped;
    EXPECT_EQ(result.size(), c.after.size());
    EXPECT_TRUE(result == c.after) << "the bytes differ from the expected ones";
  }
}

TEST(OutputWriter, ReportsTheFirstFailedWriteAndWritesNothingAfterIt) {
  std::vector<std::vector<std::string>> batches = Batches();
  // A large batch first: it is the one that must not be mapped.
  std::swap(batches[0], batches[3]);
  struct Case {
    const char* name;
    const char* path;  // null: a file of the test's own
    const char* mode;
    int error;
  };
  const Case kCases[] = {
      // A character device that is always full: written the plain way.
      {"full device", "/dev/full", "w", ENOSPC},
      // A stream opened for reading is never written, mapped or not.
      {"read-only file", nullptr, "r", EBADF},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string own = dir / "input";
    const std::string content = "a file that stays as it is\n";
    ASSERT_TRUE(WriteFile(own, content));
    std::FILE* out = fopen(c.path ? c.path : own.c_str(), c.mode);
    ASSERT_NE(out, nullptr);
    {
      cli::OutputWriter writer(out, kMinMapped);
      for (const auto& batch : batches) EXPECT_FALSE(writer.Write(batch));
      EXPECT_FALSE(writer.Finish());
      EXPECT_EQ(writer.Error(), c.error);
      EXPECT_FALSE(writer.Mapped());
    }
    fclose(out);
    EXPECT_TRUE(ReadFile(own) == content) << "the file was written";
  }
}
