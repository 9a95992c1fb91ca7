/*
 * Runs a child process and gathers its output into one growing string that tests search. Start
 * sets up the descriptors, and from then on ReadSome is the one place that reads, driven by
 * WaitForOutput and Wait. With pipes, input and output have separate descriptors; with a terminal,
 * both are the same one, which the closing code has to respect. A pid above zero marks a child not
 * yet reaped, and it is reset once Wait has collected the child.
 */
#include "tools/tests/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

namespace testing_process {
namespace {

int64_t MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now())
      .count();
}

}  // namespace

ChildProcess::~ChildProcess() {
  // The guard matters: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // On a terminal both members hold the same descriptor, which must be closed just once.
  if (input_ >= 0 && input_ != output_fd_) close(input_);
  if (output_fd_ >= 0) close(output_fd_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, Terminal terminal) {
  // Everything the child needs is prepared before fork: after it, in a
  // threaded parent, the child may only exec.
  std::vector<char*> arguments;
  // These pointers refer to the caller's strings, which stay alive until exec replaces the child's
  // memory. The null entry after them is how execv finds the end.
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  if (terminal == Terminal::kPseudoTerminal) {
    int master = -1;
    struct winsize size = {};
    // A fixed size, so that output laid out for the terminal's width does not vary with where the
    // tests run.
    size.ws_row = 40;
    size.ws_col = 120;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return false;
    if (pid == 0) {
      execv(arguments[0], arguments.data());
      // _exit skips the exit handlers and stdio buffers copied from the parent. A command that
      // cannot be executed therefore shows up as status 127 from Wait, while Start has already
      // returned true.
      _exit(127);
    }
    pid_ = pid;
    input_ = master;
    output_fd_ = master;
    return true;
  }

  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps the child from holding the write end of its own input, which would hide
  // end of file from it. The copies dup2 makes do not carry the flag, so the standard streams
  // survive.
  if (pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(toChild[0], STDIN_FILENO);
    dup2(fromChild[1], STDOUT_FILENO);
    dup2(fromChild[1], STDERR_FILENO);
    execv(arguments[0], arguments.data());
    _exit(127);
  }
  close(toChild[0]);
  // While the parent held this write end, the output pipe would never report its end.
  close(fromChild[1]);
  pid_ = pid;
  input_ = toChild[1];
  output_fd_ = fromChild[0];
  return true;
}

// True also means that nothing came in time or poll was interrupted; callers keep their own
// deadlines. A negative limit becomes 0 because poll would take it as no limit.
bool ChildProcess::ReadSome(int timeoutMs) {
  if (outputEnded_) return false;
  pollfd readable = {output_fd_, POLLIN, 0};
  const int ready = poll(&readable, 1, timeoutMs < 0 ? 0 : timeoutMs);
  if (ready <= 0) return true;
  char buffer[4096];
  const ssize_t got = read(output_fd_, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {
    // End of the pipe, or EIO from a terminal whose child side has closed.
    outputEnded_ = true;
    return false;
  }
  output_.append(buffer, static_cast<size_t>(got));
  return true;
}

// Searches what is already read before looking at the clock, so a limit of 0 can still succeed.
// With output "ready ready", the first wait for "ready" moves matchedUpTo_ to 5, the second to 11;
// a failed wait leaves it alone.
bool ChildProcess::WaitForOutput(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t found = output_.find(text, matchedUpTo_);
    if (found != std::string::npos) {
      matchedUpTo_ = found + text.size();
      return true;
    }
    const int64_t left = MillisecondsLeft(deadline);
    if (left <= 0) return false;
    if (!ReadSome(static_cast<int>(left)))
      return output_.find(text, matchedUpTo_) != std::string::npos;
  }
}

bool ChildProcess::Write(const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t wrote = write(input_, text.data() + written, text.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    written += static_cast<size_t>(wrote);
  }
  return true;
}

void ChildProcess::CloseInput() {
  // On a terminal, closing the input would also close the output, so there this does nothing.
  if (input_ >= 0 && input_ != output_fd_) {
    close(input_);
    input_ = -1;
  }
}

void ChildProcess::Signal(int signalNumber) {
  if (pid_ > 0) kill(pid_, signalNumber);
}

int ChildProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      // Collect what it wrote before it ended, within a bound of its own.
      const auto drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // The bound is needed because a process the child started may still hold the output open.
      while (MillisecondsLeft(drainUntil) > 0 && ReadSome(50)) {
      }
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by SIGTERM, signal 15, gives 143.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (MillisecondsLeft(deadline) <= 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    // Reading while waiting keeps a child from blocking on a full pipe. Once the output has ended,
    // ReadSome returns at once, and the sleep stops this loop from spinning.
    if (!ReadSome(20)) usleep(20 * 1000);
  }
}

}  // namespace testing_process
