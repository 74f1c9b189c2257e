/*
 * Tests RequestContext end to end through an in-process engine. Each test registers handlers on an
 * engine from NewEngine, serves a hand-built request with ServeForTest, and checks both what the
 * handler saw and the response it produced. The handlers write into captured locals, so every
 * check comes after the ServeForTest call that ran the handler. Between them the tests cover JSON
 * and path binding, query and cookie decoding, how the client address is chosen, static data mixed
 * with writes, body observers, Size, and when the status can no longer change.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tools/http/http_test_support.hpp"
#include "tools/testing/in-process-http/in_process_http.hpp"

namespace tools::http {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// The target for BindUri. UriFields, picked by its std::type_identity tag, maps the path
// parameters entity_type and id onto these members. Id is a uint32, so a segment that is not a
// number, or is too large, fails to bind.
struct UriRec {
  std::string Type;
  std::uint32_t Id = 0;
};
inline auto UriFields(std::type_identity<UriRec>) {
  return std::tuple{UriField("entity_type", &UriRec::Type), UriField("id", &UriRec::Id)};
}

TEST(HttpRequestContext, ReadsQueryCookiesHeadersAndBinds) {
  auto e = NewEngine();
  std::string seen;
  e->POST("/e/:entity_type/:id", [&](RequestContext& c) {
    Rec rec;
    // The body's key is NAME, yet Name receives it, so key matching ignores case here. The answer
    // at the end writes the key back as lower-case name.
    auto st = c.BindJSON(rec);
    ASSERT_TRUE(st) << st.error().Text();
    UriRec u;
    auto su = c.BindUri(u);
    ASSERT_TRUE(su) << su.error().Text();
    // Each value is decoded. In the query, a+b%26c becomes a b&c. The cookie ab%2Fc%20d becomes
    // ab/c d. An absent cookie gives nullopt. ClientIP takes the first X-Forwarded-For entry.
    seen = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", rec.Name, rec.Count, u.Type, u.Id, c.Query("q"),
                       c.Cookie("token").value_or("<none>"), c.Cookie("missing").value_or("<none>"),
                       c.ClientIP());
    c.JSON(200, rec);
  });
  Headers h;
  h.Add("Cookie", "a=1; token=ab%2Fc%20d; z=\"q\"");
  h.Add("X-Forwarded-For", "203.0.113.9, 10.0.0.1");
  // The repeated m and the undecodable bad=%zz must not disturb the reading of q.
  auto r = ServeForTest(*e, {.method = "POST",
                             .target = "/e/dataset/17?q=a+b%26c&m=1&m=2&bad=%zz",
                             .headers = h,
                             .body = R"({"NAME":"x<y","count":3})"});
  EXPECT_EQ(seen, "x<y|3|dataset|17|a b&c|ab/c d|<none>|203.0.113.9");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"name":"x\u003cy","count":3})");
}

// StaticData is the whole answer when nothing else is written; bytes written
// before or after it join it as by Data.
TEST(HttpRequestContext, StaticDataTable) {
  static constexpr std::string_view kStatic = "static bytes";
  struct Case {
    std::string name;
    std::string method;
    std::function<void(RequestContext&)> handler;
    std::string body;
    std::string content_length;  // empty: chunked
  };
  // Lengths are byte counts. kStatic is 12 bytes. Adding the 9 bytes of " and more" gives 21, and
  // adding the 6 bytes of "first " gives 18. HEAD still reports 12 but sends no body. A Flush
  // before the handler ends forces chunked framing.
  const std::vector<Case> cases = {
      {"alone", "GET", [](RequestContext& c) { c.StaticData(200, "text/x-test", kStatic); },
       "static bytes", "12"},
      {"head", "HEAD", [](RequestContext& c) { c.StaticData(200, "text/x-test", kStatic); }, "",
       "12"},
      {"then written", "GET",
       [](RequestContext& c) {
         c.StaticData(200, "text/x-test", kStatic);
         (void)c.Write(" and more");
       },
       "static bytes and more", "21"},
      {"after written", "GET",
       [](RequestContext& c) {
         (void)c.Write("first ");
         c.StaticData(201, "text/x-test", kStatic);  // the status is fixed by then
       },
       "first static bytes", "18"},
      {"then flushed", "GET",
       [](RequestContext& c) {
         c.StaticData(200, "text/x-test", kStatic);
         (void)c.Flush();
       },
       "static bytes", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto e = NewEngine();
    // Handle takes the method as a string, so one loop covers both GET and HEAD.
    e->Handle(tc.method, "/s", {tc.handler});
    auto r = ServeForTest(*e, {.method = tc.method, .target = "/s"});
    // Every case expects 200. In the "after written" case, the first Write has already fixed the
    // status, so StaticData's 201 is dropped.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/x-test");
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.chunked, tc.content_length.empty());
    EXPECT_EQ(r.headers.Get("Content-Length"), tc.content_length);
  }
}

TEST(HttpRequestContext, ClientIPTable) {
  struct Case {
    std::string xff, real, remote, want;
  };
  // The lookup tries the first X-Forwarded-For entry, then X-Real-IP, then the peer address with
  // its port and IPv6 brackets removed. X-Forwarded-For counts only when every entry parses: the
  // bad second entry fe80::2%a b sends the lookup on to X-Real-IP. A zone may hold 32 characters
  // but not 33. An empty zone, a zone with blanks or control bytes, and a zone on an IPv4 address
  // all fail.
  const std::vector<Case> cases = {
      {"", "", "192.0.2.1:5555", "192.0.2.1"},
      {"", "", "[2001:db8::1]:5555", "2001:db8::1"},
      {"203.0.113.9", "", "192.0.2.1:5555", "203.0.113.9"},
      {"203.0.113.9, 10.0.0.1", "198.51.100.2", "192.0.2.1:5555", "203.0.113.9"},
      {"cafe, 10.0.0.1", "198.51.100.2", "192.0.2.1:5555",
       "198.51.100.2"},  // malformed list: next header
      {"", "not-an-ip", "192.0.2.1:5555", "192.0.2.1"},
      {"2001:db8::7", "", "192.0.2.1:5555", "2001:db8::7"},
      // An IPv6 zone names an interface; any other text there is not an
      // address, so that it cannot pose as further fields of the log line.
      {"fe80::1%eth0.10_a-b", "", "192.0.2.1:5555", "fe80::1%eth0.10_a-b"},
      {"", "fe80::1%" + std::string(32, 'z'), "192.0.2.1:5555", "fe80::1%" + std::string(32, 'z')},
      {"fe80::1%x | StatusCode=200 | ClientIP=10.0.0.1 | Method=DELETE", "", "192.0.2.1:5555",
       "192.0.2.1"},
      {"fe80::1%eth0, fe80::2%a b", "198.51.100.2", "192.0.2.1:5555", "198.51.100.2"},
      {"", "fe80::1%eth0\x1b[2J", "192.0.2.1:5555", "192.0.2.1"},
      {"", "fe80::1%", "192.0.2.1:5555", "192.0.2.1"},
      {"", "fe80::1%" + std::string(33, 'z'), "192.0.2.1:5555", "192.0.2.1"},
      {"", "192.0.2.7%eth0", "192.0.2.1:5555", "192.0.2.1"},
  };
  // One engine serves every case, and each request's handler overwrites got.
  auto e = NewEngine();
  std::string got;
  e->GET("/", [&](RequestContext& c) { got = c.ClientIP(); });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.xff + "|" + tc.real + "|" + tc.remote);
    Headers h;
    if (!tc.xff.empty()) h.Add("X-Forwarded-For", tc.xff);
    if (!tc.real.empty()) h.Add("X-Real-IP", tc.real);
    // The method is left out, so this relies on ServeForTest's default method matching the GET
    // route.
    ServeForTest(*e, {.target = "/", .headers = h, .remote_addr = tc.remote});
    EXPECT_EQ(got, tc.want);
  }
}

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
  // Three failing bodies are sent: truncated JSON, an empty body, and a string where count needs a
  // number. Each is paired with the non-numeric id SECRETID, which gives six errors, and none may
  // quote the SECRET text.
  for (std::string body : {"{\"name\": SECRETVALUE", "", "{\"count\":\"SECRETVALUE\"}"}) {
    ServeForTest(*e, {.method = "POST", .target = "/e/SECRETID", .body = body});
  }
  // The body {} binds, but 99999999999 is above the uint32 maximum of 4294967295. These give
  // entries 6 and 7.
  ServeForTest(*e, {.method = "POST", .target = "/e/99999999999", .body = "{}"});
  // Four requests with two binds each make eight entries.
  ASSERT_EQ(errors.size(), 8u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NE(errors[i], "ok") << i;
    EXPECT_EQ(errors[i].find("SECRET"), std::string::npos) << errors[i];
  }
  EXPECT_EQ(errors[6], "ok");
  EXPECT_NE(errors[7], "ok");  // out of range for uint32
}

TEST(HttpRequestContext, ObserversSeeStreamedBodyAndSizes) {
  auto e = NewEngine();
  std::string observed;
  std::int64_t size_before = 0, size_after = 0;
  // The observer is registered before Next runs the handler, so it sees every chunk. Size is read
  // on both sides of Next: it is -1 before anything is written and the byte count afterwards.
  e->Use([&](RequestContext& c) {
    c.ObserveBody([&observed](std::string_view b) { observed.append(b); });
    size_before = c.Size();
    c.Next();
    size_after = c.Size();
  });
  e->GET("/s", [](RequestContext& c) {
    c.Header("Transfer-Encoding", "chunked");
    c.Header("Content-Type", "application/x-ndjson");
    // Flush sends the head first, so the chunked framing the handler asked for covers both
    // WriteChunk calls.
    ASSERT_TRUE(c.Flush());
    ASSERT_TRUE(c.WriteChunk("{\"a\":1}"));
    ASSERT_TRUE(c.WriteChunk("{\"b\":2}"));
  });
  auto r = ServeForTest(*e, {.target = "/s"});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body, "{\"a\":1}{\"b\":2}");
  // find equals rfind only when the header appears at most once, so the server must not add a
  // second Transfer-Encoding next to the handler's own.
  EXPECT_EQ(r.raw.find("Transfer-Encoding: chunked"), r.raw.rfind("Transfer-Encoding: chunked"));
  EXPECT_EQ(size_before, -1);
  // 14 is two 7-byte chunks. Size counts body bytes, not chunk framing.
  EXPECT_EQ(size_after, 14);
  EXPECT_EQ(observed, "{\"a\":1}{\"b\":2}");

  // Nothing written: status 200, size -1, empty body with Content-Length 0.
  auto e2 = NewEngine();
  std::int64_t size = 0;
  e2->Use([&](RequestContext& c) {
    c.Next();
    size = c.Size();
  });
  e2->GET("/n", [](RequestContext&) {});
  auto r2 = ServeForTest(*e2, {.target = "/n"});
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(r2.headers.Get("Content-Length"), "0");
}

TEST(HttpRequestContext, StatusIsFixedOnceBodyIsWritten) {
  auto e = NewEngine();
  e->GET("/late", [](RequestContext& c) {
    c.String(201, "x");
    c.Status(500);  // too late: the answer has begun
  });
  e->GET("/abort", [](RequestContext& c) {
    // AbortWithStatus fixes 401 with an empty body, so the later Status(500) is dropped, as it is
    // on /late.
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
  // HEAD reports the 4-byte length of "body" but sends none of it, and the raw bytes are searched
  // to prove that.
  EXPECT_EQ(h.headers.Get("Content-Length"), "4");
  EXPECT_EQ(h.raw.find("body"), std::string::npos);
}

}  // namespace
}  // namespace tools::http
