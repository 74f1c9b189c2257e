#pragma once
// The HTTP/1.1 server.
//
// Asio I/O threads (one per processor, each running its own I/O context) own
// the sockets; every connection is a coroutine session on one of them. A
// complete request is handed to a worker pool that grows when every worker is
// busy and retires idle workers, so a blocking handler never holds an I/O
// thread. Only a request whose route the handler reports as never blocking
// (Handler::Resolve; the router's kNonBlocking routes) runs on the I/O thread
// itself: its answer is collected whole and then written by the session. Answers are written
// straight from the handler's thread when the socket takes them at once, else through the
// connection's I/O thread. While the handler runs, the session keeps one read pending on the
// socket: when the client closes its connection the request's Context is cancelled at once, even
// while the handler is blocked. A client that closes only its sending side after pipelining further
// requests waits for their answers: they are all answered, in order, before
// the connection closes.
//
// Limits: request headers over the maximum header size are refused with 431,
// bodies over the maximum body size with 413 (without reading them). A body
// whose length is not certain (a Transfer-Encoding other than a final
// "chunked", or beside a Content-Length) is refused with 400, or 501 for a
// transfer coding the server does not decode, and the connection is closed;
// so are folded header lines and requests without exactly one Host
// (request_parser.hpp). A body takes memory as it arrives, never for its
// announced length; a failed allocation while a request is read ends that
// connection only (503).
// Time-outs: the read time-out bounds the reading of a whole request, from the
// moment the server waits for it (an idle keep-alive connection included);
// the write time-out bounds each write of the answer; 0 means none.
//
// Beside them, and whatever they are, a progress bound: a request's head must
// be complete within it from its first byte, every read of its body and every
// write of the answer must move within it, and so must the bytes of an answer
// the kernel has taken but not yet delivered. A connection whose client stops
// sending its request or stops reading its answer is closed after that long
// (60 s by default, as nginx does). An idle keep-alive connection between
// requests is not affected: only the read time-out ends it.
//
// Memory: an answer waiting for a slow client is held once, in the copy the
// connection writes from; one given as StaticData is not copied at all.
// Descriptors: an accept that finds none free is logged (at most once a
// second), the open connections are served on, and the waiting connection is
// accepted a moment after a descriptor comes free.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/http/router.hpp"
#include "tools/logging/logger.hpp"

namespace tools::http {

inline constexpr std::int64_t kDefaultMaxHeaderBytes = 1 << 20;
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 64ull << 20;
inline constexpr std::chrono::milliseconds kDefaultProgressTimeout = std::chrono::seconds(60);

// The name of the server's I/O threads, the only threads that run the
// routes that never block.
inline constexpr std::string_view kIOThreadName = "http-io";

// The error Start returns after Shutdown or Close.
inline constexpr std::string_view kServerClosedText = "http: Server closed";
struct ServerClosed {};

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port (see Port())
  std::chrono::seconds read_timeout{0};
  std::chrono::seconds write_timeout{0};
  // Maximum size of the request line and headers, in MiB; 0 = kDefaultMaxHeaderBytes.
  std::int64_t max_header_size_mib = 0;
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // I/O threads; 0 = one per processor.
  unsigned io_threads = 0;
  // The progress bound (see above); not a setting of the programs, tests shorten it.
  std::chrono::milliseconds progress_timeout = kDefaultProgressTimeout;
  // Where the server's own failures go (an accept that finds no free
  // descriptor, a worker thread that cannot start), each at most once a
  // second; the standard log when unset.
  std::shared_ptr<const logging::Logger> error_log{};
};

// "host:port", an IPv6 host in brackets ("[::1]:6056").
std::string ListenAddress(std::string_view host, int port);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The listen address, as ListenAddress gives it.
  const std::string& Addr() const;
  // Binds the listen address (Start does it when not done yet).
  Status Listen();
  // The bound port once listening (useful with port 0), else 0.
  std::uint16_t Port() const;

  // Serves until Shutdown or Close; every request Context derives from base.
  // Returns the bind error at once, else the "http: Server closed" error
  // (payload ServerClosed) once shutdown began.
  Status Start(const Context& base);

  // Graceful shutdown: stops accepting, closes idle connections and waits for
  // the requests in flight until they end or ctx ends (its error then).
  Status Shutdown(const Context& ctx);
  // Closes every connection at once; requests in flight see their Context end.
  void Close();

  struct Impl;
  // Use NewServer.
  explicit Server(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Server> NewServer(std::shared_ptr<Handler> handler, ServerConfig config);

}  // namespace tools::http
