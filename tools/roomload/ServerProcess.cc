/*
 * Runs a server as a child process, learns its port from the line it prints, ends it by signal,
 * and samples what it costs. Start sets pid_ and port_; the /proc readers find their files through
 * pid_ and give 0 without a child, so a figure has to be read before Stop, which puts pid_ back to
 * -1. Metric asks over HTTP instead and needs only the admin port. The functions outside the class
 * read machine-wide figures or find a free port and share no state with it.
 */
#include "tools/roomload/ServerProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace roomload {
namespace {

// A "Name:   N kB" line of a /proc status-like file, in bytes.
uint64_t ReadKiloBytes(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the match, so a longer name with the same beginning does not pass.
    // strtoull skips the blanks and stops at the unit: "VmRSS:  2048 kB" gives 2097152.
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      return strtoull(line.c_str() + name.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

}  // namespace

bool ServerProcess::Start(const std::string& path, const std::vector<std::string>& arguments,
                          const std::string& logPath, std::string* error) {
  int out[2];
  // Both ends close at exec; only the copy that dup2 puts on descriptor 1, which does not inherit
  // the flag, lives on in the server.
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  std::vector<std::string> argv = {path, "--port", "0"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The pointers lead into argv's strings, so argv must not change from here on. Built before the
  // fork, so that the child need not allocate.
  std::vector<char*> raw;
  for (std::string& each : argv) raw.push_back(&each[0]);
  raw.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    *error = std::string("fork: ") + strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died before, the child
    // already has another parent and leaves by itself.
    if (getppid() != parent) _exit(127);
    const int log =
        open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) dup2(log, 2);
    dup2(out[1], 1);
    execv(path.c_str(), raw.data());
    // Reached only when execv failed. _exit skips the parent's exit handlers and stdio buffers,
    // which the fork copied.
    _exit(127);
  }
  // With the parent's write end closed, a child that dies early shows as end of file at once
  // instead of costing the full ten seconds.
  close(out[1]);
  // "roomd: listening on ADDRESS:PORT", within ten seconds.
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{out[0], POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    said.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  // Its first line (an admin endpoint's may follow).
  const size_t listening = said.find("listening on");
  const size_t colon = listening == std::string::npos ? std::string::npos
                                                      : said.rfind(':', said.find('\n', listening));
  // A colon before "listening" is the one of the "roomd:" prefix: the line held no port.
  if (listening == std::string::npos || colon == std::string::npos || colon < listening) {
    *error = path + " did not start listening" + (said.empty() ? "" : ": " + said);
    Stop();
    return false;
  }
  port_ = static_cast<uint16_t>(atoi(said.c_str() + colon + 1));
  return true;
}

// pid_ becomes -1 once the child is reaped, so a second call, such as the destructor's, returns at
// once and cannot signal a process that got the same id later.
int ServerProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  // A child that exits with 0 gives 0; one ended by an unhandled SIGTERM (15) gives 128 + 15 =
  // 143.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Sums over the task directory, because the counters in a status file are those of one thread. A
// thread that has ended is no longer in the sum.
uint64_t ServerProcess::contextSwitches() const {
  if (pid_ <= 0) return 0;
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  uint64_t total = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) {
        total += strtoull(line.c_str() + 24, nullptr, 10);
      } else if (line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0) {
        total += strtoull(line.c_str() + 27, nullptr, 10);
      }
    }
  }
  closedir(dir);
  return total;
}

double ServerProcess::Metric(uint16_t adminPort, const std::string& name) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(adminPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{2, 0};
  // The limit holds for each read, not for the whole answer. When it expires, the loop ends and
  // what has arrived is searched.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t got = 0;
      while ((got = read(fd, buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  std::istringstream lines(answer);
  std::string line;
  while (std::getline(lines, line)) {
    // The space keeps out longer names and lines with labels; HTTP header lines are passed over
    // the same way.
    if (line.compare(0, name.size() + 1, name + " ") == 0)
      return strtod(line.c_str() + name.size() + 1, nullptr);
  }
  return -1;
}

uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  uint16_t port = 0;
  // The port in `at` is 0, so bind picks a free one, and getsockname writes it back into `at`.
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
    port = ntohs(at.sin_port);
  }
  close(fd);
  return port;
}

uint64_t ServerProcess::residentBytes() const {
  return pid_ > 0 ? ReadKiloBytes("/proc/" + std::to_string(pid_) + "/status", "VmRSS") : 0;
}

uint64_t ServerProcess::peakResidentBytes() const {
  return pid_ > 0 ? ReadKiloBytes("/proc/" + std::to_string(pid_) + "/status", "VmHWM") : 0;
}

double ServerProcess::cpuSeconds() const {
  if (pid_ <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the command's closing parenthesis: state is field 3, utime 14.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // The command may itself hold blanks and parentheses, so fields are counted from behind the last
  // one; + 2 skips it and the blank.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int number = 3; fields >> field; ++number) {
    if (number == 14) utime = strtoull(field.c_str(), nullptr, 10);
    if (number == 15) {
      stime = strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  // Both are in clock ticks: at 100 a second, 250 + 50 ticks are 3 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

uint64_t KernelSocketBytes() {
  // The caches every connection takes objects from, one end each: its sock,
  // its socket inode, its file, its bound port, its epoll entries, its
  // buffers' heads. Other caches (dentries, kmalloc) move with whatever else
  // the machine does; Slab as a whole is the fallback.
  static const char* const kCaches[] = {
      "TCP",           "sock_inode_cache", "filp", "tcp_bind_bucket", "eventpoll_epi",
      "eventpoll_pwq", "skbuff_head_cache"};
  uint64_t bytes = 0;
  std::ifstream slabs("/proc/slabinfo");
  std::string line;
  bool found = false;
  while (std::getline(slabs, line)) {
    std::istringstream fields(line);
    std::string name;
    unsigned long long active = 0;
    unsigned long long total = 0;
    unsigned long long size = 0;
    // Heading lines do not read as a name and three numbers and are skipped here.
    if (!(fields >> name >> active >> total >> size)) continue;
    for (const char* cache : kCaches) {
      if (name == cache) {
        bytes += active * size;
        found = true;
      }
    }
  }
  if (!found) bytes = ReadKiloBytes("/proc/meminfo", "Slab");
  std::ifstream in("/proc/net/sockstat");
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "TCP:") != 0) continue;
    const size_t at = line.find(" mem ");
    if (at != std::string::npos) {
      // "mem" counts pages: 3 pages of 4096 bytes add 12288.
      bytes += strtoull(line.c_str() + at + 5, nullptr, 10) *
               static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    }
  }
  return bytes;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace roomload
