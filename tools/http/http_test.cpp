/*
 * Exercises the HTTP stack at two levels. Routing, middleware, request contexts and the request
 * parser run in process through ServeForTest and Engine::Resolve. The real server runs over
 * loopback sockets through ServerFixture and a blocking Client. ServerFixture listens on port 0
 * and runs Start on its own thread; its destructor calls Shutdown with a five-second limit and
 * then joins. Client keeps unparsed bytes in its buffer so pipelined answers can be read one after
 * another. ServerSideEstablished reads the kernel's TCP table for clients that never read.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http.hpp>
#include <climits>
#include <cstdlib>
#include <future>
#include <limits>
#include <new>
#include <thread>

#include "tools/core/rendezvous.hpp"
#include "tools/http/request_parser.hpp"
#include "tools/http/router.hpp"
#include "tools/http/server.hpp"
#include "tools/http/testing.hpp"
#include "tools/http/worker_pool.hpp"
#include "tools/testing/failing-alloc/failing_alloc.hpp"

namespace tools::http {
namespace {

using namespace std::chrono_literals;

// ---- routing and middleware (in-process) ------------------------------------------

HandlerFunc Echo(std::string name) {
  // Each answer names the matched route pattern (FullPath) and every path parameter in order, so a
  // case's expected body shows which route won and what it bound.
  return [name](RequestContext& c) {
    std::string out = name + " " + c.FullPath();
    for (const auto& p : c.Params()) out += " " + p.key + "=" + p.value;
    c.String(200, out);
  };
}

TEST(HttpRouter, MatchesRoutesTable) {
  auto e = NewEngine();
  e->GET("/api/health-check", Echo("health"));
  auto api = e->Group("/api/v1");
  api.GET("/info", Echo("info"));
  api.POST("/get-rows", Echo("rows"));
  // The static route below, registered after this parameter route, must still win for its exact
  // path.
  api.GET("/entity/:entity_type/:action_type/:id/dependencies", Echo("deps"));
  api.GET("/entity/dataset/special/1/dependencies", Echo("static"));
  // A catch-all parameter binds the rest of the path including its leading slash, as the swagger
  // rows show.
  e->GET("/swagger/*any", Echo("swagger"));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // Any unmatched method or path, including a trailing slash or an empty parameter segment, falls
  // to the default 404 text.
  const std::vector<Case> cases = {
      {"GET", "/api/health-check", 200, "health /api/health-check"},
      {"GET", "/api/v1/info", 200, "info /api/v1/info"},
      {"GET", "/api/v1/info?x=1", 200, "info /api/v1/info"},
      {"POST", "/api/v1/get-rows", 200, "rows /api/v1/get-rows"},
      {"GET", "/api/v1/get-rows", 404, "404 page not found"},  // wrong method
      {"POST", "/api/v1/info", 404, "404 page not found"},
      {"GET", "/api/v1/info/", 404, "404 page not found"},
      {"GET", "/api/v1/nothing", 404, "404 page not found"},
      {"GET", "/api/v1/entity/dataset/deleted/42/dependencies", 200,
       "deps /api/v1/entity/:entity_type/:action_type/:id/dependencies entity_type=dataset "
       "action_type=deleted id=42"},
      // A static route wins over the parameter route.
      {"GET", "/api/v1/entity/dataset/special/1/dependencies", 200,
       "static /api/v1/entity/dataset/special/1/dependencies"},
      // Parameters are decoded.
      {"GET", "/api/v1/entity/data%20set/x/7/dependencies", 200,
       "deps /api/v1/entity/:entity_type/:action_type/:id/dependencies entity_type=data set "
       "action_type=x id=7"},
      {"GET", "/api/v1/entity//x/7/dependencies", 404, "404 page not found"},
      {"GET", "/swagger/index.html", 200, "swagger /swagger/*any any=/index.html"},
      {"GET", "/swagger/", 200, "swagger /swagger/*any any=/"},
      {"GET", "/swagger/a/b.js", 200, "swagger /swagger/*any any=/a/b.js"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    // ServeForTest runs the engine on an in-memory request and returns the parsed answer; no
    // socket is involved.
    auto r = ServeForTest(*e, {.method = tc.method, .target = tc.target});
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
  }
}

// Resolve matches a request to its route without running it. It returns whether the route was
// registered with kNonBlocking and sets FullPath. With no match it returns false and leaves
// FullPath empty.
TEST(HttpRouter, ResolveTellsWhichRoutesNeverBlock) {
  auto e = NewEngine();
  e->GET("/api/health-check", kNonBlocking, Echo("health"));
  e->GET("/api/v1/info", Echo("info"));
  auto api = e->Group("/api/v2");
  api.GET("/:id", kNonBlocking, Echo("param"));
  struct Case {
    std::string method, target;
    bool non_blocking;
    std::string route;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/health-check", true, "/api/health-check"},
      {"GET", "/api/v1/info", false, "/api/v1/info"},
      {"GET", "/api/v2/7", true, "/api/v2/:id"},
      {"POST", "/api/health-check", false, ""},  // no route: the 404 chain
      {"GET", "/nothing", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    Request req;
    req.method = tc.method;
    req.target = req.path = tc.target;
    RequestContext c(std::move(req), Context::Background(), nullptr);
    EXPECT_EQ(e->Resolve(c), tc.non_blocking);
    EXPECT_EQ(c.FullPath(), tc.route);
  }
  // Routes resolved by the server and routes resolved by ServeHTTP itself answer alike.
  auto r = ServeForTest(*e, {.method = "GET", .target = "/api/v2/7"});
  EXPECT_EQ(r.body, "param /api/v2/:id id=7");
}

// Each mark pushes "name>" before calling Next and "<name" after it, so the trace shows the
// nesting. An aborting mark sets 403 and returns without Next, so nothing deeper runs, but the
// outer marks still unwind.
TEST(HttpRouter, MiddlewareOrderAndAbort) {
  std::vector<std::string> trace;
  auto mark = [&trace](std::string name, bool abort = false) -> HandlerFunc {
    return [&trace, name, abort](RequestContext& c) {
      trace.push_back(name + ">");
      if (abort) {
        c.AbortWithStatus(403);
        trace.push_back(name + "!");
        return;
      }
      c.Next();
      trace.push_back("<" + name);
    };
  };
  auto e = NewEngine();
  e->Use(mark("a"), mark("b"));
  // Group middleware runs after the engine's own and only for routes in that group.
  auto g = e->Group("/g", mark("g"));
  g.GET("/ok", [&trace](RequestContext& c) {
    trace.push_back("h");
    c.Status(201);
  });
  auto stop = e->Group("/stop", mark("s", true));
  stop.GET("/x", [&trace](RequestContext&) { trace.push_back("never"); });
  e->GET("/two", mark("m"), [&trace](RequestContext& c) {
    trace.push_back("h2");
    c.Abort();  // aborting in the last handler still lets middleware finish
  });

  struct Case {
    std::string target;
    int status;
    std::vector<std::string> trace;
  };
  const std::vector<Case> cases = {
      {"/g/ok", 201, {"a>", "b>", "g>", "h", "<g", "<b", "<a"}},
      {"/stop/x", 403, {"a>", "b>", "s>", "s!", "<b", "<a"}},
      {"/two", 200, {"a>", "b>", "m>", "h2", "<m", "<b", "<a"}},
      // No route: the engine's middleware still run around the 404.
      {"/missing", 404, {"a>", "b>", "<b", "<a"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    trace.clear();
    // The trace is shared by every case, so it is cleared before each request.
    auto r = ServeForTest(*e, {.target = tc.target});
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(trace, tc.trace);
  }
}

// CustomRecovery takes an answer writer and a report sink. The report receives the exception text,
// the client sees only the fixed JSON, and the engine serves the next request as usual.
TEST(HttpRouter, RecoveryAnswers500AndNextRequestIsServed) {
  std::string report;
  auto e = NewEngine();
  e->Use(CustomRecovery(
      [](RequestContext& c, const std::string&) {
        c.Data(500, kContentTypeJSON, R"({"Message":"internal server error"})");
      },
      [&](std::string_view r) { report = r; }));
  // The trailing return type makes the lambda void although its body only throws.
  e->GET("/panic", [](RequestContext&) -> void { throw std::runtime_error("boom secret"); });
  e->GET("/ok", [](RequestContext& c) { c.String(200, "fine"); });
  auto r = ServeForTest(*e, {.target = "/panic"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"Message":"internal server error"})");
  EXPECT_NE(report.find("boom secret"), std::string::npos);
  EXPECT_EQ(ServeForTest(*e, {.target = "/ok"}).body, "fine");
}

// Lower-case JSON names; BindJSON below still accepts "NAME" for Name.
struct Rec {
  std::string Name;
  std::int64_t Count = 0;
};
inline auto JsonFields(std::type_identity<Rec>) {
  return std::tuple{json::Field("name", &Rec::Name), json::Field("count", &Rec::Count)};
}
struct UriRec {
  std::string Type;
  std::uint32_t Id = 0;
};
// UriFields maps path parameters by name onto fields; Id is uint32, so a larger number fails to
// bind.
inline auto UriFields(std::type_identity<UriRec>) {
  return std::tuple{UriField("entity_type", &UriRec::Type), UriField("id", &UriRec::Id)};
}

// A single request checks many readers at once. It covers body and URI binding, query decoding
// ('+' to space, %26 to '&'), percent-decoding of cookie values, a missing cookie, and ClientIP
// taking the first X-Forwarded-For entry. The malformed "%zz" parameter does not spoil the others.
TEST(HttpRequestContext, ReadsQueryCookiesHeadersAndBinds) {
  auto e = NewEngine();
  std::string seen;
  e->POST("/e/:entity_type/:id", [&](RequestContext& c) {
    Rec rec;
    auto st = c.BindJSON(rec);
    ASSERT_TRUE(st) << st.error().Text();
    UriRec u;
    auto su = c.BindUri(u);
    ASSERT_TRUE(su) << su.error().Text();
    seen = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", rec.Name, rec.Count, u.Type, u.Id, c.Query("q"),
                       c.Cookie("token").value_or("<none>"), c.Cookie("missing").value_or("<none>"),
                       c.ClientIP());
    c.JSON(200, rec);
  });
  Headers h;
  // The cookie header mixes a percent-encoded value with a quoted one and uses "; " separators.
  h.Add("Cookie", "a=1; token=ab%2Fc%20d; z=\"q\"");
  h.Add("X-Forwarded-For", "203.0.113.9, 10.0.0.1");
  auto r = ServeForTest(*e, {.method = "POST",
                             .target = "/e/dataset/17?q=a+b%26c&m=1&m=2&bad=%zz",
                             .headers = h,
                             .body = R"({"NAME":"x<y","count":3})"});
  EXPECT_EQ(seen, "x<y|3|dataset|17|a b&c|ab/c d|<none>|203.0.113.9");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"name":"x\u003cy","count":3})");
}

// ClientIP tries X-Forwarded-For's first entry, then X-Real-IP, then the remote address without
// its port or IPv6 brackets. A header whose value is not an IP address is passed over.
TEST(HttpRequestContext, ClientIPTable) {
  struct Case {
    std::string xff, real, remote, want;
  };
  const std::vector<Case> cases = {
      {"", "", "192.0.2.1:5555", "192.0.2.1"},
      {"", "", "[2001:db8::1]:5555", "2001:db8::1"},
      {"203.0.113.9", "", "192.0.2.1:5555", "203.0.113.9"},
      {"203.0.113.9, 10.0.0.1", "198.51.100.2", "192.0.2.1:5555", "203.0.113.9"},
      {"cafe, 10.0.0.1", "198.51.100.2", "192.0.2.1:5555",
       "198.51.100.2"},  // malformed list: next header
      {"", "not-an-ip", "192.0.2.1:5555", "192.0.2.1"},
      {"2001:db8::7", "", "192.0.2.1:5555", "2001:db8::7"},
  };
  auto e = NewEngine();
  std::string got;
  e->GET("/", [&](RequestContext& c) { got = c.ClientIP(); });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.xff + "|" + tc.real + "|" + tc.remote);
    Headers h;
    if (!tc.xff.empty()) h.Add("X-Forwarded-For", tc.xff);
    if (!tc.real.empty()) h.Add("X-Real-IP", tc.real);
    // ServeForTest lets the test set the remote address a real socket would have given.
    ServeForTest(*e, {.target = "/", .headers = h, .remote_addr = tc.remote});
    EXPECT_EQ(got, tc.want);
  }
}

// Errors from BindJSON and BindUri must describe the failure without echoing the offending input.
// Three bodies times two binds give six failures. The last request binds "{}" correctly, but its
// id overflows uint32.
TEST(HttpRequestContext, BindErrorsDoNotQuoteInput) {
  auto e = NewEngine();
  std::vector<std::string> errors;
  e->POST("/e/:id", [&](RequestContext& c) {
    Rec rec;
    auto st = c.BindJSON(rec);
    errors.push_back(st ? "ok" : st.error().Text());
    UriRec u;
    auto su = c.BindUri(u);
    errors.push_back(su ? "ok" : su.error().Text());
  });
  // A truncated body, an empty body and a count of the wrong type each fail BindJSON; "SECRETID"
  // fails BindUri each time.
  for (std::string body : {"{\"name\": SECRETVALUE", "", "{\"count\":\"SECRETVALUE\"}"}) {
    ServeForTest(*e, {.method = "POST", .target = "/e/SECRETID", .body = body});
  }
  ServeForTest(*e, {.method = "POST", .target = "/e/99999999999", .body = "{}"});
  // Four requests with two results each.
  ASSERT_EQ(errors.size(), 8u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NE(errors[i], "ok") << i;
    EXPECT_EQ(errors[i].find("SECRET"), std::string::npos) << errors[i];
  }
  EXPECT_EQ(errors[6], "ok");
  EXPECT_NE(errors[7], "ok");  // out of range for uint32
}

// A body observer registered in middleware sees every streamed chunk. Size is -1 before anything
// is written. Afterwards it counts body bytes only: 7 + 7 = 14 for the two chunks, without the
// chunk framing.
TEST(HttpRequestContext, ObserversSeeStreamedBodyAndSizes) {
  auto e = NewEngine();
  std::string observed;
  std::int64_t size_before = 0, size_after = 0;
  e->Use([&](RequestContext& c) {
    c.ObserveBody([&observed](std::string_view b) { observed.append(b); });
    size_before = c.Size();
    c.Next();
    size_after = c.Size();
  });
  e->GET("/s", [](RequestContext& c) {
    c.Header("Transfer-Encoding", "chunked");
    c.Header("Content-Type", "application/x-ndjson");
    // Flush sends the head before any chunk; the handler set Transfer-Encoding itself.
    ASSERT_TRUE(c.Flush());
    ASSERT_TRUE(c.WriteChunk("{\"a\":1}"));
    ASSERT_TRUE(c.WriteChunk("{\"b\":2}"));
  });
  auto r = ServeForTest(*e, {.target = "/s"});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body, "{\"a\":1}{\"b\":2}");
  // The handler set Transfer-Encoding itself; find equal to rfind means the field appears only
  // once in the raw answer.
  EXPECT_EQ(r.raw.find("Transfer-Encoding: chunked"), r.raw.rfind("Transfer-Encoding: chunked"));
  EXPECT_EQ(size_before, -1);
  EXPECT_EQ(size_after, 14);
  EXPECT_EQ(observed, "{\"a\":1}{\"b\":2}");

  // Nothing written: status 200, size -1, empty body with Content-Length 0.
  auto e2 = NewEngine();
  std::int64_t size = 0;
  e2->Use([&](RequestContext& c) {
    c.Next();
    size = c.Size();
  });
  // A handler that writes nothing still yields 200 with Content-Length 0, and Size stays -1.
  e2->GET("/n", [](RequestContext&) {});
  auto r2 = ServeForTest(*e2, {.target = "/n"});
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(r2.headers.Get("Content-Length"), "0");
}

// The status is fixed once body bytes are written or after AbortWithStatus; later Status calls
// have no effect. A HEAD answer keeps the Content-Length a GET would have (4 for "body") but sends
// no body.
TEST(HttpRequestContext, StatusIsFixedOnceBodyIsWritten) {
  auto e = NewEngine();
  e->GET("/late", [](RequestContext& c) {
    c.String(201, "x");
    c.Status(500);  // too late: the answer has begun
  });
  e->GET("/abort", [](RequestContext& c) {
    c.AbortWithStatus(401);
    c.Status(500);
  });
  e->HEAD("/head", [](RequestContext& c) { c.String(200, "body"); });
  EXPECT_EQ(ServeForTest(*e, {.target = "/late"}).status, 201);
  auto r = ServeForTest(*e, {.target = "/abort"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "");
  auto h = ServeForTest(*e, {.method = "HEAD", .target = "/head"});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers.Get("Content-Length"), "4");
  EXPECT_EQ(h.raw.find("body"), std::string::npos);
}

// A body's memory follows the bytes that arrived, never the length the
// client announced.
TEST(HttpRequestParser, BodyGrowsWithTheBytesThatArrive) {
  // Each case announces a large body, then sends a single body byte. The parser must still wait
  // for more, hold exactly "x" and have under 64 KiB of capacity, so nothing was reserved from the
  // announced size.
  struct Case {
    std::string name;
    std::string head;
    std::string body_bytes;
  };
  const std::vector<Case> cases = {
      {"content length", "Content-Length: 67108864", "x"},
      {"one large chunk", "Transfer-Encoding: chunked", "4000000\r\nx"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req;
    detail::RequestParser p(req);
    // eager makes put go on into the body in the same call that finishes the head.
    p.eager(true);
    p.body_limit(kDefaultMaxBodyBytes);
    std::string bytes = "POST / HTTP/1.1\r\nHost: t\r\n" + tc.head + "\r\n\r\n" + tc.body_bytes;
    std::string_view rest = bytes;
    boost::beast::error_code ec;
    // put returns how many bytes it took; zero with no error means it needs more input, so the
    // loop stops.
    while (!rest.empty()) {
      std::size_t n = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      if (ec || n == 0) break;
      rest.remove_prefix(n);
    }
    // need_more is the expected result when the input ends in the middle of the body.
    EXPECT_TRUE(!ec || ec == boost::beast::http::error::need_more) << ec.message();
    EXPECT_FALSE(p.is_done());
    EXPECT_EQ(req.body, "x");
    EXPECT_LT(req.body.capacity(), 64u << 10);
  }
}

// IPv6 hosts are bracketed once, an already bracketed host is left as it is, and names and IPv4
// addresses pass through.
TEST(HttpServer, ListenAddressBracketsIPv6) {
  EXPECT_EQ(ListenAddress("127.0.0.1", 6056), "127.0.0.1:6056");
  EXPECT_EQ(ListenAddress("::1", 6056), "[::1]:6056");
  EXPECT_EQ(ListenAddress("[::1]", 6056), "[::1]:6056");
  EXPECT_EQ(ListenAddress("localhost", 80), "localhost:80");
}

// WorkerPool is built with a 100 ms argument. Four jobs blocked on the gate occupy four threads,
// so the fifth job runs at once only if the pool starts another thread. After the release,
// WaitAllRetired waits for the idle workers to exit, and none is left.
TEST(HttpWorkerPool, GrowsWhenBusyAndRetiresIdleWorkers) {
  WorkerPool pool(100ms);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    pool.Submit([gate, &done] {
      gate.wait();
      ++done;
    });
  }
  // Four blocked jobs need four workers; a fifth job still runs at once.
  std::promise<void> fifth;
  // The fifth job must not wait behind the four blocked ones.
  pool.Submit([&] { fifth.set_value(); });
  EXPECT_EQ(fifth.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(pool.Threads(), 5);
  release.set_value();
  EXPECT_TRUE(pool.WaitAllRetired(4s));
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(pool.Threads(), 0);
}

// ---- real server -------------------------------------------------------------------

// A plain blocking client with a receive time-out, so a missing byte fails the
// test instead of hanging it.
class Client {
 public:
  // receive_buffer, when set, keeps the kernel from taking more than that of
  // an answer the client does not read.
  explicit Client(std::uint16_t port, std::chrono::seconds receive_timeout = 5s,
                  int receive_buffer = 0) {
    // connect's result alone is kept in connected_; the socket options before it are set on the
    // same descriptor.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_RCVTIMEO makes each recv below return -1 after this long with no data, which ReadSome
    // treats as a failure.
    timeval tv{static_cast<time_t>(receive_timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Set before connect, while the receive buffer size can still shape the window the connection
    // offers.
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // TCP_NODELAY sends each small write at once, which the clients that trickle one byte at a
    // time rely on.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Always connects to the IPv4 loopback address.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { Close(); }
  bool Connected() const { return connected_; }
  // The client's own port.
  std::uint16_t LocalPort() const {
    // The kernel-chosen local port, used to find this connection in the kernel's TCP table.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Sends end of stream while the socket can still read answers.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL makes a write to a connection the server closed return an error instead of
      // raising SIGPIPE, so Send reports false.
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until buf_ holds needle; false on time-out or close.
  bool ReadUntil(std::string_view needle) {
    while (buf_.find(needle) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  // Appends up to 64 KiB; returns false on end of stream, error or receive time-out.
  bool ReadSome() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  struct Response {
    int status = 0;
    std::string body;
    std::string connection;
    bool ok = false;
  };
  // Parses exactly one response from buf_ and the socket, leaving any bytes after it in buf_ for
  // the next call. ok stays false when nothing arrived or the bytes did not form a complete
  // response.
  Response ReadResponse() {
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> p;
    // eager lets one put take the head and the body bytes behind it.
    p.eager(true);
    // No body limit: some answers here run to many megabytes.
    p.body_limit(boost::none);
    Response out;
    while (true) {
      boost::beast::error_code ec;
      if (!buf_.empty()) {
        // put may take only part of buf_; what it took is erased and the rest waits for the next
        // step.
        auto n = p.put(boost::asio::buffer(buf_), ec);
        buf_.erase(0, n);
        if (p.is_done()) break;
        if (ec && ec != bhttp::error::need_more) return out;
        // Progress without an error: parse the remaining buffered bytes before reading from the
        // socket.
        if (!ec && n > 0) continue;
      }
      if (!ReadSome()) {
        // Closed or timed out before a single byte: no answer.
        if (!p.got_some()) return out;
        // An answer without a length ends at close; put_eof completes it, and any other incomplete
        // answer fails.
        p.put_eof(ec);
        if (!p.is_done()) return out;
        break;
      }
    }
    out.status = static_cast<int>(p.get().result_int());
    out.body = p.get().body();
    out.connection = std::string(p.get()[bhttp::field::connection]);
    out.ok = true;
    return out;
  }
  // True when the server closed the connection (reads end of stream).
  bool SeesClose() {
    // Blocks up to the receive time-out; a byte of data or a time-out both count as not closed.
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  // The same without waiting: true once the server has closed (or reset) it.
  bool ClosedNow() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
    // EAGAIN or EWOULDBLOCK means open with nothing to read; any other error, such as a reset,
    // counts as closed.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  std::string& Buffer() { return buf_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// extra must end in CRLF when given, so that the final CRLF closes the head.
std::string Get(std::string_view target, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n{}\r\n", target, extra);
}

// True while the server's side of the loopback connection from client_port
// to server_port is established. A client that never reads cannot see the
// server close (the end of stream waits behind the unread answer), so its
// tests watch the server's side in the kernel's table instead.
bool ServerSideEstablished(std::uint16_t server_port, std::uint16_t client_port) {
  // /proc/net/tcp lists IPv4 sockets with hexadecimal ports and state; state 1 is established. The
  // last line matching both ports decides. Without the file the answer is false.
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return false;
  char line[512];
  bool established = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned local_port = 0, remote_port = 0, state = 0;
    if (std::sscanf(line, " %*d: %*x:%x %*x:%x %x", &local_port, &remote_port, &state) == 3 &&
        local_port == server_port && remote_port == client_port) {
      established = state == 1;
    }
  }
  std::fclose(f);
  return established;
}

class ServerFixture {
 public:
  explicit ServerFixture(std::shared_ptr<Engine> e, ServerConfig cfg = {},
                         Context base = Context::Background()) {
    // Any port in the given config is replaced by 0, so the kernel picks a free one, read back
    // after Listen.
    cfg.port = 0;
    server_ = NewServer(std::move(e), cfg);
    auto st = server_->Listen();
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    port_ = server_->Port();
    // Start blocks until the server stops; its status is kept for Result after Join.
    thread_ = std::thread([this, base] { result_ = server_->Start(base); });
  }
  // Shutdown is called even when a test already stopped the server; its status is not checked
  // here.
  ~ServerFixture() {
    auto [ctx, cancel] = Context::Background().WithTimeout(5s);
    (void)server_->Shutdown(ctx);
    // Join may already have run, so the thread is joined only if still joinable.
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t Port() const { return port_; }
  Server& S() { return *server_; }
  void Join() { thread_.join(); }
  const Status& Result() const { return result_; }

 private:
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  Status result_;
};

// Holds a JSON body of several megabytes and a short array.
struct Big {
  std::string Payload;
  std::vector<std::int64_t> Numbers;
};
inline auto JsonFields(std::type_identity<Big>) {
  return std::tuple{json::Field("payload", &Big::Payload), json::Field("numbers", &Big::Numbers)};
}

// An allocation that fails while a request is read ends that connection only,
// with 503 where an answer can still be written; the server goes on.
TEST(HttpServer, FailedAllocationEndsOnlyThatConnection) {
  auto e = NewEngine();
  e->POST("/echo", [](RequestContext& c) { c.String(200, std::to_string(c.Body().size())); });
  e->GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  ServerConfig cfg;
  cfg.io_threads = 1;  // the thread that met the failure serves the next one
  cfg.max_header_size_mib = 8;
  ServerFixture f(e, cfg);
  // Allocations from 1 MiB up are set to fail between sending and reading, so the 4 MiB body or
  // header line runs into it.
  constexpr std::size_t kFailFrom = 1 << 20;
  const std::string big(4 << 20, 'x');
  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: 503, or closed without an answer
  };
  const std::vector<Case> cases = {
      {"body",
       fmt::format("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", big.size(),
                   big),
       503},
      {"chunked body",
       fmt::format("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "{:x}\r\n{}\r\n0\r\n\r\n",
                   big.size(), big),
       503},
      {"header field", Get("/ok", "X-Big: " + big + "\r\n"), 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(f.Port(), 30s);
    tools::testing::FailAllocationsFrom(kFailFrom);
    (void)c.Send(tc.request);  // the server may stop reading
    auto r = c.ReadResponse();
    // Reset before the next client, which the same single I/O thread must serve.
    tools::testing::FailAllocationsFrom(0);
    // A header line too large to hold may end the connection before any answer; if one arrives, it
    // must be 503.
    if (tc.status == 0) {
      if (r.ok) {
        EXPECT_EQ(r.status, 503);
      }
    } else {
      EXPECT_EQ(r.status, tc.status);
      EXPECT_EQ(r.connection, "close");
    }
    // A fresh connection proves the server, and its only I/O thread, went on.
    Client next(f.Port());
    ASSERT_TRUE(next.Send(Get("/ok")));
    EXPECT_EQ(next.ReadResponse().body, "ok");
  }
  // The connection dropped mid-read does not hold a graceful shutdown.
  auto [ctx, cancel] = Context::Background().WithTimeout(20s);
  auto st = f.S().Shutdown(ctx);
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
}

// A 5 MiB payload goes through BindJSON. The client sends Expect: 100-continue and must get the
// interim 100 answer before it sends the body. The same connection then serves a second request.
TEST(HttpServer, AcceptsFiveMegabyteJsonBodyAndKeepsConnection) {
  auto e = NewEngine();
  e->POST("/big", [](RequestContext& c) {
    Big b;
    if (auto st = c.BindJSON(b); !st) {
      c.String(400, st.error().Text());
      return;
    }
    c.String(200, fmt::format("{} {}", b.Payload.size(), b.Numbers.size()));
  });
  ServerFixture f(e);
  std::string payload(5 * 1024 * 1024, 'x');
  // The body is the 5 MiB string plus the JSON framing around it.
  std::string body = R"({"numbers":[1,2,3],"payload":")" + payload + "\"}";
  Client c(f.Port());
  ASSERT_TRUE(c.Connected());
  // curl asks for permission before large bodies; it must not cost a pause.
  ASSERT_TRUE(
      c.Send(fmt::format("POST /big HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                         "Content-Length: {}\r\nExpect: 100-continue\r\n\r\n",
                         body.size())));
  ASSERT_TRUE(c.ReadUntil("100 Continue\r\n\r\n"));
  // The interim answer is dropped so that ReadResponse parses the final one.
  c.Buffer().clear();
  ASSERT_TRUE(c.Send(body));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, fmt::format("{} 3", payload.size()));
  // The same connection serves the next request.
  ASSERT_TRUE(
      c.Send(fmt::format("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{{}}")));
  auto r2 = c.ReadResponse();
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, "0 0");
}

// With max_header_size_mib set to 2, a head about 1000 bytes under 2 MiB passes and one 10 bytes
// over gets 431. A body announced at 2 MiB against the 1 MiB max_body_bytes gets 413 before any
// body is sent. A line that is not HTTP gets 400.
TEST(HttpServer, RefusesOversizedHeaderWith431AndBodyWith413) {
  auto e = NewEngine();
  std::atomic<int> calls{0};
  e->GET("/", [&](RequestContext& c) {
    ++calls;
    c.String(200, "ok");
  });
  e->POST("/", [&](RequestContext& c) {
    ++calls;
    c.String(200, "ok");
  });
  ServerConfig cfg;
  cfg.max_header_size_mib = 2;  // not the default, which is 1 MiB
  static_assert(kDefaultMaxHeaderBytes == (1 << 20));
  cfg.max_body_bytes = 1 << 20;
  ServerFixture f(e, cfg);
  {
    // Just under the limit passes.
    Client c(f.Port());
    ASSERT_TRUE(c.Send(Get("/", "X-Big: " + std::string((2 << 20) - 1000, 'a') + "\r\n")));
    EXPECT_EQ(c.ReadResponse().status, 200);
  }
  {
    Client c(f.Port());
    c.Send(Get("/", "X-Big: " + std::string((2 << 20) + 10, 'a') + "\r\n"));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
  }
  {
    Client c(f.Port());
    c.Send(fmt::format("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", (2 << 20)));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 413);
  }
  {
    Client c(f.Port());
    c.Send("NOT-HTTP\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().status, 400);
  }
  // Only the request just under the header limit reached a handler.
  EXPECT_EQ(calls.load(), 1);
}

// The blocked handler waits on its request Context with a condition variable. Meanwhile, five
// fresh connections on the single I/O thread must each be answered within the client's 5-second
// receive time-out.
TEST(HttpServer, BlockedHandlerDoesNotDelayOthers) {
  auto e = NewEngine();
  std::mutex mu;
  std::condition_variable_any cv;
  bool release = false;
  std::atomic<bool> blocked_started{false};
  e->GET("/block", [&](RequestContext& c) {
    blocked_started = true;
    std::unique_lock lock(mu);
    c.Ctx().Wait(cv, lock, [&] { return release; });  // a blocking, slow peer
    c.String(200, "released");
  });
  e->GET("/fast", [](RequestContext& c) { c.String(200, "fast"); });
  ServerConfig cfg;
  cfg.io_threads = 1;  // even a single I/O thread is never held by a handler
  ServerFixture f(e, cfg);
  Client slow(f.Port());
  ASSERT_TRUE(slow.Send(Get("/block")));
  // Waits up to 2.5 s for the handler to start, so that the fast requests really overlap it.
  for (int i = 0; i < 250 && !blocked_started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(blocked_started);
  for (int i = 0; i < 5; ++i) {
    Client c(f.Port());
    ASSERT_TRUE(c.Send(Get("/fast")));
    auto r = c.ReadResponse();  // fails after the client's 5-second time-out if held up
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "fast");
  }
  {
    std::lock_guard lock(mu);
    // The flag is set under the mutex so that the waiting predicate cannot miss it between its
    // check and its sleep.
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(slow.ReadResponse().body, "released");
}

std::string ThreadName() {
  // Linux limits thread names to 16 bytes with the terminator; 32 leaves room.
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Which thread ran each route: the server's I/O threads (named so) run only
// the routes that never block.
TEST(HttpServer, NonBlockingRouteRunsOnTheIOThread) {
  // Each answer names the running thread and OnIOThread's view of it. kNonBlocking routes answer
  // from the thread named kIOThreadName, the others from "http-worker".
  auto e = NewEngine();
  auto where = [](RequestContext& c) {
    c.String(200, fmt::format("{} {}", ThreadName(), c.OnIOThread() ? "io" : "not io"));
  };
  e->GET("/inline", kNonBlocking, where);
  e->GET("/worker", where);
  ServerFixture f(e);
  struct Case {
    std::string target;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/inline", fmt::format("{} io", kIOThreadName)},
      {"/worker", "http-worker not io"},
      {"/inline", fmt::format("{} io", kIOThreadName)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Client c(f.Port());
    ASSERT_TRUE(c.Send(Get(tc.target)));
    EXPECT_EQ(c.ReadResponse().body, tc.answer);
  }
}

// A failure on the I/O thread is reported from a worker (a report may wait on
// its log sink), and answered as the worker path answers it.
TEST(HttpServer, NonBlockingRouteFailureIsReportedFromAWorker) {
  // Recovery's hook records which thread reports a failure. The throwing route runs twice, but the
  // only report expected comes from http-worker, and the client still gets the 200 and "partial"
  // written before the throw.
  auto e = NewEngine();
  std::mutex mu;
  std::vector<std::string> reported_on;
  e->Use(Recovery([&](std::string_view) {
    std::lock_guard lock(mu);
    reported_on.push_back(ThreadName());
  }));
  std::atomic<int> runs{0};
  e->GET("/throws", kNonBlocking, [&](RequestContext& c) -> void {
    ++runs;
    c.String(200, "partial");
    throw std::runtime_error("x");
  });
  e->GET("/moves", kNonBlocking, [&](RequestContext& c) {
    ++runs;
    // On the I/O thread this route writes, then moves itself to a worker.
    if (c.OnIOThread()) {
      c.String(200, "written on the I/O thread");
      // What was written on the I/O thread does not reach the client: the answer expected is the
      // one written on the worker.
      c.MoveToWorker();
      return;
    }
    c.String(200, ThreadName());
  });
  ServerFixture f(e);
  {
    Client c(f.Port());
    ASSERT_TRUE(c.Send(Get("/throws")));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 200);  // the status was fixed by the first bytes written
    EXPECT_EQ(r.body, "partial");
    std::lock_guard lock(mu);
    EXPECT_EQ(reported_on, std::vector<std::string>{"http-worker"});
  }
  EXPECT_EQ(runs.load(), 2);  // once on the I/O thread, once on a worker
  {
    Client c(f.Port());
    ASSERT_TRUE(c.Send(Get("/moves")));
    EXPECT_EQ(c.ReadResponse().body, "http-worker");
  }
}

// Drops the Date header, the only part of an answer that depends on the moment.
std::string WithoutDate(std::string raw) {
  // Erases from the CRLF before each Date field up to the CRLF that ends it, so the field and one
  // line break go.
  for (std::size_t at; (at = raw.find("\r\nDate: ")) != std::string::npos;) {
    raw.erase(at, raw.find("\r\n", at + 2) - at);
  }
  return raw;
}

// Every handler is registered four ways: on a worker under /w and inline under /i, each for GET
// and HEAD. Each request pattern goes to both, and the raw bytes, apart from Date, must match
// exactly.
TEST(HttpServer, NonBlockingRoutesAnswerTheSameBytesAsWorkerRoutes) {
  auto e = NewEngine();
  const std::string big(200 * 1024, 'b');  // past the automatic flush: a chunked answer
  auto both = [&](std::string_view name, HandlerFunc h) {
    // The braces pass a one-handler chain; the /i routes add kNonBlocking.
    e->Handle("GET", fmt::format("/w/{}", name), {h});
    e->Handle("HEAD", fmt::format("/w/{}", name), {h});
    e->Handle("GET", fmt::format("/i/{}", name), {h}, kNonBlocking);
    e->Handle("HEAD", fmt::format("/i/{}", name), {h}, kNonBlocking);
  };
  both("text", [](RequestContext& c) { c.String(200, "hello"); });
  both("json", [](RequestContext& c) { c.JSON(201, Rec{"a", 1}); });
  // An answer with a status but no body at all.
  both("empty", [](RequestContext& c) { c.AbortWithStatus(204); });
  both("big", [&](RequestContext& c) { c.String(200, big); });
  both("chunks", [](RequestContext& c) {
    c.Header("X-Kind", "stream");
    (void)c.WriteChunk("one");
    (void)c.WriteChunk("two");
  });
  // The throwing variants compare failure handling before any byte, after a buffered write, after
  // a flush and after a large write.
  both("throws", [](RequestContext&) -> void { throw std::runtime_error("x"); });
  both("writes-then-throws", [](RequestContext& c) -> void {
    c.String(200, "part");
    throw std::runtime_error("x");
  });
  both("flushes-then-throws", [](RequestContext& c) -> void {
    (void)c.WriteChunk("part");
    throw std::runtime_error("x");
  });
  both("big-then-throws", [&](RequestContext& c) -> void {
    c.String(200, big);
    throw std::runtime_error("x");
  });
  ServerFixture f(e);
  auto exchange = [&](const std::string& request) {
    Client c(f.Port());
    EXPECT_TRUE(c.Send(request));
    // Reads until the server closes or the receive time-out; each request here ends with a close.
    while (c.ReadSome()) {
    }
    return WithoutDate(c.Buffer());
  };
  for (std::string name : {"text", "json", "empty", "big", "chunks", "throws", "writes-then-throws",
                           "flushes-then-throws", "big-then-throws"}) {
    // "{0}" is filled with w or i through fmt::runtime, since the pattern is only known at run
    // time.
    const std::vector<std::string> requests = {
        "GET /{0}/" + name + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
        "HEAD /{0}/" + name + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
        "GET /{0}/" + name + " HTTP/1.0\r\n\r\n",
        // Pipelined: both answered in order on one connection, then it closes.
        "GET /{0}/" + name + " HTTP/1.1\r\nHost: t\r\n\r\nGET /{0}/" + name +
            " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
    };
    for (const auto& request : requests) {
      SCOPED_TRACE(fmt::format(fmt::runtime(request), "w"));
      std::string worker = exchange(fmt::format(fmt::runtime(request), "w"));
      std::string inline_answer = exchange(fmt::format(fmt::runtime(request), "i"));
      EXPECT_EQ(inline_answer, worker);
      // Routes that throw may end without any answer, so only the others must begin with a status
      // line.
      if (!name.ends_with("throws")) {
        EXPECT_TRUE(worker.starts_with("HTTP/1.")) << worker;
      }
    }
  }
}

// Closing the client while the handler waits must cancel the request Context within a second, well
// short of the handler's own 10-second limit. After that ClientGone is true and writes fail.
TEST(HttpServer, ClientCloseEndsRequestContextWhileHandlerBlocked) {
  auto e = NewEngine();
  std::promise<Context> started;
  std::promise<std::chrono::steady_clock::time_point> ended;
  e->GET("/wait", [&](RequestContext& c) {
    started.set_value(c.Ctx());
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    auto [limit, cancel] = c.Ctx().WithTimeout(10s);
    // The predicate never holds, so only the Context ending wakes this wait.
    limit.Wait(cv, lock, [] { return false; });
    ended.set_value(std::chrono::steady_clock::now());
    EXPECT_TRUE(c.ClientGone());
    EXPECT_FALSE(c.WriteChunk("late"));  // nothing can be written any more
  });
  ServerFixture f(e);
  Client c(f.Port());
  ASSERT_TRUE(c.Send(Get("/wait")));
  auto fut = started.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  Context req_ctx = fut.get();
  // Copied out through the promise; the copy must see the cancellation too.
  EXPECT_FALSE(req_ctx.Done());
  auto closed_at = std::chrono::steady_clock::now();
  c.Close();
  auto end_fut = ended.get_future();
  ASSERT_EQ(end_fut.wait_for(5s), std::future_status::ready);
  EXPECT_LT(end_fut.get() - closed_at, 1s);
  ASSERT_TRUE(req_ctx.Err());
  EXPECT_EQ(req_ctx.Err()->Text(), "context canceled");
}

// The request Context is done once the handler returns, as the kept copy shows. It is also done
// when the base Context given to Start is canceled; then the sleep ends early, and the answer
// still reaches the client.
TEST(HttpServer, RequestContextEndsWithBaseContextAndAfterHandler) {
  auto e = NewEngine();
  std::promise<void> started;
  Context kept;
  e->GET("/wait", [&](RequestContext& c) {
    started.set_value();
    c.Ctx().SleepFor(10s);
    c.String(200, c.Ctx().Done() ? "ended" : "timeout");
  });
  e->GET("/quick", [&](RequestContext& c) {
    // A copy kept past the handler, checked after the answer.
    kept = c.Ctx();
    EXPECT_FALSE(kept.Done());
  });
  auto [base, cancel_base] = Context::Background().WithCancel();
  ServerFixture f(e, {}, base);
  Client q(f.Port());
  q.Send(Get("/quick"));
  EXPECT_EQ(q.ReadResponse().status, 200);
  EXPECT_TRUE(kept.Done());  // the handler returned
  Client c(f.Port());
  c.Send(Get("/wait"));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  cancel_base();
  auto r = c.ReadResponse();
  EXPECT_EQ(r.body, "ended");  // the answer is still written in full
}

// Shutdown makes Start return ServerClosed at once and closes the idle connection. It still waits
// for the in-flight /slow answer, which carries Connection: close. New connections are not served
// afterwards.
TEST(HttpServer, GracefulShutdownLetsRequestInFlightComplete) {
  auto e = NewEngine();
  std::promise<void> started;
  std::promise<void> finish;
  auto finish_f = finish.get_future().share();
  e->GET("/slow", [&](RequestContext& c) {
    started.set_value();
    finish_f.wait_for(5s);
    c.String(200, "done");
  });
  e->GET("/fast", [](RequestContext& c) { c.String(200, "fast"); });
  auto f = std::make_unique<ServerFixture>(e);
  std::uint16_t port = f->Port();
  Client idle(port);  // a connection that never sends a request
  Client busy(port);
  ASSERT_TRUE(busy.Send(Get("/slow")));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);

  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  // Shutdown blocks until /slow ends, so it runs on its own thread.
  auto shutdown = std::async(std::launch::async, [&] { return f->S().Shutdown(ctx); });
  f->Join();  // Start returns once shutdown began
  // Start's status is an error even for an orderly stop; Is<ServerClosed> tells it apart.
  ASSERT_FALSE(f->Result());
  EXPECT_EQ(f->Result().error().Text(), "http: Server closed");
  EXPECT_TRUE(f->Result().error().Is<ServerClosed>());
  EXPECT_TRUE(idle.SeesClose());  // idle connections are closed at once
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);  // still waiting for /slow

  finish.set_value();
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.connection, "close");
  auto st = shutdown.get();
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  Client late(port);
  // Either connect is refused, the send fails, or no answer comes.
  EXPECT_FALSE(late.Connected() && late.Send(Get("/fast")) && late.ReadResponse().ok);
}

// Shutdown's own Context bounds its wait: after 200 ms it returns the deadline error while the
// handler still sleeps. Close then ends the request Context so that the fixture can join.
TEST(HttpServer, ShutdownGivesUpWhenItsContextEnds) {
  auto e = NewEngine();
  std::promise<void> started;
  e->GET("/stuck", [&](RequestContext& c) {
    started.set_value();
    c.Ctx().SleepFor(10s);
  });
  auto f = std::make_unique<ServerFixture>(e);
  Client c(f->Port());
  c.Send(Get("/stuck"));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  auto st = f->S().Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  f->S().Close();  // the hard close ends the stuck request's Context
  f.reset();
}

// Rendezvous hands each number from the test to the handler only when both meet. So chunk n+1 is
// written only after the client has read chunk n, and a chunk held in a buffer would make
// ReadUntil time out.
TEST(HttpServer, StreamedChunksArriveBeforeTheNextIsProduced) {
  auto e = NewEngine();
  Rendezvous<int> go;
  std::atomic<bool> gone_seen{false};
  e->POST("/stream", [&](RequestContext& c) {
    c.Header("Content-Type", "application/x-ndjson");
    c.Header("Cache-Control", "no-cache");
    c.Header("Connection", "keep-alive");
    c.Header("Transfer-Encoding", "chunked");
    c.Status(200);
    ASSERT_TRUE(c.Flush());
    for (int i = 1; i <= 3; ++i) {
      // Wait for the client to confirm the previous chunk arrived.
      auto [ctx, cancel] = c.Ctx().WithTimeout(5s);
      // The handler stops if the client does not confirm within 5 s.
      if (!go.Receive(ctx)) return;
      ASSERT_TRUE(c.WriteChunk(fmt::format("{{\"n\":{}}}", i)));
    }
    gone_seen = c.ClientGone();
  });
  ServerFixture f(e);
  Client c(f.Port());
  ASSERT_TRUE(c.Send("POST /stream HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}"));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));  // status and headers before any chunk
  EXPECT_NE(c.Buffer().find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(c.Buffer().find("Content-Type: application/x-ndjson"), std::string::npos);
  EXPECT_NE(c.Buffer().find("Transfer-Encoding: chunked"), std::string::npos);
  for (int i = 1; i <= 3; ++i) {
    // Lets the handler write chunk i, then waits for exactly that chunk on the wire.
    ASSERT_TRUE(go.Send(Context::Background(), i));
    ASSERT_TRUE(c.ReadUntil(fmt::format("{{\"n\":{}}}\r\n", i)))
        << "chunk " << i << " did not arrive";
  }
  // The terminating zero-length chunk arrives once the handler returns.
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n"));
  EXPECT_FALSE(gone_seen.load());
}

// Three requests go in one send; the second arrives while the first handler sleeps, yet answers
// come back in order.
TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  auto e = NewEngine();
  e->GET("/slow", [](RequestContext& c) {
    c.Ctx().SleepFor(std::chrono::milliseconds(100));  // the next request arrives meanwhile
    c.String(200, "slow");
  });
  e->POST("/echo", [](RequestContext& c) { c.String(200, c.Body()); });
  ServerFixture f(e);
  Client c(f.Port());
  ASSERT_TRUE(c.Send(Get("/slow") +
                     "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" +
                     "GET /slow HTTP/1.0\r\n\r\n"));
  auto r1 = c.ReadResponse();
  auto r2 = c.ReadResponse();
  EXPECT_EQ(r1.body, "slow");
  EXPECT_EQ(r2.body, "hello");
  // HTTP/1.0 without keep-alive: answered, then the connection closes.
  auto r3 = c.ReadResponse();
  EXPECT_EQ(r3.body, "slow");
  EXPECT_EQ(r3.connection, "close");
  EXPECT_TRUE(c.SeesClose());
}

// With no Recovery middleware, a throwing handler ends its connection without an answer; other
// connections are unaffected.
TEST(HttpServer, HandlerExceptionWithoutRecoveryDropsOnlyThatConnection) {
  auto e = NewEngine();
  e->GET("/throw", [](RequestContext&) -> void { throw std::runtime_error("x"); });
  e->GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  ServerFixture f(e);
  Client c(f.Port());
  c.Send(Get("/throw"));
  EXPECT_FALSE(c.ReadResponse().ok);
  Client c2(f.Port());
  c2.Send(Get("/ok"));
  EXPECT_EQ(c2.ReadResponse().body, "ok");
}

// A head never completed is closed after the 1-second read_timeout, and a new connection is still
// served.
TEST(HttpServer, ReadTimeoutClosesSilentConnections) {
  auto e = NewEngine();
  e->GET("/", [](RequestContext& c) { c.String(200, "ok"); });
  ServerConfig cfg;
  cfg.read_timeout = std::chrono::seconds(1);
  ServerFixture f(e, cfg);
  Client c(f.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n"));  // never completes its header
  EXPECT_TRUE(c.SeesClose());                 // within the client's 5-second receive limit
  Client ok(f.Port());
  ok.Send(Get("/"));
  EXPECT_EQ(ok.ReadResponse().body, "ok");
}

// A client that stops sending its request, or stops reading its answer, is
// dropped after the progress bound, while one that is slow but keeps moving is
// served, other clients are served meanwhile, and an idle keep-alive
// connection stays.
TEST(HttpServer, SlowClientsAreDroppedAfterTheProgressBound) {
  using SteadyClock = std::chrono::steady_clock;
  // Long beside the 100 ms gaps of the clients that keep moving, so that a
  // busy machine pausing one of them cannot pass for a stall.
  constexpr auto kBound = 3s;
  // Uses a 3 s progress bound on a single I/O thread. Stalled senders, readers of huge answers and
  // pipelining clients that never read must each be dropped, but not before the bound. A trickled
  // head is dropped too, a trickled body is served, and an idle keep-alive connection survives.
  auto e = NewEngine();
  e->GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  e->POST("/echo", [](RequestContext& c) { c.String(200, c.Body()); });
  // Answers far larger than what the socket buffers hold: the writes stall
  // while the client does not read.
  std::promise<SteadyClock::time_point> big_gave_up;
  std::promise<SteadyClock::time_point> stream_gave_up;
  e->GET("/big", [&](RequestContext& c) {
    c.Status(200);
    // A 32 MiB write cannot leave through a 4 KiB client buffer; Write returns false once the
    // server gives up on it.
    if (!c.Write(std::string(32 << 20, 'b'))) big_gave_up.set_value(SteadyClock::now());
  });
  e->GET("/stream", [&](RequestContext& c) {
    const std::string chunk(64 << 10, 's');
    // 4096 chunks of 64 KiB are far more than the buffers hold, so a write stalls long before the
    // loop ends.
    for (int i = 0; i < 4096; ++i) {
      if (!c.WriteChunk(chunk)) {
        stream_gave_up.set_value(SteadyClock::now());
        return;
      }
    }
  });
  // Ordinary answers, written whole once the handler has returned, from a
  // worker and from the I/O thread.
  const std::string file(2 << 20, 'f');
  // The answer is 2 MiB, written after the handler returns.
  e->GET("/file", [&](RequestContext& c) { c.Data(200, "application/javascript", file); });
  e->GET("/inline-file", kNonBlocking,
         [&](RequestContext& c) { c.Data(200, "application/javascript", file); });
  ServerConfig cfg;
  cfg.progress_timeout = kBound;
  cfg.io_threads = 1;  // no slow client holds it
  ServerFixture f(e, cfg);

  Client idle(f.Port(), 30s);
  ASSERT_TRUE(idle.Send(Get("/ok")));
  ASSERT_EQ(idle.ReadResponse().body, "ok");
  // The idle period starts here; it is checked against the bound at the end.
  const auto idle_since = SteadyClock::now();

  struct Stalled {
    std::string name;
    std::string bytes;  // sent at once, then nothing
  };
  const std::vector<Stalled> stalled = {
      {"head stops", "GET /ok HTTP/1.1\r\nHo"},
      {"head stops after its first byte", "G"},
      {"body never comes", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n"},
      {"body stops", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhel"},
      {"chunked body stops",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe"},
      {"body never comes after 100 Continue",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"},
  };
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<SteadyClock::time_point> sent_at;
  // Each send time is kept to check that the close came no earlier than the bound.
  for (const auto& tc : stalled) {
    clients.push_back(std::make_unique<Client>(f.Port(), 30s));
    sent_at.push_back(SteadyClock::now());
    ASSERT_TRUE(clients.back()->Send(tc.bytes)) << tc.name;
  }
  // The 4096-byte receive buffer keeps the kernel from taking much of the answer.
  Client big_reader(f.Port(), 30s, 4096);
  const auto big_sent = SteadyClock::now();
  ASSERT_TRUE(big_reader.Send(Get("/big")));
  Client stream_reader(f.Port(), 30s, 4096);
  const auto stream_sent = SteadyClock::now();
  ASSERT_TRUE(stream_reader.Send(Get("/stream")));
  // Clients that ask for ordinary answers, pipelined, and never read any.
  struct NeverReads {
    std::string target;
    std::unique_ptr<Client> client;
    SteadyClock::time_point sent;
  };
  std::vector<NeverReads> never_reads;
  // One answer may fit whole in the server's socket buffer: written, as far as
  // the server can tell, while its bytes never leave.
  for (auto [target, count] : {std::pair{"/file", 20}, std::pair{"/inline-file", 20},
                               std::pair{"/file", 1}, std::pair{"/inline-file", 1}}) {
    auto c = std::make_unique<Client>(f.Port(), 30s, 4096);
    std::string requests;
    for (int i = 0; i < count; ++i) requests += Get(target);
    const auto sent = SteadyClock::now();
    ASSERT_TRUE(c->Send(requests)) << target;
    never_reads.push_back({fmt::format("{} x{}", target, count), std::move(c), sent});
  }

  // A head whose bytes each come well within the bound, but which is not
  // whole within it, is dropped all the same.
  auto trickled_head =
      std::async(std::launch::async, [&]() -> std::optional<SteadyClock::duration> {
        Client c(f.Port(), 30s);
        // The time until the server closes is how long it let the head trickle.
        const auto start = SteadyClock::now();
        for (char ch : Get("/ok")) {
          // Checks for a close before each byte, so that the loop stops as soon as the server has
          // dropped it.
          if (c.ClosedNow() || !c.Send(std::string(1, ch))) return SteadyClock::now() - start;
          // 200 ms per byte keeps each gap well within the bound, but the 29-byte head needs about
          // 5.8 s in all.
          std::this_thread::sleep_for(200ms);
        }
        return std::nullopt;  // the whole head went in
      });
  // A body whose bytes each come within the bound is read whole, however long
  // it takes altogether.
  const std::string slow_body(50, 'x');
  auto steady_body = std::async(std::launch::async, [&] {
    Client c(f.Port(), 30s);
    c.Send(fmt::format("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n",
                       slow_body.size()));
    for (char ch : slow_body) {
      // 50 bytes at 100 ms take about 5 s in all, past the bound, yet never 3 s without progress.
      std::this_thread::sleep_for(100ms);
      c.Send(std::string(1, ch));
    }
    return c.ReadResponse();
  });

  {
    // Meanwhile, others are served.
    Client other(f.Port());
    ASSERT_TRUE(other.Send(Get("/ok")));
    EXPECT_EQ(other.ReadResponse().body, "ok");
  }
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(stalled[i].name);
    // This client first gets the interim 100 answer, which is read before checking for the close.
    if (stalled[i].name.ends_with("100 Continue")) {
      ASSERT_TRUE(clients[i]->ReadUntil("100 Continue\r\n\r\n"));
    }
    EXPECT_TRUE(clients[i]->SeesClose());
    EXPECT_GE(SteadyClock::now() - sent_at[i], kBound);
  }
  auto big_future = big_gave_up.get_future();
  ASSERT_EQ(big_future.wait_for(30s), std::future_status::ready);
  EXPECT_GE(big_future.get() - big_sent, kBound);
  auto stream_future = stream_gave_up.get_future();
  ASSERT_EQ(stream_future.wait_for(30s), std::future_status::ready);
  EXPECT_GE(stream_future.get() - stream_sent, kBound);

  for (const auto& nr : never_reads) {
    SCOPED_TRACE(nr.target);
    const auto deadline = SteadyClock::now() + 30s;
    // These clients never read, so they cannot see the close behind the unread answers; the
    // kernel's table shows when the server's side has gone.
    while (ServerSideEstablished(f.Port(), nr.client->LocalPort()) &&
           SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(ServerSideEstablished(f.Port(), nr.client->LocalPort()));
    EXPECT_GE(SteadyClock::now() - nr.sent, kBound);
  }

  auto head_closed_after = trickled_head.get();
  ASSERT_TRUE(head_closed_after.has_value()) << "the trickled head was read";
  EXPECT_GE(*head_closed_after, kBound);
  auto r = steady_body.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, slow_body);

  // Idle for longer than the bound, between requests: still served.
  ASSERT_GT(SteadyClock::now() - idle_since, kBound);
  ASSERT_TRUE(idle.Send(Get("/ok")));
  EXPECT_EQ(idle.ReadResponse().body, "ok");
}

// Closing the sending side ends the request Context, so the 5 s sleep stops early and ClientGone
// is true. The answer still reaches the receiving side, which is still open.
TEST(HttpServer, HalfClosedClientStillGetsTheAnswer) {
  auto e = NewEngine();
  e->GET("/", [](RequestContext& c) {
    c.Ctx().SleepFor(5s);  // ends early: the end of stream cancels the Context
    c.String(200, c.ClientGone() ? "gone" : "here");
  });
  ServerFixture f(e);
  Client c(f.Port());
  ASSERT_TRUE(c.Send(Get("/")));
  c.ShutdownWrite();
  auto r = c.ReadResponse();
  EXPECT_EQ(r.body, "gone");
}

// For 2, 3, 10 and 100 pipelined requests followed by a half close, every answer arrives in order.
// Each handler sees its Context live, unlike the lone request above. The connection closes only
// after the last answer.
TEST(HttpServer, PipelinedRequestsThenHalfCloseAreAllAnsweredInOrder) {
  auto e = NewEngine();
  e->GET("/n/:i", [](RequestContext& c) {
    // The first one is still running when the end of stream arrives.
    if (c.Param("i") == "0") c.Ctx().SleepFor(std::chrono::milliseconds(200));
    c.String(200, fmt::format("{} {}", c.Param("i"), c.Ctx().Done() ? "canceled" : "live"));
  });
  ServerFixture f(e);
  for (int n : {2, 3, 10, 100}) {
    SCOPED_TRACE(n);
    Client c(f.Port());
    std::string all;
    for (int i = 0; i < n; ++i) all += Get(fmt::format("/n/{}", i));
    ASSERT_TRUE(c.Send(all));
    c.ShutdownWrite();
    for (int i = 0; i < n; ++i) {
      auto r = c.ReadResponse();
      ASSERT_TRUE(r.ok) << "answer " << i << " is missing";
      EXPECT_EQ(r.body, fmt::format("{} live", i));
    }
    EXPECT_TRUE(c.SeesClose());
  }
}

// How the server frames request bodies: a request whose length cannot be
// known for certain is refused and its connection closed, so that none of its
// bytes is ever read as a request of its own.
TEST(HttpServer, RequestFramingTable) {
  // Each case sends its request followed by GET /next. A 200 case must be followed by the /next
  // answer, so smuggled counts 1. A refused case must close the connection without serving /next,
  // so smuggled stays 0.
  auto e = NewEngine();
  std::atomic<int> smuggled{0};
  e->POST("/echo", [](RequestContext& c) { c.String(200, c.Body()); });
  e->GET("/next", [&](RequestContext& c) {
    ++smuggled;
    c.String(200, "next");
  });
  ServerFixture f(e);
  const std::string next = Get("/next");
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;  // header fields after `start`, without the blank line
    std::string body;
    int status;
    std::string answer;  // the body of a 200 answer
    // The default request line and Host; cases about hosts or folding at the head's start supply
    // their own.
    std::string start = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  };
  const std::vector<Case> cases = {
      {"final chunked", "Transfer-Encoding: chunked", chunked_body, 200, "hello"},
      {"chunked in upper case", "Transfer-Encoding: CHUNKED", chunked_body, 200, "hello"},
      {"chunked with a trailer", "Transfer-Encoding: chunked", "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
       200, "hello"},
      {"content length", "Content-Length: 5", "hello", 200, "hello"},
      {"gzip alone", "Transfer-Encoding: gzip", next, 400, ""},
      {"identity alone", "Transfer-Encoding: identity", next, 400, ""},
      {"xchunked", "Transfer-Encoding: xchunked", next, 400, ""},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip", next, 400, ""},
      {"chunked twice", "Transfer-Encoding: chunked, chunked", chunked_body, 400, ""},
      {"chunked on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
       chunked_body, 400, ""},
      {"empty coding list", "Transfer-Encoding: ,", next, 400, ""},
      {"chunked with a parameter", "Transfer-Encoding: chunked;x=1", chunked_body, 400, ""},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked", chunked_body, 501, ""},
      {"gzip then chunked on two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked",
       chunked_body, 501, ""},
      {"unknown coding then chunked", "Transfer-Encoding: frob, chunked", chunked_body, 501, ""},
      {"chunked and content length", "Transfer-Encoding: chunked\r\nContent-Length: 5",
       chunked_body, 400, ""},
      {"content length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked",
       chunked_body, 400, ""},
      {"gzip and content length", "Transfer-Encoding: gzip\r\nContent-Length: 5", "hello", 400, ""},
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 6", "hello", 400, ""},
      {"signed length", "Content-Length: +5", "hello", 400, ""},
      {"length not a number", "Content-Length: five", "hello", 400, ""},
      {"bad chunk size", "Transfer-Encoding: chunked", "zz\r\nhello\r\n0\r\n\r\n", 400, ""},
      // A folded line continues the field before it for us, but a front end
      // may read it as a field of its own (or drop it) and frame the request
      // otherwise: it is refused, whatever it holds.
      {"folded transfer coding", "Content-Length: 5\r\nX-A: a\r\n Transfer-Encoding: chunked",
       chunked_body, 400, ""},
      {"folded transfer coding alone", "X-A: a\r\n Transfer-Encoding: chunked", chunked_body, 400,
       ""},
      {"folded content length", "Content-Length:\r\n 31", next, 400, ""},
      {"folded with a tab", "Content-Length: 5\r\nX-A: a\r\n\tb", "hello", 400, ""},
      {"folded onto an empty value", "Content-Length: 5\r\nX-A:\r\n b", "hello", 400, ""},
      {"folded onto the length", "Content-Length: 5\r\n X-A: a", "hello", 400, ""},
      {"blank before the first field", " X-A: a\r\nHost: t\r\nContent-Length: 5", "hello", 400, "",
       "POST /echo HTTP/1.1\r\n"},
      // A request names its host once; HTTP/1.1 must name it.
      {"no host", "Content-Length: 5", "hello", 400, "", "POST /echo HTTP/1.1\r\n"},
      {"two hosts", "Host: u\r\nContent-Length: 5", "hello", 400, ""},
      {"two hosts alike", "Host: t\r\nContent-Length: 5", "hello", 400, ""},
      {"empty host", "Content-Length: 5", "hello", 200, "hello",
       "POST /echo HTTP/1.1\r\nHost:\r\n"},
      {"HTTP/1.0 without host", "Connection: keep-alive\r\nContent-Length: 5", "hello", 200,
       "hello", "POST /echo HTTP/1.0\r\n"},
      {"HTTP/1.0 with two hosts", "Host: t\r\nHost: u\r\nContent-Length: 5", "hello", 400, "",
       "POST /echo HTTP/1.0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    smuggled = 0;
    Client cl(f.Port());
    // Head, blank line, body and then /next, all in one send.
    ASSERT_TRUE(cl.Send(c.start + c.head + "\r\n\r\n" + c.body + next));
    auto r = cl.ReadResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.answer);
      // The connection goes on with the next request.
      EXPECT_EQ(cl.ReadResponse().body, "next");
      // /next was read as a request of its own only after the body was framed correctly.
      EXPECT_EQ(smuggled.load(), 1);
    } else {
      EXPECT_EQ(r.connection, "close");
      EXPECT_TRUE(cl.SeesClose());
      EXPECT_EQ(smuggled.load(), 0);
    }
  }
  {
    // The same refusal for a request read after the client closed its
    // sending side (pipelined behind another).
    smuggled = 0;
    // Met after the client's end of stream, the refused request still closes the connection, and
    // only the first /next is served.
    Client cl(f.Port());
    ASSERT_TRUE(
        cl.Send(next + "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + next));
    cl.ShutdownWrite();
    EXPECT_EQ(cl.ReadResponse().body, "next");
    auto r = cl.ReadResponse();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(cl.SeesClose());
    EXPECT_EQ(smuggled.load(), 1);
  }
  {
    // HTTP/1.0 knows no transfer codings: such a message's framing is faulty.
    smuggled = 0;
    Client cl(f.Port());
    ASSERT_TRUE(
        cl.Send("POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body + next));
    auto r = cl.ReadResponse();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(cl.SeesClose());
    EXPECT_EQ(smuggled.load(), 0);
  }
}

// Addr shows the bracketed form before Listen, with the port still 0. Machines without ::1 skip
// the test.
TEST(HttpServer, ListensOnIPv6Loopback) {
  auto e = NewEngine();
  e->GET("/", [](RequestContext& c) { c.String(200, c.ClientIP()); });
  ServerConfig cfg;
  cfg.host = "::1";
  auto s = NewServer(e, cfg);
  EXPECT_EQ(s->Addr(), "[::1]:0");
  auto st = s->Listen();
  // The system's error text tells a missing IPv6 loopback address from other failures.
  if (!st && st.error().Text().find("Cannot assign requested address") != std::string::npos) {
    GTEST_SKIP() << "this machine has no IPv6 loopback address";
  }
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_NE(s->Port(), 0);
}

// A second server on the port the fixture holds fails in Start with an error naming the listen
// address.
TEST(HttpServer, StartReportsBindFailure) {
  auto e = NewEngine();
  ServerFixture f(e);
  ServerConfig cfg;
  cfg.port = f.Port();
  auto s = NewServer(e, ServerConfig{.host = "127.0.0.1", .port = f.Port()});
  auto st = s->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("listen tcp 127.0.0.1:"), std::string::npos)
      << st.error().Text();
}

// Time-outs too long for the clock's arithmetic are as good as none: a
// deadline that overflowed would end every request at once.
TEST(HttpServer, TimeoutsBeyondTheClockServeAsNone) {
  // A read and write time-out of the largest int64 count of seconds is beyond any deadline
  // arithmetic. The server must treat it as no limit, so both requests below are answered.
  auto e = NewEngine();
  e->GET("/", [](RequestContext& c) { c.String(200, "ok"); });
  e->POST("/echo", [](RequestContext& c) { c.String(200, c.Body()); });
  ServerConfig cfg;
  cfg.read_timeout = std::chrono::seconds(std::numeric_limits<std::int64_t>::max());
  cfg.write_timeout = cfg.read_timeout;
  ServerFixture f(e, cfg);
  Client c(f.Port());
  ASSERT_TRUE(c.Send(Get("/")));
  EXPECT_EQ(c.ReadResponse().body, "ok");
  // A refusal is written under the write time-out too.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().status, 400);
}

// A port outside what TCP has fails at start, naming the port, instead of
// listening on whatever its low 16 bits give (70000 would be 4464).
TEST(HttpServer, StartRefusesAPortOutOfRange) {
  auto e = NewEngine();
  // Each out-of-range port, with each host form, must fail both Listen and Start with "port N out
  // of range" and leave Port at 0.
  for (int port : {-1, 65536, 70000, INT_MIN}) {
    for (std::string host : {"127.0.0.1", "", "localhost"}) {
      SCOPED_TRACE(fmt::format("{} {}", host, port));
      auto s = NewServer(e, ServerConfig{.host = host, .port = port});
      ASSERT_FALSE(s->Listen()) << "listening on " << s->Port();
      auto st = s->Start(Context::Background());
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(fmt::format("port {} out of range", port)),
                std::string::npos)
          << st.error().Text();
      EXPECT_EQ(s->Port(), 0);
    }
  }
}

}  // namespace
}  // namespace tools::http
