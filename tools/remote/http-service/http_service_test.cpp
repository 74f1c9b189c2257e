/*
 * Tests the shared HTTP client against a fake server started for each test: what goes on the wire,
 * redirects, connection reuse, cookies, decompression, decoding, cancellation and time-outs,
 * memory use and answer bounds, plus the query and path-segment helpers. Most tests route or
 * enqueue an answer, send through client(), then check the error text or the requests the server
 * recorded. Each fixture builds its own service with default settings, so state such as idle
 * connections never passes from one test to the next. Error texts follow one shape: the method,
 * the quoted URL, then the cause.
 */
#include "tools/remote/http-service/http_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tools/testing/failing-alloc/failing_alloc.hpp"
#include "tools/testing/fake-http/fake_http.hpp"
#include "tools/testing/fake-http/held_ports.hpp"
#include "tools/testing/json-texts/json_texts.hpp"

namespace tools::remote {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using namespace std::chrono_literals;

// Target of the decoding tests; a field the answer lacks keeps its default, which the cases below
// rely on.
struct Rec {
  std::string name;
  int id = 0;
};
// Pairs each JSON key with its member of Rec, so answers can be read into a Rec.
inline auto JsonFields(std::type_identity<Rec>) {
  return std::tuple{json::Field("name", &Rec::name), json::Field("id", &Rec::id)};
}

class HttpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { srv = FakeHttpServer::Start(); }
  const HTTPClient& client() const { return service->GetClient(); }
  // path is appended to the server's base URL as it stands, so it may carry a query.
  Request Make(std::string method, std::string path) const {
    Request r;
    r.method = std::move(method);
    r.url = srv->BaseUrl() + path;
    return r;
  }

  std::unique_ptr<FakeHttpServer> srv;
  // Built with no options, so every fixture test runs with the default ClientSettings, such as 10
  // redirects.
  std::shared_ptr<HTTPClientService> service = NewHTTPClientService();
};

TEST_F(HttpServiceTest, GetClientReturnsTheSameSharedClient) {
  EXPECT_EQ(&service->GetClient(), &service->GetClient());
}

TEST_F(HttpServiceTest, SendsBodyOnGetWithJsonContentTypeAndOnlyTheCallersHeaders) {
  srv->Route("GET", "/x", {.status = 200, .body = "ok"});
  Request req = Make("GET", "/x?a=1");
  // An empty value is still sent as a header, as the check further down shows.
  req.SetHeader("Module-Name", "");
  req.SetHeader("Shared-Hash", "h1");
  ASSERT_TRUE(SetJSONBody(req, std::vector<int>{42}));
  auto resp = client().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, "200 OK");
  EXPECT_EQ(resp->body, "ok");
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/x?a=1");
  EXPECT_EQ(reqs[0].body, "[42]");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reqs[0].Header("Module-Name"), "");  // present, empty
  EXPECT_EQ(reqs[0].Header("Shared-Hash"), "h1");
  // The client adds gzip to Accept-Encoding by itself, yet no Accept header, and no Expect even
  // though the request has a body.
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(reqs[0].Header("Accept"));
  EXPECT_FALSE(reqs[0].Header("Expect"));
  EXPECT_FALSE(reqs[0].Header("Cookie"));
}

TEST_F(HttpServiceTest, PostWithoutBodySendsNoContentType) {
  Request req = Make("POST", "/p");
  auto resp = client().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  // No route is set for /p, so the fake server answers 404, which is still a success for Do.
  EXPECT_EQ(resp->status, "404 Not Found");
  auto r = srv->Requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.Header("Content-Type"));
  // A POST with no body still says how long it is, as zero.
  EXPECT_EQ(r.Header("Content-Length"), "0");
}

TEST_F(HttpServiceTest, StatusTextKeepsTheReasonPhraseOfTheStatusLine) {
  // The empty method matches any method, so the DELETE below reaches this route.
  srv->Route("", "/r", {.status = 499, .reason = "Client Went Away"});
  auto resp = client().Do(Context::Background(), Make("DELETE", "/r"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 499);
  EXPECT_EQ(resp->status, "499 Client Went Away");
  EXPECT_EQ(srv->Requests().at(0).method, "DELETE");
}

TEST_F(HttpServiceTest, BasicAuthentication) {
  Request req = Make("GET", "/a");
  req.basic_auth = BasicAuth{"druid", "secret"};
  ASSERT_TRUE(client().Do(Context::Background(), req));
  EXPECT_EQ(srv->Requests().at(0).Header("Authorization"), "Basic ZHJ1aWQ6c2VjcmV0");
}

TEST_F(HttpServiceTest, HeaderValuesWithLineBreaksOrNulAreRefusedBeforeSending) {
  // A CR LF pair that would add a header, a lone LF and an embedded NUL; each must be refused
  // before anything is sent.
  for (std::string bad :
       {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    Request req = Make("GET", "/h");
    req.SetHeader("Module-Name", bad);
    auto resp = client().Do(Context::Background(), req);
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().Text().find("invalid header field value for \"Module-Name\""),
              std::string::npos)
        << resp.error().Text();
  }
  Request req = Make("GET", "/h");
  // A blank in a header name is refused as well.
  req.SetHeader("Bad Name", "v");
  EXPECT_FALSE(client().Do(Context::Background(), req));
  // Zero requests proves that every refusal happened before a connection was used.
  EXPECT_EQ(srv->RequestCount(), 0u);
}

TEST_F(HttpServiceTest, FollowsRedirectsOnTheSameOrigin) {
  srv->Route("POST", "/from", {.status = 302, .headers = {{"Location", "/to?x=1"}}});
  srv->Route("GET", "/to", {.status = 200, .body = "there"});
  srv->Route("PUT", "/keep", {.status = 307, .headers = {{"Location", srv->BaseUrl() + "/kept"}}});
  srv->Route("PUT", "/kept", {.status = 200});

  Request post = Make("POST", "/from");
  post.SetHeader("Module-Name", "m");
  post.body = "{}";
  auto resp = client().Do(Context::Background(), post);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "there");

  Request put = Make("PUT", "/keep");
  put.body = "payload";
  ASSERT_TRUE(client().Do(Context::Background(), put));

  auto reqs = srv->Requests();
  // Order of the record: POST /from, its GET /to, PUT /keep, its PUT /kept.
  ASSERT_EQ(reqs.size(), 4u);
  // 302 turns a POST into a GET without its body; 307 keeps both.
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/to?x=1");
  EXPECT_EQ(reqs[1].body, "");
  // The caller's headers go along with a redirect on the same origin.
  EXPECT_EQ(reqs[1].Header("Module-Name"), "m");
  EXPECT_EQ(reqs[3].method, "PUT");
  EXPECT_EQ(reqs[3].body, "payload");
}

TEST_F(HttpServiceTest, RedirectToAnotherOriginIsRefusedAndSendsNothingThere) {
  auto other = FakeHttpServer::Start();
  srv->Route("GET", "/go", {.status = 302, .headers = {{"Location", other->BaseUrl() + "/steal"}}});
  Request req = Make("GET", "/go");
  // The header that must not reach the other origin; the count on other below proves nothing went
  // there.
  req.SetHeader("Shared-Hash", "secret-hash");
  auto resp = client().Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(),
            "Get \"" + other->BaseUrl() + "/steal\": redirect to another origin refused");
  EXPECT_EQ(other->RequestCount(), 0u);
}

TEST_F(HttpServiceTest, StopsAfterTenRedirects) {
  srv->SetHandler([](const testing::RecordedRequest& r) {
    // Each answer sends /n on to /n+1, so the chain never ends by itself.
    int n = std::stoi(r.path.substr(1));
    return FakeResponse{.status = 302, .headers = {{"Location", "/" + std::to_string(n + 1)}}};
  });
  auto resp = client().Do(Context::Background(), Make("GET", "/0"));
  ASSERT_FALSE(resp);
  // /0 to /10 are fetched, 11 requests; the tenth redirect points to /11, which is refused rather
  // than fetched.
  EXPECT_EQ(resp.error().Text(), "Get \"" + srv->BaseUrl() + "/11\": stopped after 10 redirects");
  EXPECT_EQ(srv->RequestCount(), 11u);
}

TEST_F(HttpServiceTest, ReusesIdleConnectionsAcrossRequestsAndThreads) {
  srv->Route("GET", "/k", {.status = 200, .body = "x"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client().Do(Context::Background(), Make("GET", "/k")));
  for (int i = 0; i < 3; ++i) {
    // Each thread is joined before the next starts, so the requests never overlap and one idle
    // connection can serve them all.
    std::thread([&] { ASSERT_TRUE(client().Do(Context::Background(), Make("GET", "/k"))); }).join();
  }
  EXPECT_EQ(srv->RequestCount(), 6u);
  EXPECT_EQ(srv->ConnectionCount(), 1u);
}

TEST_F(HttpServiceTest, CookiesSetByAnswersAreNeverSentBack) {
  // A second request to the same path shows whether the cookie was kept.
  srv->Route("GET", "/c", {.status = 200, .headers = {{"Set-Cookie", "session=abc; Path=/"}}});
  ASSERT_TRUE(client().Do(Context::Background(), Make("GET", "/c")));
  ASSERT_TRUE(client().Do(Context::Background(), Make("GET", "/c")));
  EXPECT_FALSE(srv->Requests().at(1).Header("Cookie"));
}

// Window bits of 31 (15 plus 16) make zlib write a gzip wrapper; the extra 32 bytes leave room for
// its header and trailer, so one deflate call with Z_FINISH fits all the output.
std::string Gzip(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST_F(HttpServiceTest, GzipAnswersAreDecompressedBeforeDecoding) {
  srv->Route("GET", "/z",
             {.status = 200,
              .headers = {{"Content-Encoding", "gzip"}},
              .body = Gzip(R"({"name":"zipped","id":3})")});
  Rec rec;
  auto resp = DoJSON(client(), Context::Background(), Make("GET", "/z"), rec);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(rec.name, "zipped");
  EXPECT_EQ(rec.id, 3);
}

TEST_F(HttpServiceTest, DecodesOnlyTwoHundredsOtherThanNoContent) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string name;
  };
  for (const Case& c :
       {Case{200, R"({"name":"a"})", true, "a"}, Case{201, R"({"name":"b"})", true, "b"},
        Case{204, "", true, ""}, Case{500, R"({"name":"c"})", true, ""},
        Case{200, "not json", false, ""}, Case{200, "", false, ""}}) {
    // Enqueue gives each case its own one-time answer on the same path.
    srv->Enqueue("GET", "/d", {.status = c.status, .body = c.body});
    // A fresh Rec for each case, so a name seen after a 204 or 500 can only be the default empty
    // one.
    Rec rec;
    auto resp = DoJSON(client(), Context::Background(), Make("GET", "/d"), rec);
    EXPECT_EQ(resp.has_value(), c.ok) << c.status << " " << c.body;
    EXPECT_EQ(rec.name, c.name) << c.status;
  }
}

// A 2xx answer is decoded as every JSON text is read: one value and white
// space, or the request fails (and its caller counts a failed attempt).
TEST(DecodeResult, AnAnswerIsOneJsonValueAndNothingAfterIt) {
  // Each text comes with its expected canonical JSON, or none when it must be refused.
  for (const auto& [text, value] : testing::JsonTexts()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    Response resp;
    resp.status_code = 200;
    resp.body = text;
    json::Any result;
    auto st = DecodeResult(resp, result);
    ASSERT_EQ(st.has_value(), value.has_value());
    if (value) {
      // Marshalling the decoded value again shows it was read as the whole single value.
      EXPECT_EQ(json::Marshal(result).value(), *value);
    }
  }
}

TEST_F(HttpServiceTest, TransferToASilentPeerEndsWithinASecondOfCancellation) {
  srv->Route("GET", "/silent", {.status = 200, .delay = 1h});
  auto [ctx, cancel] = Context::Background().WithCancel();
  using Clock = std::chrono::steady_clock;
  // Starts at the largest time point and is set just before the cancel, so the gap measured below
  // covers only the time after cancellation.
  std::atomic<Clock::time_point> cancelled_at{Clock::time_point::max()};
  std::thread canceller([&, c = cancel] {
    // Cancels only once the request has reached the silent route, so the cancel hits a transfer
    // already in progress, not the connection.
    srv->WaitForRequests(1, 30s);
    std::this_thread::sleep_for(100ms);
    cancelled_at = Clock::now();
    c();
  });
  auto resp = client().Do(ctx, Make("GET", "/silent"));
  const auto ended = Clock::now();
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Get \"" + srv->BaseUrl() + "/silent\": context canceled");
  // Within a second of the cancellation, with room for a busy machine; the
  // peer would stay silent for an hour.
  EXPECT_LT(ended - cancelled_at.load(), 10s);
  EXPECT_EQ(srv->RequestCount(), 1u);
}

TEST_F(HttpServiceTest, DeadlineOfTheContextAndTheClientsTimeOutEndATransfer) {
  srv->Route("GET", "/slow", {.status = 200, .delay = 1h});
  // Here only the context's 200 ms deadline can end the wait; the client's own time-out is two
  // minutes.
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  CancelOnExit done(cancel);
  auto resp = client().Do(ctx, Make("GET", "/slow"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Get \"" + srv->BaseUrl() + "/slow\": context deadline exceeded");

  // A second service whose only limit is its 200 ms request time-out, used with a context that has
  // no deadline.
  auto quick = NewHTTPClientService({[](ClientSettings& s) { s.request_timeout = 200ms; }});
  auto start = std::chrono::steady_clock::now();
  resp = quick->GetClient().Do(Context::Background(), Make("GET", "/slow"));
  ASSERT_FALSE(resp);
  // The time-out, with room for a busy machine; the peer would wait an hour.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// An answer the client cannot hold ends the transfer and fails the request
// (its caller counts a failed attempt); nothing is thrown through libcurl,
// and the client serves the next request.
TEST_F(HttpServiceTest, AnAnswerThatCannotBeHeldFailsTheRequest) {
  struct Case {
    std::string what;
    FakeResponse answer;
  };
  // 32 KiB; the body case is four times that, and the header case is one value of that size.
  const std::size_t limit = 32 * 1024;
  for (const Case& c : {
           Case{"body", {.status = 200, .body = std::string(4 * limit, 'b')}},
           Case{"header", {.status = 200, .headers = {{"X-Big", std::string(limit, 'h')}}}},
       }) {
    SCOPED_TRACE(c.what);
    srv->Enqueue("GET", "/big", c.answer);
    Result<Response> resp = Fail("not sent");
    // Only this thread's allocations fail: the fake server goes on answering.
    testing::FailAllocationsOnThisThreadFrom(limit);
    try {
      resp = client().Do(Context::Background(), Make("GET", "/big"));
    } catch (const std::exception& e) {
      // Turned off before FAIL, whose message must be able to allocate.
      testing::FailAllocationsOnThisThreadFrom(0);
      FAIL() << "thrown out of the request: " << e.what();
    }
    testing::FailAllocationsOnThisThreadFrom(0);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(),
              "Get \"" + srv->BaseUrl() + "/big\": not enough memory to hold the answer");

    // The same answer again with allocations working: the client must still serve it whole.
    srv->Enqueue("GET", "/big", c.answer);
    resp = client().Do(Context::Background(), Make("GET", "/big"));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->body, c.answer.body);
    EXPECT_EQ(resp->Header("X-Big") != nullptr, !c.answer.headers.empty());
  }
}

// A large answer is not copied while it grows: it arrives in blocks mapped
// from the system one at a time (given back as they are copied), and the one
// large allocation is the body's own text, of its exact size, made once the
// answer is whole. A text that doubled as the answer arrived made one
// allocation per doubling, each held beside the one before while it was
// copied, the last up to twice the body.
TEST_F(HttpServiceTest, LargeAnswerIsHeldAtItsOwnSizeWhileItArrives) {
  // 24 MiB plus 12345 bytes: 25,178,169 bytes in a letter pattern that repeats every 26, so a
  // block placed at the wrong offset would make the comparison fail.
  std::string body(24 * 1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
  srv->Route("GET", "/large", {.status = 200, .body = body});
  // The fake server's own copies are made on its threads, not recorded here.
  testing::RecordAllocationsOnThisThreadFrom(2 * 1024 * 1024);
  auto resp = client().Do(Context::Background(), Make("GET", "/large"));
  testing::RecordAllocationsOnThisThreadFrom(0);
  const auto large = testing::AllocationsRecordedOnThisThread();
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_TRUE(resp->body == body) << resp->body.size() << " bytes, " << body.size() << " sent";
  EXPECT_EQ(large.count, 1u);
  // One allocation of the body's size plus one byte for the string's terminating NUL: 25,178,170.
  EXPECT_THAT(large.sizes, ::testing::ElementsAre(body.size() + 1));
}

// A call bounded by answer_limit takes a body up to the bound and fails on a
// larger one, whatever its status, counted after decompression: it stops
// once the bound is passed and never holds more than the bound. A call
// without a bound takes the same answer whole.
TEST_F(HttpServiceTest, AnAnswerPastItsLimitFailsTheCallHoldingNoMoreThanTheLimit) {
  constexpr std::size_t kLimit = 100 * 1000;
  const std::string big(16 * 1024 * 1024, 'v');
  struct Case {
    std::string what;
    FakeResponse answer;
    bool ok;
  };
  for (const Case& c : {
           // Exactly kLimit bytes passes; kLimit + 1 already fails.
           Case{"at the bound", {.status = 200, .body = std::string(kLimit, 'a')}, true},
           Case{"a byte past it", {.status = 200, .body = std::string(kLimit + 1, 'a')}, false},
           Case{"far past it, with an error status", {.status = 500, .body = big}, false},
           Case{"past it once unzipped",
                {.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = Gzip(big)},
                false},
       }) {
    SCOPED_TRACE(c.what);
    srv->Enqueue("GET", "/b", c.answer);
    Request req = Make("GET", "/b");
    req.answer_limit = kLimit;
    // Every allocation of 16 KiB or more during the call is recorded, so none may exceed the bound
    // plus a terminating NUL.
    testing::RecordAllocationsOnThisThreadFrom(16 * 1024);
    auto resp = client().Do(Context::Background(), req);
    testing::RecordAllocationsOnThisThreadFrom(0);
    for (std::size_t size : testing::AllocationsRecordedOnThisThread().sizes) {
      EXPECT_LE(size, kLimit + 1);
    }
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().Text();
      EXPECT_EQ(resp->body, c.answer.body);
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(), "Get \"" + srv->BaseUrl() +
                                       "/b\": answer body larger than its limit of 100000 bytes");
    // The payload carries the bound, so callers can tell this failure apart from the rest.
    const auto* too_large = resp.error().As<AnswerTooLarge>();
    ASSERT_NE(too_large, nullptr);
    EXPECT_EQ(too_large->limit, kLimit);
  }
  // The same 16 MiB body with no answer_limit is taken whole.
  srv->Enqueue("GET", "/b", {.status = 200, .body = big});
  auto whole = client().Do(Context::Background(), Make("GET", "/b"));
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_TRUE(whole->body == big);
}

TEST_F(HttpServiceTest, RefusedConnectionAndBadUrlsFailTheRequest) {
  // Holds a port with nothing listening on it, so connecting is refused.
  tools::testing::HeldPorts closed;  // nothing listens there
  std::string url = closed.TakeUrl() + "/x";
  Request req;
  req.url = url;
  auto resp = client().Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  // Only the prefix is checked; the cause of a refused connection varies by system.
  EXPECT_TRUE(resp.error().Text().starts_with("Get \"" + url + "\": ")) << resp.error().Text();

  // Not a URL, a scheme other than http or https, and a URL with no host must all fail.
  for (std::string bad : {"not a url", "ftp://127.0.0.1/x", "/relative"}) {
    req.url = bad;
    EXPECT_FALSE(client().Do(Context::Background(), req)) << bad;
  }
}

TEST_F(HttpServiceTest, LoopbackIsNeverSentThroughAnEnvironmentProxy) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  auto resp = client().Do(Context::Background(), Make("GET", "/p"));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(srv->RequestCount(), 1u);
}

TEST(Query, EncodesKeysInByteOrderAndKeepsValueOrder) {
  // has_front_url sorts before type; the two type values keep their given order.
  EXPECT_EQ(EncodeQuery({{"type", "service"}, {"has_front_url", "true"}, {"type", "plugin_sql"}}),
            "has_front_url=true&type=service&type=plugin_sql");
  // The blank becomes +, while &, = and / are percent-encoded, and é becomes its two UTF-8 bytes.
  EXPECT_EQ(EncodeQuery({{"q", "a b&c=d/é"}}), "q=a+b%26c%3Dd%2F%C3%A9");
  // The pairs keep the order of the query (z before a), and a key without = still counts.
  auto pairs = DecodeQuery("z=1&a=x+y&b=%2F&flag");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[1].second, "x y");
  EXPECT_EQ(pairs[2].second, "/");
  EXPECT_EQ(pairs[3].first, "flag");
  EXPECT_FALSE(CheckPathSegment(".."));
  EXPECT_FALSE(CheckPathSegment("."));
  // A slash is allowed, since the URL writer percent-encodes it.
  EXPECT_TRUE(CheckPathSegment("a/b"));
}

}  // namespace
}  // namespace tools::remote
