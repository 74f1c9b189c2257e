/*
 * Tests the plugin API handler behind a real HTTP server on the loopback interface. A scripted
 * FakeUseCase stands in for the use case and records each call, and a raw HTTP/1.1 Client keeps
 * every byte, header and HTTP chunk boundary of each answer. Harness wires the handler, the fake
 * and two recording loggers into a server running on its own thread, and counts request chains
 * that have finished. The load-data tests check chunk framing, chunks larger than one write, error
 * chunks and a client that leaves mid-stream; the rest check each record route's answer and error
 * body.
 */
#include "platform/backend/extractor/api/http/plugin-api/plugin_api.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/backend/extractor/druid-extractor/api/http/plugin-api/plugin_api.hpp"
#include "tools/http/router.hpp"
#include "tools/http/server.hpp"
#include "tools/server-errors/server_errors.hpp"
#include "tools/testing/fake-http/loopback.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"

namespace {

using namespace std::chrono_literals;
namespace pc = tools::plugin_client;
namespace puc = extractor::plugin_use_case;
using extractor::http::ModuleRoute;
using tools::logging::Level;
using Clock = std::chrono::steady_clock;

// What the rest service answers, with status 500, for a body that does not bind or for an error
// that is not a ServiceError; several tests below expect exactly this text.
constexpr std::string_view kInternalBody =
    R"({"Type":"internal server error","Title":"Internal server error","Message":"unhandled server error",)"
    R"("HttpCode":500,"SourceError":{},"Errors":null})";

using tools::testing::RecordingLogger;

// The JSON of one chunk holding the rows {"id":from} .. {"id":to-1}, spelled
// out by hand so the expectation does not lean on the JSON writer.
std::string ChunkJson(int from, int to, bool complete) {
  std::string rows;
  for (int i = from; i < to; ++i) rows += fmt::format("{}{{\"id\":{}}}", i == from ? "" : ",", i);
  // fmt's doubled braces give literal ones and the bool prints as true or false: ChunkJson(2, 4,
  // false) yields {"data":[{"id":2},{"id":3}],"progress":0,"total":0,"complete":false,"error":""},
  // and from == to gives an empty data array.
  return fmt::format(R"({{"data":[{}],"progress":0,"total":0,"complete":{},"error":""}})", rows,
                     complete);
}

// What the reader would hand over for `rows` rows read in batches of `limit`.
std::vector<std::string> ExpectedChunks(int rows, int limit) {
  std::vector<std::string> out;
  // A limit of 0 or below means a single complete chunk holding every row.
  if (limit <= 0) return {ChunkJson(0, rows, true)};
  int from = 0;
  // Full chunks of limit rows, then one complete chunk with the remainder, which is empty when the
  // rows divide evenly: rows 4 with limit 2 gives [0,2), [2,4) and an empty [4,4); rows 5 gives
  // [0,2), [2,4) and [4,5).
  for (; from + limit <= rows; from += limit) out.push_back(ChunkJson(from, from + limit, false));
  out.push_back(ChunkJson(from, rows, true));
  return out;
}

enum class Script {
  kRows,             // chunks of at most limit rows, the last one complete
  kErrorAfterFirst,  // one chunk, then the error, then (wrongly) one more chunk
  kWaitAfterFirst,   // one chunk, then waits on the database until the context ends
  kEndless,          // chunks of two rows until a send is given up
};

// Tests set the public settings before a request; each call copies its arguments into the recorded
// fields under mu, so the test thread can read them after the answer.
class FakeUseCase : public puc::Interface {
 public:
  // Joins every reader thread that LoadData started, so the fake is not destroyed while a reader
  // still runs.
  ~FakeUseCase() override {
    for (auto& t : readers_) t.join();
  }

  Script script = Script::kRows;
  int rows = 0;
  // The error the kErrorAfterFirst script sends; that script dereferences it, so a test using that
  // script must set it.
  std::optional<tools::Error> loadError;
  tools::Status checkResult;
  tools::Result<pc::GetColumnsResponse> columnsResult = pc::GetColumnsResponse{};

  // Recorded calls.
  std::mutex mu;
  std::condition_variable cv;
  puc::Fields connectFields, queryFields;
  std::vector<tools::types::ColumnInfo> columns;
  std::int64_t limit = 0, offset = 0;
  std::string orderBy;
  tools::types::SortOrder sortOrder = 0;
  int loadCalls = 0;
  // Set at the very end of read and signalled through cv, which WaitReaderDone waits on.
  bool readerDone = false;
  // Whether the stream accepted a chunk offered after the point where the handler should have
  // stopped taking; the tests expect false.
  bool sendAfterLastTaken = false;
  // When the reader saw the stream or the context end, measured against the moment the client
  // closed.
  std::optional<Clock::time_point> readerSawEnd;

  tools::Status CheckConnection(const tools::Context&, const puc::Fields& cf) override {
    std::lock_guard lock(mu);
    connectFields = cf;
    return checkResult;
  }
  tools::Result<pc::GetColumnsResponse> GetColumns(const tools::Context&, const puc::Fields& cf,
                                                   const puc::Fields& qf) override {
    std::lock_guard lock(mu);
    connectFields = cf;
    queryFields = qf;
    return columnsResult;
  }
  // Nothing is recorded: the returned text alone shows which host reached the use case.
  std::string GetDsn(const puc::Fields& cf) override {
    return "dsn:" + tools::types::GetValueByKey(cf, "host");
  }
  tools::Result<puc::RowsPage> GetRows(const tools::Context&, const puc::Fields& cf,
                                       const puc::Fields& qf, std::int64_t l, std::int64_t o,
                                       const std::string& ob, tools::types::SortOrder so) override {
    std::lock_guard lock(mu);
    connectFields = cf;
    queryFields = qf;
    limit = l;
    offset = o;
    orderBy = ob;
    sortOrder = so;
    puc::RowsPage r;
    // Rows is already JSON text; the long decimal lets a test see that it reaches the answer digit
    // for digit.
    r.Rows = R"([{"id":7,"n":12345678901234567890.123}])";
    r.Total = 42;
    return r;
  }
  pc::InfoResponse Info(const tools::Context&) override {
    pc::InfoResponse r;
    r.SysName = "fake-extractor";
    r.Version = "1.1.0\n";
    return r;
  }
  std::shared_ptr<puc::LoadStream> LoadData(const tools::Context& ctx, const puc::Fields& cf,
                                            const puc::Fields& qf,
                                            const std::vector<tools::types::ColumnInfo>& cols,
                                            std::int64_t l) override {
    auto stream = std::make_shared<puc::LoadStream>();
    {
      std::lock_guard lock(mu);
      connectFields = cf;
      queryFields = qf;
      columns = cols;
      limit = l;
      ++loadCalls;
      // Each reader runs on its own thread, holding a copy of the context and a share of the
      // stream, so it can outlive this call; the destructor joins it.
      readers_.emplace_back([this, ctx, stream, l] { read(ctx, *stream, l); });
    }
    return stream;
  }

  bool WaitReaderDone(Clock::duration d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return readerDone; });
  }

 private:
  void read(const tools::Context& ctx, puc::LoadStream& stream, std::int64_t l) {
    // send reports whether the stream took the message; every script stops offering chunks once it
    // returns false.
    auto send = [&](puc::LoadMessage m) { return stream.Send(ctx, std::move(m)); };
    auto chunk = [](int from, int to, bool complete) {
      return puc::Chunk{ChunkJson(from, to, complete), complete};
    };
    switch (script) {
      case Script::kRows: {
        int from = 0;
        bool ok = true;
        if (l > 0) {
          // The same plan as ExpectedChunks: full chunks of l rows while sends succeed, then the
          // complete remainder; with l of 0 or below only the single complete chunk is sent.
          for (; ok && from + l <= rows; from += static_cast<int>(l))
            ok = send(chunk(from, from + static_cast<int>(l), false));
        }
        if (ok) send(chunk(from, rows, true));
        break;
      }
      case Script::kErrorAfterFirst:
        // After the first chunk and the error, one more chunk is offered, to show whether the
        // handler still takes anything once the error has gone out.
        if (send(chunk(0, 1, false)) && send(*loadError)) {
          bool taken = send(chunk(1, 2, true));
          std::lock_guard lock(mu);
          sendAfterLastTaken = taken;
        }
        break;
      case Script::kWaitAfterFirst:
        if (send(chunk(0, 2, false))) {
          // Stands in for a long database wait; a reader not woken by the context's end would
          // sleep the full minute and fail the timing check.
          ctx.SleepFor(60s);
          auto at = Clock::now();
          bool taken = send(chunk(2, 4, true));
          std::lock_guard lock(mu);
          readerSawEnd = at;
          sendAfterLastTaken = taken;
        }
        break;
      case Script::kEndless:
        // Offers two-row chunks until the stream refuses one, then records the moment it did.
        for (int i = 0; send(chunk(i, i + 2, false)); i += 2) {
        }
        {
          std::lock_guard lock(mu);
          readerSawEnd = Clock::now();
        }
        break;
    }
    std::lock_guard lock(mu);
    readerDone = true;
    cv.notify_all();
  }

  std::vector<std::thread> readers_;
};

// ---- a minimal HTTP/1.1 client that keeps the raw bytes --------------------

class Client {
 public:
  // Only a server that stopped answering takes the receive time-out:
  // building a large chunk under the sanitizers on a busy machine takes
  // seconds.
  explicit Client(std::uint16_t port)
      : fd_(tools::testing::ConnectLoopback(port, std::chrono::seconds(60))) {
    EXPECT_GE(fd_, 0) << "cannot connect";
  }
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends the whole request, looping over partial sends; MSG_NOSIGNAL makes a closed peer an error
  // return instead of SIGPIPE. Only requests other than GET get Content-Type and Content-Length.
  void Send(std::string_view method, std::string_view target, std::string_view body) {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n", method, target);
    if (method != "GET") {
      req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    }
    req += "\r\n";
    req += body;
    std::string_view s = req;
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      // A failed ASSERT returns from Send only, so the caller still goes on to read.
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  struct Response {
    bool ok = false;
    int status = 0;
    std::string head;  // status line and headers, with the blank line
    bool chunked = false;
    std::vector<std::string> chunks;  // the data of each HTTP chunk, in order
    std::string body;
    std::string raw;
    std::string Header(std::string_view name) const {
      auto pos = head.find(fmt::format("\r\n{}: ", name));
      if (pos == std::string::npos) return "";
      // The search includes the leading CRLF so the status line never matches; adding name.size()
      // + 4 skips the CRLF and the ": ". An absent header gives an empty text, and names must
      // match case exactly.
      pos += name.size() + 4;
      return head.substr(pos, head.find("\r\n", pos) - pos);
    }
  };

  bool ReadHead(Response& r) {
    if (!ReadUntil(0, "\r\n\r\n")) return false;
    auto end = buf_.find("\r\n\r\n") + 4;
    r.head = buf_.substr(0, end);
    pos_ = end;
    // The status code is characters 9 to 11 of a line such as "HTTP/1.1 200 OK", here "200".
    r.status = std::stoi(r.head.substr(9, 3));
    r.chunked = r.head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
    return true;
  }

  // Reads the next HTTP chunk; false at the last (empty) one or on failure.
  bool ReadChunk(Response& r, bool& last) {
    last = false;
    if (!ReadUntil(pos_, "\r\n")) return false;
    auto eol = buf_.find("\r\n", pos_);
    // The size line is hex, so "1a" means 26 bytes; the data and its trailing CRLF must both be in
    // the buffer before the chunk is cut out.
    std::size_t size = std::stoul(buf_.substr(pos_, eol - pos_), nullptr, 16);
    if (!ReadAtLeast(eol + 2 + size + 2)) return false;
    std::string data = buf_.substr(eol + 2, size);
    pos_ = eol + 2 + size + 2;
    // The zero-size chunk ends the body; no trailer headers are read after it.
    if (size == 0) {
      last = true;
      return true;
    }
    r.chunks.push_back(data);
    r.body += data;
    return true;
  }

  Response Read() {
    Response r;
    if (!ReadHead(r)) return r;
    if (r.chunked) {
      bool last = false;
      while (!last) {
        if (!ReadChunk(r, last)) return r;
      }
    } else {
      std::string cl = r.Header("Content-Length");
      // Without a Content-Length header, the body is taken as empty.
      std::size_t n = cl.empty() ? 0 : std::stoul(cl);
      if (!ReadAtLeast(pos_ + n)) return r;
      r.body = buf_.substr(pos_, n);
      pos_ += n;
    }
    // raw is every byte consumed for this answer, head and chunk framing included.
    r.raw = buf_.substr(0, pos_);
    r.ok = true;
    return r;
  }

 private:
  bool ReadSome() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // 0 means the peer closed and a negative value is an error or the receive time-out; either one
    // ends the read.
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  bool ReadUntil(std::size_t from, std::string_view needle) {
    while (buf_.find(needle, from) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  bool ReadAtLeast(std::size_t n) {
    while (buf_.size() < n) {
      if (!ReadSome()) return false;
    }
    return true;
  }

  int fd_ = -1;
  // Every byte received stays in buf_, and pos_ marks where the next parse starts.
  std::string buf_;
  std::size_t pos_ = 0;
};

// ---- the handler behind a real server ----------------------------------------

class Harness {
 public:
  explicit Harness(std::vector<ModuleRoute> routes = extractor::http::AllModuleRoutes()) {
    auto rest = extractor::rest_service::NewRestService(restLogger);
    handler =
        extractor::plugin_api::NewHandler(rest, useCase,
                                          {extractor::plugin_api::WithRoutes(std::move(routes)),
                                           extractor::plugin_api::WithLogger(logger)});
    auto engine = tools::http::NewEngine();
    // Runs after the whole chain has returned, so chainsDone_ counts requests whose handler has
    // finished, a load-data stream that stopped included.
    engine->Use([this](tools::http::RequestContext& c) {
      c.Next();
      std::lock_guard lock(mu_);
      chainsDone_++;
      cv_.notify_all();
    });
    // Health and metrics are not asked for here.
    extractor::http::registerHandlers(*engine, nullptr, handler, nullptr);
    // Port 0 lets the system choose a free port, which is read back after Listen.
    server_ =
        tools::http::NewServer(engine, tools::http::ServerConfig{.host = "127.0.0.1", .port = 0});
    auto st = server_->Listen();
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    port = server_->Port();
    thread_ = std::thread([this] { (void)server_->Start(tools::Context::Background()); });
  }
  ~Harness() {
    // Shutdown gets at most 5 s before the server thread is joined.
    auto [ctx, cancel] = tools::Context::Background().WithTimeout(5s);
    (void)server_->Shutdown(ctx);
    thread_.join();
  }

  Client::Response Do(std::string_view method, std::string_view target,
                      std::string_view body = "") {
    // A fresh connection for every request, closed when Client goes out of scope.
    Client c(port);
    c.Send(method, target, body);
    return c.Read();
  }

  bool WaitChainsDone(int n, Clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return chainsDone_ >= n; });
  }

  std::shared_ptr<FakeUseCase> useCase = std::make_shared<FakeUseCase>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  // The rest service keeps a reference to it, so it must outlive the handler; the rest service's
  // own logging lands here, not in logger.
  RecordingLogger restLogger;
  std::shared_ptr<extractor::plugin_api::Handler> handler;
  std::uint16_t port = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int chainsDone_ = 0;
  std::unique_ptr<tools::http::Server> server_;
  std::thread thread_;
};

std::string LoadBody(int limit) {
  return fmt::format(
      R"({{"connect_fields":[{{"name":"host","value":"db"}}],"query_fields":[{{"name":"sql","value":"select 1"}}],)"
      R"("columns":[{{"Name":"id","Path":"id","Type":"int8","BaseType":1}}],"limit":{}}})",
      limit);
}

// ---- load-data ----------------------------------------------------------------

TEST(LoadData, ChunksAreJoinedDirectlyOneHttpChunkEach) {
  // A limit of -1 is expected to behave like 0, one complete chunk of every row; rows 4 with limit
  // 2 also brings the empty final chunk.
  for (int rows : {0, 4, 5}) {
    for (int limit : {0, 2, -1}) {
      SCOPED_TRACE(fmt::format("rows {} limit {}", rows, limit));
      Harness h;
      h.useCase->script = Script::kRows;
      h.useCase->rows = rows;
      auto r = h.Do("POST", "/api/v1/load-data", LoadBody(limit));
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, 200);
      auto expected = ExpectedChunks(rows, limit);
      // Each object leaves by itself: one HTTP chunk per object.
      EXPECT_EQ(r.chunks, expected);
      std::string joined;
      for (const auto& c : expected) joined += c;
      EXPECT_EQ(r.body, joined);
      // The limit reaches the use case unchanged, negative values included.
      EXPECT_EQ(h.useCase->limit, limit);
      ASSERT_EQ(h.useCase->connectFields.size(), 1u);
      EXPECT_EQ(h.useCase->connectFields[0].Value, "db");
      ASSERT_EQ(h.useCase->queryFields.size(), 1u);
      EXPECT_EQ(h.useCase->queryFields[0].Value, "select 1");
      ASSERT_EQ(h.useCase->columns.size(), 1u);
      EXPECT_EQ(h.useCase->columns[0].Type, "int8");
      EXPECT_TRUE(h.logger->At(Level::kError).empty());
    }
  }
}

TEST(LoadData, WholeResponseByteForByte) {
  Harness h;
  h.useCase->rows = 3;
  auto r = h.Do("POST", "/api/v1/load-data", LoadBody(2));
  ASSERT_TRUE(r.ok);
  const std::string first = ChunkJson(0, 2, false);
  const std::string second = ChunkJson(2, 3, true);
  std::string expected =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: application/x-ndjson\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: keep-alive\r\n"
      "Date: <date>\r\n"
      "Transfer-Encoding: chunked\r\n"
      "\r\n" +
      fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", first.size(), first, second.size(),
                  second);
  // Date changes from one second to the next, so it is masked before the byte comparison;
  // everything else, header order and chunk sizes in hex included, must match exactly.
  std::string raw =
      std::regex_replace(r.raw, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: <date>\r\n");
  EXPECT_EQ(raw, expected);
}

TEST(LoadData, ChunkLargerThanOneWriteArrivesWholeInWritesOfBoundedSize) {
  // All rows in one chunk of about 6 MiB: the client gets exactly its bytes,
  // sent in pieces of at most 4 MiB so the server never copies it whole.
  Harness h;
  // Each row is {"id":N}, so 500000 of them exceed one 4 MiB write, as the assertion below makes
  // sure.
  h.useCase->rows = 500000;
  auto r = h.Do("POST", "/api/v1/load-data", LoadBody(0));
  ASSERT_TRUE(r.ok);
  const std::string want = ChunkJson(0, 500000, true);
  ASSERT_GT(want.size(), std::size_t{4} << 20);
  // EXPECT_TRUE rather than EXPECT_EQ, so a failure prints one line instead of two texts several
  // megabytes long.
  EXPECT_TRUE(r.body == want) << "the body differs from the chunk";
  // The first HTTP chunk is exactly one 4 MiB write; the second carries the rest together with the
  // flush.
  ASSERT_EQ(r.chunks.size(), 2u);
  EXPECT_EQ(r.chunks[0].size(), std::size_t{4} << 20);
  EXPECT_TRUE(h.logger->At(Level::kError).empty());
}

TEST(LoadData, NullListsInTheBodyReachTheUseCaseAsEmpty) {
  Harness h;
  // null connect_fields and the missing query_fields and columns all reach the use case as empty
  // lists; rows is 0, so only an empty complete chunk comes back.
  auto r = h.Do("POST", "/api/v1/load-data", R"({"connect_fields":null,"limit":2})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, ChunkJson(0, 0, true));
  EXPECT_TRUE(h.useCase->connectFields.empty());
  EXPECT_TRUE(h.useCase->columns.empty());
}

TEST(LoadData, ErrorAfterFirstChunkEndsWithRootCauseChunk) {
  struct Case {
    std::string name;
    tools::Error err;
    std::string rootText;
  };
  auto serviceErr = tools::server_errors::BadRequest(
      "bad credentials", tools::Error("pq: password authentication failed"));
  // Expected root texts: a ServiceError ends the search with its own text, however many wrappings
  // lie above it; a plain chain gives its innermost text; a lone error gives itself.
  std::vector<Case> cases = {
      {"service error under two wrappings",
       serviceErr.Wrap("module_use_case useCase read Connect failed").Wrap("outer"),
       "[bad request] - Bad request: bad credentials, error: pq: password authentication failed"},
      {"plain chain",
       tools::Error("ERROR: table does not exist")
           .Wrap("module_use_case useCase read Query failed"),
       "ERROR: table does not exist"},
      {"leaf error", tools::Error("context done"), "context done"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    h.useCase->script = Script::kErrorAfterFirst;
    h.useCase->loadError = tc.err;
    auto r = h.Do("POST", "/api/v1/load-data", LoadBody(1));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    // The error chunk has null data and complete false, and its error is the root text quoted and
    // escaped through Marshal.
    std::string errorChunk = R"({"data":null,"progress":0,"total":0,"complete":false,"error":)" +
                             std::string(*tools::json::Marshal(tc.rootText)) + "}";
    EXPECT_EQ(r.body, ChunkJson(0, 1, false) + errorChunk);
    ASSERT_TRUE(h.useCase->WaitReaderDone(60s));
    // The test expects the chunk offered after the error to be refused.
    EXPECT_FALSE(h.useCase->sendAfterLastTaken);
    // The handler's log gets the full wrapped text exactly once, not the root text.
    EXPECT_EQ(h.logger->At(Level::kError), std::vector<std::string>{tc.err.Text()});
  }
}

TEST(LoadData, BodyThatIsNotJsonGetsErrorRecordAndNoStream) {
  // Broken JSON, an empty body, a string where a number belongs, trailing bytes, a stray bracket
  // and a second value must each fail to bind.
  for (std::string_view body : {"{not json", "", R"({"limit":"two"})", R"({"limit":2} trailing)",
                                R"({"limit":2}])", R"({"limit":2}{"limit":3})"}) {
    SCOPED_TRACE(body);
    Harness h;
    auto r = h.Do("POST", "/api/v1/load-data", body);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kInternalBody);
    EXPECT_FALSE(r.chunked);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    // The stream headers are absent because binding failed before they were set, and loadCalls of
    // 0 shows the use case was never reached.
    EXPECT_EQ(r.Header("Cache-Control"), "");
    EXPECT_EQ(h.useCase->loadCalls, 0);
    // A bind failure leaves no line in the handler's own log.
    EXPECT_TRUE(h.logger->At(Level::kError).empty());
  }
}

TEST(LoadData, ClientLeavingAfterFirstChunkStopsHandlerAndReader) {
  // One reader blocks in the database wait and the other keeps offering chunks; in both cases the
  // client's leaving must stop the handler and the reader.
  for (Script script : {Script::kWaitAfterFirst, Script::kEndless}) {
    SCOPED_TRACE(script == Script::kWaitAfterFirst ? "reader waits on the database"
                                                   : "reader keeps sending");
    Harness h;
    h.useCase->script = script;
    Client c(h.port);
    c.Send("POST", "/api/v1/load-data", LoadBody(2));
    Client::Response r;
    ASSERT_TRUE(c.ReadHead(r));
    EXPECT_EQ(r.status, 200);
    bool last = false;
    ASSERT_TRUE(c.ReadChunk(r, last));
    ASSERT_FALSE(last);
    EXPECT_EQ(r.chunks.front(), ChunkJson(0, 2, false));
    auto closedAt = Clock::now();
    // Closing right after the first chunk is the client leaving in the middle of the stream.
    c.Close();

    ASSERT_TRUE(h.WaitChainsDone(1, 60s)) << "the handler did not stop";
    ASSERT_TRUE(h.useCase->WaitReaderDone(60s)) << "the reader did not stop";
    {
      std::lock_guard lock(h.useCase->mu);
      ASSERT_TRUE(h.useCase->readerSawEnd.has_value());
      // Within a second, with room for a busy machine; a reader that missed
      // the end would wait on the database for a minute.
      EXPECT_LT(*h.useCase->readerSawEnd - closedAt, 5s);
      EXPECT_FALSE(h.useCase->sendAfterLastTaken);
    }
    // Exactly one error line for the whole stop; if the count differs, the message lists them all.
    EXPECT_EQ(h.logger->At(Level::kError).size(), 1u)
        << fmt::format("{}", fmt::join(h.logger->At(Level::kError), "\n"));
  }
}

// ---- record routes --------------------------------------------------------------

TEST(Handlers, InfoAnswersTheUseCaseRecord) {
  Harness h;
  auto r = h.Do("GET", "/api/v1/info");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // Optional fields left unset come out as null, and the newline in the version is escaped.
  EXPECT_EQ(
      r.body,
      R"({"sys_name":"fake-extractor","name":null,"version":"1.1.0\n","type":null,"cache_type":"",)"
      R"("connect_fields":null,"query_view":0,"query_fields":null})");
}

TEST(Handlers, CheckConnectionAnswersEmptyBodyOrErrorBody) {
  Harness h;
  auto r = h.Do("POST", "/api/v1/check-connection",
                R"({"connect_fields":[{"name":"host","value":"db1"}]})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // A success without a record still sends Content-Length 0.
  EXPECT_EQ(r.Header("Content-Length"), "0");
  ASSERT_EQ(h.useCase->connectFields.size(), 1u);
  EXPECT_EQ(h.useCase->connectFields[0].Value, "db1");

  // A BadRequest under a wrapping still sets status 400, and the record carries its message and
  // its source error's text.
  h.useCase->checkResult =
      tools::Fail(tools::server_errors::BadRequest("bad credentials", tools::Error("refused"))
                      .Wrap("module_use_case useCase CheckConnection Connect failed"));
  r = h.Do("POST", "/api/v1/check-connection", R"({"connect_fields":[]})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.body,
      R"({"code":"bad request","httpCode":400,"title":"Bad request","message":"bad credentials",)"
      R"("error":"refused","traceID":"00000000000000000000000000000000"})");
}

TEST(Handlers, GetDsnAnswersTheConnectionString) {
  Harness h;
  auto r =
      h.Do("POST", "/api/v1/get-dsn", R"({"connect_fields":[{"name":"host","value":"nowhere"}]})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"DSN":"dsn:nowhere"})");

  // Bytes after the body's value make it a body that is not JSON.
  const std::string body = R"({"connect_fields":[{"name":"host","value":"a"}]})";
  // Any tail after a valid object, whether text, a bracket or a second object, makes binding fail
  // with 500.
  for (const std::string& bad :
       {body + " trailing", body + "]", body + R"({"connect_fields":[]})"}) {
    SCOPED_TRACE(bad);
    r = h.Do("POST", "/api/v1/get-dsn", bad);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kInternalBody);
  }
}

TEST(Handlers, GetColumnsAnswersRecordOrErrorBody) {
  Harness h;
  pc::GetColumnsResponse resp;
  resp.Columns.emplace().push_back(tools::types::ColumnInfo{"a", "a", "int8", 1});
  h.useCase->columnsResult = resp;
  auto r = h.Do(
      "POST", "/api/v1/get-columns",
      R"({"connect_fields":[{"name":"host","value":"h"}],"query_fields":[{"name":"sql","value":"q"}]})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"columns":[{"Name":"a","Path":"a","Type":"int8","BaseType":1}],"progress_type":null})");
  ASSERT_EQ(h.useCase->queryFields.size(), 1u);
  EXPECT_EQ(h.useCase->queryFields[0].Value, "q");

  h.useCase->columnsResult =
      tools::Fail(tools::Error("timeout").Wrap("module_use_case useCase GetColumns Rows failed"));
  // A wrapped plain error is not a ServiceError and gets 500 with the fixed record; an empty
  // object binds to empty lists.
  r = h.Do("POST", "/api/v1/get-columns", R"({})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternalBody);

  // Truncated JSON also fails to bind and gets the same 500 record.
  r = h.Do("POST", "/api/v1/get-columns", "[1,2");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternalBody);
}

TEST(Handlers, GetRowsPassesPagingAndAnswersRecord) {
  Harness h;
  auto r = h.Do(
      "POST", "/api/v1/get-rows",
      R"({"connect_fields":[],"query_fields":[],"limit":10,"offset":20,"order_by":"price","sort_order":2})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  // The long decimal comes back exactly as the fake wrote it, which a double could not hold.
  EXPECT_EQ(r.body, R"({"rows":[{"id":7,"n":12345678901234567890.123}],"total":42})");
  EXPECT_EQ(h.useCase->limit, 10);
  EXPECT_EQ(h.useCase->offset, 20);
  EXPECT_EQ(h.useCase->orderBy, "price");
  EXPECT_EQ(h.useCase->sortOrder, 2);
}

TEST(Handlers, DruidRoutesLeaveOutGetDsnAndGetRows) {
  // Druid's route list leaves out get-dsn and get-rows, so those answer 404 while the other routes
  // still work.
  Harness h(druid_extractor::plugin_api::Routes());
  EXPECT_EQ(h.Do("POST", "/api/v1/get-dsn", "{}").status, 404);
  EXPECT_EQ(h.Do("POST", "/api/v1/get-rows", "{}").status, 404);
  EXPECT_EQ(h.Do("GET", "/api/v1/info").status, 200);
  auto r = h.Do("POST", "/api/v1/load-data", LoadBody(0));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ChunkJson(0, 0, true));
}

TEST(RootCause, StopsAtServiceErrorOrInnermostError) {
  auto se = tools::server_errors::BadRequest("bad credentials", tools::Error("source"));
  // Above a ServiceError, wrappings are peeled off; without one, the innermost error is returned,
  // and a lone error returns itself.
  EXPECT_EQ(extractor::plugin_api::RootCause(se.Wrap("a").Wrap("b")).Text(), se.Text());
  EXPECT_EQ(extractor::plugin_api::RootCause(tools::Error("x").Wrap("a")).Text(), "x");
  EXPECT_EQ(extractor::plugin_api::RootCause(tools::Error("x")).Text(), "x");
}

}  // namespace
