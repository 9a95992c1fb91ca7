// roomcs: a host of the room client module.
//
//   roomcs demo   three members in a room on an embedded room server
//   roomcs chat   an interactive member of a room on a room server
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "DIDiroVu/Version.h"
#include "tools/roomcs/Chat.h"
#include "tools/roomcs/Demo.h"

namespace {

// Goes to stdout when help is asked for, from main, Demo and Chat alike; a wrong call gets the one
// line of Usage instead. The figures are typed by hand: room 7 repeats DemoOptions::roomId and
// status 2 repeats what Usage returns, so a change there needs one here.
const char kUsage[] =
    "usage: roomcs demo [--room N] [--server HOST:PORT]...\n"
    "       roomcs chat --server HOST:PORT --room N --user ID --name NAME\n"
    "                   [--connect-timeout MS] [--token TOKEN | --token-file FILE]\n"
    "                   [--tls-ca FILE [--tls-name NAME]]\n"
    "       roomcs [COMMAND] --help\n"
    "       roomcs --version\n"
    "\n"
    "A host of the room client module.\n"
    "\n"
    "roomcs demo\n"
    "  Starts a room server on 127.0.0.1 (a free port), logs three members\n"
    "  (alice, bob, carol) into one room through the module and TCP, shows\n"
    "  the member tables as they join and leave, sends control and data\n"
    "  payloads between them, logs them out and prints a timeline of what\n"
    "  each saw. Exits 0 when everything arrived, 1 otherwise.\n"
    "  --room N               the room id to use (default 7)\n"
    "  --server HOST:PORT     log in at this running server instead; given\n"
    "                         again, each member in turn at the next one (the\n"
    "                         nodes of a cluster)\n"
    "\n"
    "roomcs chat\n"
    "  Joins a room and reads lines from standard input: each line is sent\n"
    "  to the room as a control payload; /who lists the members, /quit (or\n"
    "  the end of input) logs out. Joins, leaves and the others' messages\n"
    "  show as they arrive. Exits 0 after logging out, 1 when the server is\n"
    "  unreachable, the login fails or times out, or the connection is lost.\n"
    "  --server HOST:PORT     the room server (for example 127.0.0.1:4000)\n"
    "  --room N               the room id, a 32-bit signed integer\n"
    "  --user ID              your user id, a 32-bit signed integer\n"
    "  --name NAME            your name as the others see it\n"
    "  --connect-timeout MS   give up connecting after MS milliseconds\n"
    "                         (default 5000)\n"
    "  --token TOKEN          proves your identity to a server that checks\n"
    "                         identities (roomd token makes one); other users\n"
    "                         see it in the process list\n"
    "  --token-file FILE      the token read from FILE (white space around it\n"
    "                         ignored) instead\n"
    "                         Without either, the token comes from the\n"
    "                         environment variable DIDIROVU_TOKEN, if set.\n"
    "  --tls-ca FILE          speak TLS and trust the server only with a\n"
    "                         certificate that this CA file (PEM) vouches for\n"
    "  --tls-name NAME        the name the certificate must bear (default: the\n"
    "                         server's host); only with --tls-ca\n"
    "\n"
    "Wrong arguments exit with status 2.\n";

// A wrong call: one line, status 2.
int Usage(const std::string& problem) {
  // Written to stderr to keep it apart from the help and version text on stdout. Handing back 2
  // lets a caller write `return Usage(...)` and carry the status out through main.
  fprintf(stderr, "roomcs: %s (roomcs --help shows the usage)\n", problem.c_str());
  return 2;
}

// Takes the whole of `text` as a decimal number from `low` to `high`, both included. `value` is
// written only on success, so a caller's default outlives a bad argument.
bool ParseInteger(const std::string& text, long long low, long long high, long long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll leaves errno alone when it succeeds, so a value left by an earlier call would make a
  // good number look like an overflow.
  errno = 0;
  const long long parsed = strtoll(text.c_str(), &end, 10);
  // "99999999999999999999" comes back as LLONG_MAX with errno set, and is refused for that even if
  // `high` would admit it. "12ms" stops at the 'm' and "abc" at its first character, so *end is
  // not the terminator and both fail.
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// The range is checked as long long, before the cast: 2147483648 is refused here instead of
// turning into another id. Negative ids pass.
bool ParseInt32(const std::string& text, int32_t* value) {
  long long parsed = 0;
  if (!ParseInteger(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                    &parsed)) {
    return false;
  }
  *value = static_cast<int32_t>(parsed);
  return true;
}

// HOST:PORT, the host possibly in brackets ([::1]:4000).
bool ParseServer(const std::string& text, std::string* host, uint16_t* port) {
  // The last colon parts host from port, so that an IPv6 host keeps its own colons: "[::1]:4000"
  // splits at index 5 into "[::1]" and "4000". A text without a colon has no port, and one that
  // starts with its only colon has no host; both are refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string name = text.substr(0, colon);
  // The brackets are notation only, so `host` gets the bare "::1". "[]" leaves an empty name,
  // which the next check refuses.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  long long number = 0;
  // The bounds keep the cast to uint16_t exact and rule out port 0, which names no port to connect
  // to. Both outputs are set only after host and port have passed.
  if (name.empty() || !ParseInteger(text.substr(colon + 1), 1, 65535, &number)) return false;
  *host = name;
  *port = static_cast<uint16_t>(number);
  return true;
}

// The environment variable a token may come from instead of the command line.
const char kTokenVariable[] = "DIDIROVU_TOKEN";

// Cuts white space at the two ends only; what stands inside stays. For " ab\r\n", `first` is 1 and
// the last kept index is 2, which gives a length of 2 and the result "ab".
std::string Trimmed(const std::string& text) {
  const char* const space = " \t\r\n";
  const size_t first = text.find_first_not_of(space);
  // Text of nothing but white space ends here, since the arithmetic below needs at least one
  // character to keep.
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The token in `path`, white space around it ignored; false with `problem`
// when the file cannot be read or holds none.
bool ReadTokenFile(const std::string& path, std::string* token, std::string* problem) {
  std::ifstream file(path, std::ios::binary);
  // The message reads errno right after the failed open, before another call can change it.
  if (!file) {
    *problem = "cannot read the token file " + path + ": " + strerror(errno);
    return false;
  }
  std::ostringstream text;
  // An empty file inserts no characters and sets the fail bit of `text`, but str() still gives an
  // empty string, so that case ends in the "holds no token" answer below.
  text << file.rdbuf();
  *token = Trimmed(text.str());
  if (token->empty()) {
    *problem = "the token file " + path + " holds no token";
    return false;
  }
  return true;
}

// Arguments are taken from left to right and the first problem or --help ends the run, so "--help"
// after a bad argument is not reached. A repeated --room overwrites the earlier one, while each
// --server adds to the list.
int Demo(int argc, char** argv) {
  roomcs::DemoOptions options;
  // Index 0 is the program and index 1 the command, which main has already matched.
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--room") {
      if (i + 1 >= argc) return Usage("--room needs a value");
      // `++i` steps onto the value, so argv[i] in the message below names the bad value and not
      // the option.
      if (!ParseInt32(argv[++i], &options.roomId)) {
        return Usage(std::string("bad room id: ") + argv[i]);
      }
      continue;
    }
    if (argument == "--server") {
      if (i + 1 >= argc) return Usage("--server needs a value");
      std::pair<std::string, uint16_t> server;
      if (!ParseServer(argv[++i], &server.first, &server.second)) {
        return Usage(std::string("bad server (expected HOST:PORT): ") + argv[i]);
      }
      // The order of the command line is kept, because DemoOptions assigns members to servers by
      // position.
      options.servers.push_back(server);
      continue;
    }
    return Usage("unknown argument for demo: " + argument);
  }
  return roomcs::RunDemo(options);
}

// Collects the options in one pass, then checks what depends on several of them, so that their
// order on the command line does not matter. Nothing connects until RunChat, and its result
// becomes the exit status.
int Chat(int argc, char** argv) {
  roomcs::ChatOptions options;
  bool haveServer = false;
  bool haveRoom = false;
  bool haveUser = false;
  bool haveName = false;
  bool haveToken = false;
  std::string tokenFile;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    // Tested before a value is looked for, so that a misspelt last option is called unknown and
    // not said to lack a value. It also means the final else of the chain below can only be
    // --connect-timeout: a new option has to be added both here and there.
    if (argument != "--server" && argument != "--room" && argument != "--user" &&
        argument != "--name" && argument != "--connect-timeout" && argument != "--token" &&
        argument != "--token-file" && argument != "--tls-ca" && argument != "--tls-name") {
      return Usage("unknown argument for chat: " + argument);
    }
    if (i + 1 >= argc) return Usage(argument + " needs a value");
    const std::string value = argv[++i];
    if (argument == "--server") {
      if (!ParseServer(value, &options.host, &options.port)) {
        return Usage("bad server (expected HOST:PORT): " + value);
      }
      haveServer = true;
    } else if (argument == "--room") {
      if (!ParseInt32(value, &options.roomId)) return Usage("bad room id: " + value);
      haveRoom = true;
    } else if (argument == "--user") {
      if (!ParseInt32(value, &options.userId)) return Usage("bad user id: " + value);
      haveUser = true;
    } else if (argument == "--name") {
      if (value.empty()) return Usage("the name must not be empty");
      options.name = value;
      haveName = true;
    } else if (argument == "--token") {
      // Each of the two options checks for the other, so the clash is found whichever comes first.
      if (!tokenFile.empty()) return Usage("--token and --token-file exclude each other");
      options.token = value;
      haveToken = true;
    } else if (argument == "--token-file") {
      if (haveToken) return Usage("--token and --token-file exclude each other");
      tokenFile = value;
    } else if (argument == "--tls-ca") {
      options.tlsCaFile = value;
    } else if (argument == "--tls-name") {
      options.tlsName = value;
    } else {
      long long timeout = 0;
      // The upper bound is ten minutes, which also fits an int when the value is narrowed below.
      if (!ParseInteger(value, 1, 600000, &timeout)) {
        return Usage("bad connect timeout (1 to 600000 ms): " + value);
      }
      options.connectTimeoutMs = static_cast<int>(timeout);
    }
  }
  // The have flags are needed because any 32-bit value is a legal room or user id, which leaves no
  // number to stand for "not given".
  if (!haveServer) return Usage("chat needs --server HOST:PORT");
  if (!haveRoom) return Usage("chat needs --room N");
  if (!haveUser) return Usage("chat needs --user ID");
  if (!haveName) return Usage("chat needs --name NAME");
  // The file is read only now, after the required options are known to be there. The order of
  // sources is the command line first, then the environment.
  if (!tokenFile.empty()) {
    std::string problem;
    if (!ReadTokenFile(tokenFile, &options.token, &problem)) return Usage(problem);
  } else if (!haveToken) {
    // Reached only when neither option gave a token. The variable is trimmed like a token file,
    // whereas the value of --token is used exactly as typed.
    const char* fromEnvironment = getenv(kTokenVariable);
    if (fromEnvironment != nullptr) options.token = Trimmed(fromEnvironment);
  }
  // Without a CA the link is plain TCP: a name would be checked by nothing.
  if (!options.tlsName.empty() && options.tlsCaFile.empty()) {
    return Usage("--tls-name needs --tls-ca FILE (without a CA no certificate is checked)");
  }
  return roomcs::RunChat(options);
}

}  // namespace

int main(int argc, char** argv) {
  // A server that vanishes must end a write with an error, not the process.
  signal(SIGPIPE, SIG_IGN);
  // Without a command argv[1] is no argument to read, so this check must come first.
  if (argc < 2) return Usage("no command given; usage: roomcs demo | chat | --help | --version");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    fputs(kUsage, stdout);
    return 0;
  }
  if (command == "--version") {
    printf("roomcs %s\n", DIDIROVU_VERSION_STRING);
    return 0;
  }
  // The command gets the full argv and skips the first two entries itself.
  if (command == "demo") return Demo(argc, argv);
  if (command == "chat") return Chat(argc, argv);
  return Usage("unknown command: " + command);
}
