// The local channel over a Unix socket: the cases both builds run, and what only a
// socket file has: its access, the file a dead server left, descriptors that a
// command the guard runs must not inherit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "LocalChannelCases.h"

namespace merlox::test {
namespace local_channel_cases {

std::string FreshAddress() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "merlox-local-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    return std::filesystem::path(made != nullptr ? made : "/nonexistent");
  }();
  static std::atomic<unsigned> next{0};
  return (folder / ("channel-" + std::to_string(next++) + ".sock")).string();
}

namespace {

// The process's socket descriptors now.
std::set<int> SocketDescriptors() {
  std::set<int> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.rfind("socket:", 0) == 0) sockets.insert(std::stoi(entry.path().filename()));
  }
  return sockets;
}

}  // namespace

TEST(LocalChannelUnix, NoDescriptorOfAListenerOrOfEitherEndIsInherited) {
  const std::set<int> before = SocketDescriptors();
  Connected ends;
  ASSERT_NO_FATAL_FAILURE(Connect(ends));
  unsigned made = 0;
  for (const int fd : SocketDescriptors()) {
    if (before.count(fd) != 0) continue;
    ++made;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_GE(made, 3u) << "the listener, the accepted end and the client's";
}

// A group other than the process's own that it may give files to: any, for root;
// else one of its supplementary groups; -1 when there is none.
long AnotherGroup() {
  if (geteuid() == 0) return getegid() == 65534 ? 65533 : 65534;
  gid_t groups[64];
  const int count = getgroups(64, groups);
  for (int i = 0; i < count; ++i) {
    if (groups[i] != getegid()) return static_cast<long>(groups[i]);
  }
  return -1;
}

TEST(LocalChannelUnix, TheSocketFileIsOpenToItsOwnerAndItsGroupOnly) {
  struct Case {
    const char* name;
    long group;  // -1: the process's own
    gid_t expected;
  };
  std::vector<Case> cases = {{"no group given", -1, getegid()}};
  if (const long other = AnotherGroup(); other >= 0) {
    cases.push_back({"another group given", other, static_cast<gid_t>(other)});
  }
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string address = FreshAddress();
    common::LocalAccess access;
    access.group = test.group;
    LocalFailure failure;
    auto listener = ListenLocal(address, access, &failure);
    ASSERT_NE(listener, nullptr) << failure.text;
    struct stat status {};
    ASSERT_EQ(stat(address.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0660u);
    EXPECT_EQ(status.st_gid, test.expected);
  }
}

TEST(LocalChannelUnix, AFileADeadServerLeftIsReplacedAndTheListenerTakesItAway) {
  const std::string address = FreshAddress();
  { std::ofstream left(address); }
  LocalFailure failure;
  auto listener = ListenLocal(address, {}, &failure);
  ASSERT_NE(listener, nullptr) << failure.text;
  EXPECT_NE(ConnectLocal(address, Soon(), &failure), nullptr) << failure.text;
  listener.reset();
  EXPECT_FALSE(std::filesystem::exists(address));
}

TEST(LocalChannelUnix, AnAddressNoSocketCanHaveIsRefusedAsSuch) {
  const std::string tooLong = "/tmp/" + std::string(200, 'x');
  LocalFailure failure;
  EXPECT_EQ(ListenLocal(tooLong, {}, &failure), nullptr);
  EXPECT_EQ(failure.kind, LocalFailure::Kind::kBadAddress);
  EXPECT_NE(failure.text.find("too long"), std::string::npos) << failure.text;
  EXPECT_EQ(ConnectLocal(tooLong, Soon(), &failure), nullptr);
  EXPECT_EQ(failure.kind, LocalFailure::Kind::kBadAddress);
}

}  // namespace local_channel_cases
}  // namespace merlox::test
