// The log of merloxd run on a pipe: a reader that stopped reading never holds up a
// writer or a stop, what did not fit is counted and said once the reader caught up,
// and lines written by several threads at once stay whole.
#include "records/OutputQueue.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace merloxd {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// A pipe whose reader reads only when the test says; Fill() makes it one that nobody
// reads, whose next write blocks. The filler (NUL bytes) is left out of what is read.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(ends_), 0); }
  ~Pipe() {
    close(ends_[0]);
    CloseWriteEnd();
  }

  int writeEnd() const { return ends_[1]; }
  void CloseWriteEnd() {
    if (ends_[1] >= 0) close(ends_[1]);
    ends_[1] = -1;
  }

  void Fill() {
    const int flags = fcntl(ends_[1], F_GETFL);
    fcntl(ends_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '\0');
    while (write(ends_[1], block.data(), block.size()) > 0) {
    }
    while (write(ends_[1], block.data(), 1) > 0) {
    }
    fcntl(ends_[1], F_SETFL, flags);
  }

  // Reads until `wanted` came, or the writer closed its end; gives up after 10 s.
  const std::string& ReadUntil(const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received_.find(wanted) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd ready{ends_[0], POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t size = read(ends_[0], chunk, sizeof(chunk));
      if (size <= 0) break;
      std::copy_if(chunk, chunk + size, std::back_inserter(received_),
                   [](char c) { return c != '\0'; });
    }
    return received_;
  }

 private:
  int ends_[2] = {-1, -1};
  std::string received_;
};

TEST(OutputQueueTest, NeverWaitsOnAFullPipeAndSaysHowManyLinesWereDroppedOnceItIsRead) {
  Pipe pipe;
  pipe.Fill();
  OutputQueue output(pipe.writeEnd(), 3);
  // Each would block on the pipe: they return at once, the last two find no room.
  for (const char* line : {"one", "two", "three", "four", "five"}) {
    output.stream() << line << " " << 42 << std::endl;
  }
  EXPECT_EQ(output.dropped(), 2u);

  const std::string& text = pipe.ReadUntil("dropped: the output was not read in time\n");
  EXPECT_THAT(text, StartsWith("one 42\ntwo 42\nthree 42\n"));
  EXPECT_THAT(text, EndsWith(" 2 lines of output were dropped: the output was not read in time\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  // Room again: lines go out as before, and nothing more is said to have been lost.
  output.stream() << "six" << std::endl;
  EXPECT_THAT(pipe.ReadUntil("six\n"), EndsWith("in time\nsix\n"));
  EXPECT_EQ(output.dropped(), 2u);
}

TEST(OutputQueueTest, AStopLeavesAWriteThatNeverEndsAlone) {
  Pipe pipe;
  pipe.Fill();
  {
    OutputQueue output(pipe.writeEnd());
    output.stream() << "stuck" << std::endl;
    output.Stop(std::chrono::milliseconds(50));
    // After the stop, lines go nowhere and wait on nothing.
    output.stream() << "late" << std::endl;
  }
  // The queue is gone; the thread it left, once its write ends, touches only what it
  // owns (AddressSanitizer watches) and writes nothing more.
  EXPECT_THAT(pipe.ReadUntil("stuck\n"), EndsWith("stuck\n"));
}

TEST(OutputQueueTest, LinesWrittenByThreadsAtTheSameTimeStayWhole) {
  Pipe pipe;
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  std::string text;
  std::thread reader([&] { text = pipe.ReadUntil("(end of the writing)"); });
  {
    OutputQueue output(pipe.writeEnd(), kThreads * kLines);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&output, t] {
        // In pieces, as the guard's lines are written.
        for (int i = 0; i < kLines; ++i) output.stream() << "thread " << t << " line " << i << '\n';
      });
    }
    for (std::thread& writer : writers) writer.join();
    output.Stop(std::chrono::seconds(10));
    EXPECT_EQ(output.dropped(), 0u);
  }
  pipe.CloseWriteEnd();
  reader.join();

  std::vector<std::string> lines;
  std::istringstream read(text);
  for (std::string line; std::getline(read, line);) lines.push_back(line);
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.push_back("thread " + std::to_string(t) + " line " + std::to_string(i));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace merloxd
