// ServerProcess: a roomd the load client starts for a run, and what /proc
// says about it and about the kernel. The child dies with this process
// (PR_SET_PDEATHSIG), and Stop (or the destructor) ends it: SIGTERM, then
// SIGKILL after five seconds.
//
// Thread-safety: one thread per object.
#ifndef DIDIROVU_TOOLS_ROOMLOAD_SERVERPROCESS_H_
#define DIDIROVU_TOOLS_ROOMLOAD_SERVERPROCESS_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace roomload {

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Runs `path` with `arguments` (and --port 0) and waits until it says
  // where it listens. Its standard error goes to `logPath` (empty: nowhere).
  bool Start(const std::string& path, const std::vector<std::string>& arguments,
             const std::string& logPath, std::string* error);
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Exit status, 128 + signal, -1 when it had to be killed or never ran.
  int Stop();

  // Resident and peak resident bytes (VmRSS, VmHWM); 0 when unknown.
  uint64_t residentBytes() const;
  uint64_t peakResidentBytes() const;
  // User and system CPU seconds so far.
  double cpuSeconds() const;
  // Context switches of all its threads so far, voluntary and not.
  uint64_t contextSwitches() const;
  // One sample of its admin endpoint's /metrics (started with --admin at
  // 127.0.0.1:`adminPort`): the value of the line `name`, -1 when there is
  // none or the endpoint does not answer.
  static double Metric(uint16_t adminPort, const std::string& name);

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Kernel memory that grows with sockets, in bytes, machine-wide: the objects
// in use in the socket's slab caches (/proc/slabinfo, readable by root; else
// all of Slab from /proc/meminfo) and TCP's buffer pages (/proc/net/sockstat).
uint64_t KernelSocketBytes();

// A loopback TCP port free now (for a child's listener), 0 when none.
uint16_t FreeLoopbackPort();

// The load averages (/proc/loadavg), as text.
std::string LoadAverage();

}  // namespace roomload

#endif  // DIDIROVU_TOOLS_ROOMLOAD_SERVERPROCESS_H_
