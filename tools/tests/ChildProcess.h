// ChildProcess: runs a command for a test, its input and output on pipes or
// on a pseudo-terminal, and never outlives the test: the destructor kills and
// reaps a child that is still running.
//
// Thread-safety: one thread per object.
#ifndef DIDIROVU_TOOLS_TESTS_CHILDPROCESS_H_
#define DIDIROVU_TOOLS_TESTS_CHILDPROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_process {

class ChildProcess {
 public:
  enum class Terminal { kPipes, kPseudoTerminal };

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv` (argv[0] a path). With pipes, standard output and error
  // share one pipe. False when it could not be started.
  bool Start(const std::vector<std::string>& argv, Terminal terminal);

  // Reads output until `text` appears in what was read after the previous
  // successful wait, or the time limit passes, or the output ends. True when
  // it appeared.
  bool WaitForOutput(const std::string& text, int timeoutMs);
  // Everything read so far.
  const std::string& output() const { return output_; }

  bool Write(const std::string& text);
  // Ends the child's standard input (pipes only).
  void CloseInput();

  void Signal(int signalNumber);

  // Waits for the child to end, reading its output meanwhile. Returns its exit
  // status, 128 + the signal that ended it, or -1 when it was still running
  // at the limit (it is then killed).
  int Wait(int timeoutMs);

 private:
  // Reads what is available within `timeoutMs`; false once the output ended.
  bool ReadSome(int timeoutMs);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_fd_ = -1;
  bool outputEnded_ = false;
  std::string output_;
  size_t matchedUpTo_ = 0;
};

}  // namespace testing_process

#endif  // DIDIROVU_TOOLS_TESTS_CHILDPROCESS_H_
