/*
 * Runs a child process with its standard input and output on pipes and exchanges lines with it.
 * The constructor gives the child's pid to the base class through adopt and keeps the parent's two
 * pipe ends. Reads pass through a buffer that holds what followed a line break for the next call,
 * while writes go straight to the pipe.
 */
#include "platform/testing/spawned_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

extern char** environ;

namespace movra::platform::testing {

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv, bool with_standard_error) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 survive the exec, while the O_CLOEXEC originals close. A child that
  // kept in[1] would never see the end of its own input.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (with_standard_error) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("posix_spawn failed: " + argv[0]);
  }
  adopt(pid);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
}

SpawnedProcess::~SpawnedProcess() {
  kill();
  close_stdin();
  if (stdout_fd_ != -1) ::close(stdout_fd_);
}

std::optional<std::string> SpawnedProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Checked before the clock and the pipe, so a buffered line is returned even with a zero
    // timeout: "a\nb\n" read in one chunk gives "a" now and "b" on the next call, without a poll.
    if (const auto at = buffered_.find('\n'); at != std::string::npos) {
      std::string line = buffered_.substr(0, at);
      buffered_.erase(0, at + 1);
      return line;
    }
    // Recomputed each round, so partial lines and interrupted calls do not extend the total wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t got = ::read(stdout_fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

void SpawnedProcess::write_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::size_t done = 0;
  while (stdin_fd_ != -1 && done < line.size()) {
    // A write may take only part of the line; the next one goes on from `done`.
    const ssize_t wrote = ::write(stdin_fd_, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // the tool is gone; what it reads no longer matters
    done += static_cast<std::size_t>(wrote);
  }
}

void SpawnedProcess::close_stdin() {
  if (stdin_fd_ != -1) {
    ::close(stdin_fd_);
    // The -1 turns write_line into a no-op and keeps the destructor from closing the number again
    // after it may have been reused.
    stdin_fd_ = -1;
  }
}

}  // namespace movra::platform::testing
