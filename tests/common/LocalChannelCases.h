// The local channel of common/LocalChannel.h on both builds: the host's runner
// (LocalChannelTest.cpp) over a Unix socket, the Wine tests' over a named pipe. The
// faults are those a server meets: a client that connects and says nothing, one that
// never reads its answer, a stop or a shut from another thread while a wait is on.
// Each case ends in a known state whatever the scheduler does; a deadline is only
// ever the end of a wait that nothing else would end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LocalChannel.h"
#include "Threads.h"

namespace merlox::test {
namespace local_channel_cases {

using common::ConnectLocal;
using common::kNoDeadline;
using common::ListenLocal;
using common::LocalFailure;
using common::LocalListener;
using common::LocalStream;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// An address no other test uses: each runner gives its own.
std::string FreshAddress();

// A bound on the waits that should end at once: a broken case fails, never hangs.
inline common::StreamDeadline Soon() { return steady_clock::now() + std::chrono::seconds(10); }

// A listener, and one client connected to it and taken.
struct Connected {
  std::unique_ptr<LocalListener> listener;
  std::unique_ptr<LocalStream> server;
  std::unique_ptr<LocalStream> client;
};

inline void Connect(Connected& ends, const common::LocalAccess& access = {}) {
  LocalFailure failure;
  const std::string address = FreshAddress();
  ends.listener = ListenLocal(address, access, &failure);
  ASSERT_NE(ends.listener, nullptr) << failure.text;
  common::Thread accepting;
  ASSERT_TRUE(accepting.Start([&] { ends.server = ends.listener->Accept(); }));
  ends.client = ConnectLocal(address, Soon(), &failure);
  accepting.Join();
  ASSERT_NE(ends.client, nullptr) << failure.text;
  ASSERT_NE(ends.server, nullptr);
}

TEST(LocalChannel, MoreThanABufferCrossesWholeEachWayAndTheServerKnowsWhoConnected) {
  Connected ends;
  ASSERT_NO_FATAL_FAILURE(Connect(ends));
  std::vector<uint8_t> sent(300 * 1024);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::atomic<bool> wrote{false};
  common::Thread writing;
  ASSERT_TRUE(
      writing.Start([&] { wrote = ends.client->WriteAll(sent.data(), sent.size(), Soon()); }));
  std::vector<uint8_t> got(sent.size());
  EXPECT_TRUE(ends.server->ReadAll(got.data(), got.size(), Soon()));
  writing.Join();
  EXPECT_TRUE(wrote.load());
  EXPECT_EQ(got, sent);

  const uint8_t answer[3] = {1, 2, 3};
  ASSERT_TRUE(ends.server->WriteAll(answer, sizeof(answer), Soon()));
  uint8_t back[3] = {};
  EXPECT_TRUE(ends.client->ReadAll(back, sizeof(back), Soon()));
  EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(answer, answer + 3));

  // This process's own account, which counts as an administrator of the channel.
  const common::LocalPeer peer = ends.server->Peer();
  EXPECT_EQ(peer.account, common::OwnAccount());
  EXPECT_FALSE(peer.account.empty());
  EXPECT_TRUE(peer.administrator);
  EXPECT_EQ(ends.client->Peer().account, "") << "only a listener's streams know their peer";
}

TEST(LocalChannel, AReadOfASilentClientEndsAtItsDeadlineAndLosesNothingAfter) {
  Connected ends;
  ASSERT_NO_FATAL_FAILURE(Connect(ends));
  uint8_t byte = 0;
  EXPECT_EQ(ends.server->ReadSome(&byte, 1, steady_clock::now() + milliseconds(100)), 0u);
  // The read given up is gone: what comes next is read whole, by the next read.
  const uint8_t later[2] = {42, 43};
  ASSERT_TRUE(ends.client->WriteAll(later, sizeof(later), Soon()));
  uint8_t got[2] = {};
  EXPECT_TRUE(ends.server->ReadAll(got, sizeof(got), Soon()));
  EXPECT_EQ(got[0], 42);
  EXPECT_EQ(got[1], 43);
}

TEST(LocalChannel, AWriteTheClientNeverTakesEndsAtItsDeadline) {
  Connected ends;
  ASSERT_NO_FATAL_FAILURE(Connect(ends));
  // Far more than any socket or pipe buffer holds.
  const std::vector<uint8_t> flood(16 * 1024 * 1024, 0x5A);
  EXPECT_FALSE(
      ends.server->WriteAll(flood.data(), flood.size(), steady_clock::now() + milliseconds(200)));
}

TEST(LocalChannel, ShutEndsAWaitWithoutDeadlineAndTheClientSeesTheEnd) {
  Connected ends;
  ASSERT_NO_FATAL_FAILURE(Connect(ends));
  std::atomic<size_t> got{1};
  std::atomic<bool> waiting{false};
  common::Thread reading;
  ASSERT_TRUE(reading.Start([&] {
    uint8_t byte = 0;
    waiting = true;
    got = ends.server->ReadSome(&byte, 1, kNoDeadline);
  }));
  while (!waiting.load()) common::SleepMilliseconds(1);
  ends.server->Shut();
  reading.Join();
  EXPECT_EQ(got.load(), 0u);
  uint8_t byte = 0;
  EXPECT_EQ(ends.client->ReadSome(&byte, 1, Soon()), 0u) << "the client's end stays open";
  // And a shut stream stays shut.
  EXPECT_FALSE(ends.server->WriteAll(&byte, 1, Soon()));
}

TEST(LocalChannel, StopEndsAWaitingAcceptAndEveryAcceptAfterIt) {
  LocalFailure failure;
  auto listener = ListenLocal(FreshAddress(), {}, &failure);
  ASSERT_NE(listener, nullptr) << failure.text;
  std::atomic<bool> accepted{true};
  std::atomic<bool> waiting{false};
  common::Thread accepting;
  ASSERT_TRUE(accepting.Start([&] {
    waiting = true;
    accepted = listener->Accept() != nullptr;
  }));
  while (!waiting.load()) common::SleepMilliseconds(1);
  listener->Stop();
  accepting.Join();
  EXPECT_FALSE(accepted.load());
  EXPECT_EQ(listener->Accept(), nullptr);
}

TEST(LocalChannel, ConnectingWhereNobodyListensSaysSo) {
  LocalFailure failure;
  EXPECT_EQ(ConnectLocal(FreshAddress(), steady_clock::now(), &failure), nullptr);
  EXPECT_EQ(failure.kind, LocalFailure::Kind::kNobodyServes) << failure.text;
}

// A listener that goes takes its address with it: the next one there gets it.
TEST(LocalChannel, AnAddressIsFreeAgainOnceItsListenerIsGone) {
  const std::string address = FreshAddress();
  LocalFailure failure;
  auto first = ListenLocal(address, {}, &failure);
  ASSERT_NE(first, nullptr) << failure.text;
  first.reset();
  EXPECT_EQ(ConnectLocal(address, steady_clock::now(), &failure), nullptr);
  EXPECT_NE(ListenLocal(address, {}, &failure), nullptr) << failure.text;
}

}  // namespace local_channel_cases
}  // namespace merlox::test
