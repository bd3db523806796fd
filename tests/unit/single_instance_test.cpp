// The single-instance channel against a program of another user that binds its
// name first, and the genuine hand-over of a second start of the same user.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>

#include "log_capture.hpp"
#include "platform/single_instance.hpp"

namespace talvane {
namespace {

using namespace std::chrono_literals;

// A key no other test run shares: abstract names are machine-wide.
std::string fresh_key() {
  std::random_device random;
  return "hu.velmorin.talvane.test\n/tmp/" + std::to_string(random()) + std::to_string(random());
}

// A process running as `uid` that listens on the channel's name and counts the bytes any
// connection sends it. It writes "r" to `ready` once it listens and the count to `result` when
// its parent closes `stop`.
struct ForeignListener {
  pid_t pid = -1;
  int ready = -1, result = -1, stop = -1;

  ForeignListener(const std::string& name, uid_t uid) {
    int ready_pipe[2], result_pipe[2], stop_pipe[2];
    if (::pipe(ready_pipe) != 0 || ::pipe(result_pipe) != 0 || ::pipe(stop_pipe) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready_pipe[0]);
      ::close(result_pipe[0]);
      ::close(stop_pipe[1]);
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
          ::listen(listener, 8) != 0)
        ::_exit(3);
      (void)!::write(ready_pipe[1], "r", 1);
      long received = 0;
      for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        char buffer[4096];
        pollfd in = {client, POLLIN, 0};
        while (::poll(&in, 1, 300) > 0) {
          ssize_t n = ::read(client, buffer, sizeof buffer);
          if (n <= 0) break;
          received += n;
        }
        ::close(client);
      }
      // No allocation after fork in a threaded process: the count is formatted by hand.
      char digits[24];
      int at = sizeof digits;
      do {
        digits[--at] = static_cast<char>('0' + received % 10);
        received /= 10;
      } while (received > 0);
      (void)!::write(result_pipe[1], digits + at, sizeof digits - at);
      ::_exit(0);
    }
    ::close(ready_pipe[1]);
    ::close(result_pipe[1]);
    ::close(stop_pipe[0]);
    ready = ready_pipe[0];
    result = result_pipe[0];
    stop = stop_pipe[1];
  }

  bool wait_ready() {
    char byte = 0;
    return ::read(ready, &byte, 1) == 1 && byte == 'r';
  }

  // Ends the listener; the bytes it was sent.
  long finish() {
    ::close(stop);
    stop = -1;
    std::string count;
    char buffer[32];
    for (ssize_t n; (n = ::read(result, buffer, sizeof buffer)) > 0;) count.append(buffer, n);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return count.empty() ? -1 : std::stol(count);
  }

  ~ForeignListener() {
    if (stop >= 0) ::close(stop);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    for (int fd : {ready, result})
      if (fd >= 0) ::close(fd);
  }
};

TEST(SingleInstance, AListenerOfAnotherUserIsIgnoredAndThisStartIsPrimary) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  const std::string key = fresh_key();
  ForeignListener foreign(single_instance_socket_name(key), 65534);
  ASSERT_TRUE(foreign.wait_ready());

  LogCapture captured;
  const auto started = std::chrono::steady_clock::now();
  Result<InstanceRole> role =
      claim_single_instance(key, {{"talvane", "--secret-argument"}, "/home/kiosk"}, [](auto) {});
  ASSERT_TRUE(role) << role.error;
  EXPECT_EQ(*role, InstanceRole::primary);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(captured.err(),
            "[MAIN] The single-instance channel is held by a program of another user (uid "
            "65534); it is ignored and this start goes on as the only instance.\n");
  // The other user's program was told nothing.
  EXPECT_EQ(foreign.finish(), 0);
}

TEST(SingleInstance, ASecondStartOfTheSameUserHandsOver) {
  const std::string key = fresh_key();
  std::promise<InstanceMessage> received;
  Result<InstanceRole> first = claim_single_instance(
      key, {{"talvane"}, "/"}, [&](InstanceMessage message) { received.set_value(message); });
  ASSERT_TRUE(first) << first.error;
  EXPECT_EQ(*first, InstanceRole::primary);

  LogCapture captured;
  Result<InstanceRole> second =
      claim_single_instance(key, {{"talvane", "--hello", "wörld"}, "/tmp"}, [](auto) {});
  ASSERT_TRUE(second) << second.error;
  EXPECT_EQ(*second, InstanceRole::secondary);
  auto message = received.get_future();
  ASSERT_EQ(message.wait_for(5s), std::future_status::ready);
  InstanceMessage got = message.get();
  EXPECT_EQ(got.args, (std::vector<std::string>{"talvane", "--hello", "wörld"}));
  EXPECT_EQ(got.cwd, "/tmp");
  EXPECT_EQ(captured.err(), "");
}

}  // namespace
}  // namespace talvane
