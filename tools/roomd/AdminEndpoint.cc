/*
 * Answers HTTP requests about a running room server. Impl's constructor sets the limits and
 * registers the routes; Start binds on the caller's thread and then hands the accept loop to
 * thread_, and Stop ends that loop and joins the thread. A request first meets the token check;
 * the metrics and room routes then take a fresh State() and pass it to the AdminPages functions
 * that write the body. The handlers use the server through a raw pointer, so it has to outlive
 * this object.
 */
#include "tools/roomd/AdminEndpoint.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <httplib.h>
#include <chrono>
#include <thread>

#include "tools/roomd/AdminPages.h"
#include "tools/roomd/CoreBridge.h"

namespace roomd {
namespace {

const char kJson[] = "application/json";
const char kText[] = "text/plain; charset=utf-8";
// The text exposition format's media type.
const char kMetrics[] = "text/plain; version=0.0.4; charset=utf-8";

// A room id in a path: a decimal 32-bit integer and nothing else.
bool ParseRoomId(const std::string& text, int32_t* id) {
  // The longest valid id, "-2147483648", has 11 characters. The cap also keeps the number far
  // inside long long, so strtoll cannot overflow and errno needs no check.
  if (text.empty() || text.size() > 11) return false;
  char* end = nullptr;
  const long long value = strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  *id = static_cast<int32_t>(value);
  return true;
}

}  // namespace

// Keeps httplib out of the public header. The route handlers capture `this`, so the object must
// stay at one address while the server runs.
class AdminEndpoint::Impl {
 public:
  Impl(Options options, RoomServer* server) : options_(std::move(options)), server_(server) {
    // A pool of no threads would accept requests and never answer them, so 0 becomes 1.
    const size_t threads = options_.threads == 0 ? 1 : options_.threads;
    // `threads` is captured by value because httplib calls this when it starts listening, long
    // after the constructor has returned. The server owns the pool it is given.
    http_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // A kept-alive connection holds a pool thread while it idles: keep
    // that short, so that a scraper and a browser leave room for others.
    http_.set_keep_alive_max_count(100);
    http_.set_keep_alive_timeout(1);
    http_.set_read_timeout(std::chrono::seconds(5));
    http_.set_write_timeout(std::chrono::seconds(5));
    // Runs ahead of the routing, so with a token set it covers every path, /healthz and /readyz
    // included: a probe must send the header too. Unhandled lets the request go on to its route,
    // Handled ends it with the 401.
    http_.set_pre_routing_handler([this](const httplib::Request& request,
                                         httplib::Response& response) {
      if (Authorised(request)) return httplib::Server::HandlerResponse::Unhandled;
      response.status = 401;
      response.set_header("WWW-Authenticate", "Bearer realm=\"roomd\"");
      response.set_content("401 a bearer token is required (Authorization: Bearer TOKEN)\n", kText);
      return httplib::Server::HandlerResponse::Handled;
    });
    http_.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(MetricsText(State()), kMetrics);
    });
    // Says only that the endpoint itself answers; whether the server can take members is the
    // question of /readyz.
    http_.Get("/healthz", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("ok\n", kText);
    });
    http_.Get("/readyz", [this](const httplib::Request&, httplib::Response& response) {
      std::string why;
      if (Ready(&why)) {
        response.set_content("ready\n", kText);
      } else {
        response.status = 503;
        response.set_content("not ready: " + why + "\n", kText);
      }
    });
    http_.Get("/api/rooms", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(RoomsJson(State()), kJson);
    });
    http_.Get(R"(/api/rooms/([^/]+))",
              [this](const httplib::Request& request, httplib::Response& response) {
                int32_t id = 0;
                std::string json;
                // The pattern admits any single path segment, so a text that is no number and a
                // room that does not exist both end in the 404. State() is not built for an id
                // that fails to parse.
                if (!ParseRoomId(request.matches[1], &id) || !RoomJson(State(), id, &json)) {
                  response.status = 404;
                  response.set_content("{\"error\":\"no such room\"}", kJson);
                  return;
                }
                response.set_content(json, kJson);
              });
    http_.Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Cache-Control", "no-store");
      // The page's own script only, no other source.
      response.set_header("Content-Security-Policy",
                          "default-src 'none'; script-src 'unsafe-inline'; "
                          "style-src 'unsafe-inline'; connect-src 'self'");
      response.set_content(StatusPage(), "text/html; charset=utf-8");
    });
  }

  // The thread must be joined before the members go: destroying a joinable std::thread ends the
  // process.
  ~Impl() { Stop(); }

  // Binding happens here and not on the new thread, so that a port already taken is reported to
  // the caller at once.
  bool Start(std::string* error) {
    if (thread_.joinable()) {
      *error = "the admin endpoint is already started";
      return false;
    }
    int port = options_.port;
    if (port == 0) {
      port = http_.bind_to_any_port(options_.address);
    } else if (!http_.bind_to_port(options_.address, port)) {
      port = -1;
    }
    // Both ways of binding meet here: bind_to_any_port returns the port it picked or a negative
    // number, and a failed bind_to_port was turned into -1 above.
    if (port <= 0) {
      *error = "cannot listen on " + options_.address + " port " + std::to_string(options_.port) +
               " for the admin endpoint";
      return false;
    }
    port_ = static_cast<uint16_t>(port);
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    // Stop must find the server running, or it would not end the loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!http_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  uint16_t port() const { return port_; }

  void Stop() {
    // A joinable thread_ is the mark of a started endpoint, which makes a second Stop, or one
    // without a Start, do nothing.
    if (!thread_.joinable()) return;
    http_.stop();
    thread_.join();
  }

 private:
  bool Authorised(const httplib::Request& request) const {
    if (options_.token.empty()) return true;
    const std::string expected = "Bearer " + options_.token;
    const std::string given = request.get_header_value("Authorization");
    // Compared in constant time, so that the answer's time tells nothing.
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
  }

  bool Ready(std::string* why) const {
    if (server_->port() == 0 || server_->bridge().stopping()) {
      *why = "not listening";
      return false;
    }
    if (options_.clusterConnected && !options_.clusterConnected()) {
      *why = "not connected to the cluster";
      return false;
    }
    return true;
  }

  // Gathers all that a page shows in one value, so that the page functions need no access to the
  // server. Counters and rooms are read one after the other, so they can differ by what happened
  // in between.
  AdminState State() const {
    AdminState state;
    state.counters = server_->counters();
    state.rooms = server_->bridge().Rooms();
    // Three states: -1 without a cluster, 0 for a link that is down, 1 for one that is up.
    // MetricsText leaves out the cluster metrics for -1.
    state.clusterConnected = options_.clusterConnected ? (options_.clusterConnected() ? 1 : 0) : -1;
    state.node = options_.node;
    // The two clocks are read together because RoomJson uses the pair to turn a steady login time
    // into a date.
    state.wallNow = std::chrono::system_clock::now();
    state.steadyNow = Clock::now();
    return state;
  }

  const Options options_;
  RoomServer* const server_;
  httplib::Server http_;
  std::thread thread_;
  uint16_t port_ = 0;
};

AdminEndpoint::AdminEndpoint(Options options, RoomServer* server)
    : impl_(new Impl(std::move(options), server)) {}

// Defined here, where Impl is complete, since unique_ptr must be able to delete it.
AdminEndpoint::~AdminEndpoint() = default;

bool AdminEndpoint::Start(std::string* error) { return impl_->Start(error); }

uint16_t AdminEndpoint::port() const { return impl_->port(); }

void AdminEndpoint::Stop() { impl_->Stop(); }

// Only numeric addresses parse, so a name such as "localhost" gives false.
bool AdminEndpoint::IsLoopback(const std::string& address) {
  in_addr v4;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // ::ffff:127.x.x.x
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace roomd
