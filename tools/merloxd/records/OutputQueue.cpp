#include "records/OutputQueue.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "Clock.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>
#endif

namespace merloxd {
namespace {

#if defined(_WIN32)
// As std::cout wrote it in text mode, for consoles and the editors of log files.
constexpr std::string_view kLineEnd = "\r\n";

uint64_t CurrentThread() { return GetCurrentThreadId(); }

// Until all is written, or the output is gone or there is none: then the rest is lost.
void WriteAll(OutputQueue::Handle output, std::string_view text) {
  while (!text.empty()) {
    const DWORD size = static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(output, text.data(), size, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}
#else
constexpr std::string_view kLineEnd = "\n";

uint64_t CurrentThread() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

void WriteAll(OutputQueue::Handle output, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(output, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<size_t>(written));
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An output left non-blocking by whoever set it up: wait here, as a write would.
      pollfd ready{output, POLLOUT, 0};
      poll(&ready, 1, -1);
    } else if (written == 0 || errno != EINTR) {
      return;
    }
  }
}
#endif

std::string DroppedLine(uint64_t count) {
  return merlox::common::IsoTimeNow(merlox::common::IsoPrecision::kSeconds) + " " +
         DescribeCount(count, "line of output was", "lines of output were") +
         " dropped: the output was not read in time" + std::string(kLineEnd);
}

}  // namespace

OutputQueue::Handle OutputQueue::StandardOutput() {
#if defined(_WIN32)
  return GetStdHandle(STD_OUTPUT_HANDLE);
#else
  return STDOUT_FILENO;
#endif
}

OutputQueue::OutputQueue(Handle output, size_t capacity) {
  shared_->output = output;
  shared_->capacity = capacity;
  const std::shared_ptr<Shared> shared = shared_;
  thread_.Start([shared] { Loop(shared); });
}

OutputQueue::~OutputQueue() { Stop(Milliseconds(1000)); }

uint64_t OutputQueue::dropped() const {
  merlox::common::MutexLock lock(shared_->mutex);
  return shared_->dropped;
}

void OutputQueue::Stop(Milliseconds patience) {
  shared_->mutex.lock();
  if (shared_->stopping) {
    shared_->mutex.unlock();
    return;
  }
  shared_->stopping = true;
  shared_->wake.NotifyAll();
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (thread_.started() && !shared_->finished && std::chrono::steady_clock::now() < deadline) {
    shared_->wake.WaitFor(shared_->mutex, Milliseconds(10));
  }
  // Stuck in a write: it ends alone, if ever, and writes nothing more.
  shared_->abandoned = !shared_->finished;
  const bool finished = shared_->finished;
  shared_->mutex.unlock();
  if (finished) {
    thread_.Join();
  } else {
    thread_.Detach();
  }
}

void OutputQueue::Shared::Add(const char* text, size_t size) {
  const uint64_t thread = CurrentThread();
  merlox::common::MutexLock lock(mutex);
  std::string& line = unfinished[thread];
  for (const char c : std::string_view(text, size)) {
    if (c != '\n') {
      line += c;
      continue;
    }
    line += kLineEnd;
    Push(std::move(line));
    line.clear();
  }
  if (line.empty()) unfinished.erase(thread);
}

void OutputQueue::Shared::Push(std::string line) {
  if (stopping) return;
  // Lost lines are reported where they were lost, so a line needs room for that too.
  const size_t needed = droppedUnreported > 0 ? 2 : 1;
  if (queue.size() + writing + needed > capacity) {
    ++dropped;
    ++droppedUnreported;
    return;
  }
  if (droppedUnreported > 0) {
    queue.push_back(DroppedLine(droppedUnreported));
    droppedUnreported = 0;
  }
  queue.push_back(std::move(line));
  wake.NotifyAll();
}

OutputQueue::Buffer::int_type OutputQueue::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char text = traits_type::to_char_type(c);
  shared_.Add(&text, 1);
  return c;
}

std::streamsize OutputQueue::Buffer::xsputn(const char* text, std::streamsize size) {
  shared_.Add(text, static_cast<size_t>(size));
  return size;
}

void OutputQueue::Loop(const std::shared_ptr<Shared>& shared) {
  // Held but while writing: the lock and unlock are explicit, which the analysis
  // follows as it cannot a holder released halfway.
  shared->mutex.lock();
  for (;;) {
    while (shared->queue.empty() && shared->droppedUnreported == 0 && !shared->stopping) {
      shared->wake.WaitFor(shared->mutex, Milliseconds(1000));
    }
    if (shared->abandoned || (shared->queue.empty() && shared->droppedUnreported == 0)) break;
    std::string text;
    if (shared->queue.empty()) {
      // The reader caught up with nothing more to say: say what it missed.
      text = DroppedLine(shared->droppedUnreported);
      shared->droppedUnreported = 0;
    }
    for (const std::string& line : shared->queue) text += line;
    shared->writing = shared->queue.size();
    shared->queue.clear();
    shared->mutex.unlock();
    // A failed write (nobody reads any more: a pipe whose reader ended) loses the
    // batch, and the next one fails as fast.
    WriteAll(shared->output, text);
    shared->mutex.lock();
    shared->writing = 0;
    shared->wake.NotifyAll();
  }
  shared->finished = true;
  shared->wake.NotifyAll();
  shared->mutex.unlock();
}

}  // namespace merloxd
