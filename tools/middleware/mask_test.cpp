#include "tools/middleware/mask.hpp"

#include <gtest/gtest.h>

#include "tools/middleware/log_format.hpp"

namespace tools::middleware {
namespace {

TEST(MaskQuerySecrets, MasksTokenAndPasswordWhateverTheCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/api/v1/info", "/api/v1/info"},
      {"/a?a=1", "/a?a=1"},
      {"/a?token=abc&a=1", "/a?token=***&a=1"},
      {"/a?a=1&TOKEN=x%20y&Password=p@ss", "/a?a=1&TOKEN=***&Password=***"},
      {"/a?%74oken=abc", "/a?%74oken=***"},  // the name is compared decoded
      {"/a?token=", "/a?token=***"},
      {"/a?tokens=abc&token", "/a?tokens=abc&token"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskQuerySecrets(c.in), c.want) << c.in;
}

TEST(MaskJsonSecrets, MasksMembersNamedPasswordOrTokenOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"password":"s3cr\"et","user":"bob"})", R"({"password":"***","user":"bob"})"},
      {R"({"a":{"token" : 12345},"b":[{"password":null}]})",
       R"({"a":{"token" : "***"},"b":[{"password":"***"}]})"},
      {R"({"token":{"x":"}"},"n":1})", R"({"token":"***","n":1})"},
      {R"({"name":"password","value":"v"})",
       R"({"name":"password","value":"v"})"},                // a value, not a member
      {R"({"Password":"kept"})", R"({"Password":"kept"})"},  // exact names only
      {R"({"pass\u0077ord":"x"})", R"({"pass\u0077ord":"***"})"},
      {R"({"data":[],"complete":false}{"token":"t","complete":true})",
       R"({"data":[],"complete":false}{"token":"***","complete":true})"},
      {R"({"password":"cut in the mid)",
       R"({"password":"***")"},  // a capture cut off inside the value
      {"not json at all", "not json at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskJsonSecrets(c.in), c.want) << c.in;
}

TEST(MaskUrlPasswords, MasksThePasswordOfUserInformation) {
  struct Case {
    std::string in, want;
    bool cut = false;
  } cases[] = {
      {R"({"DSN":"postgresql://admin:quest%40db@127.0.0.1:8812/qdb"})",
       R"({"DSN":"postgresql://admin:***@127.0.0.1:8812/qdb"})"},
      {"dial amqp://guest:pa:ss@host:5672/ failed", "dial amqp://guest:***@host:5672/ failed"},
      {"http://user@host/x", "http://user@host/x"},       // no password
      {"http://host:80/a@b", "http://host:80/a@b"},       // @ after the path starts
      {"postgresql://u:@h/d", "postgresql://u:***@h/d"},  // empty password
      {"see http://a:b@c and ftp://d:e@f", "see http://a:***@c and ftp://d:***@f"},
      {R"("postgresql://u:pa)", R"("postgresql://u:pa)", false},  // no @: not user information
      {R"("postgresql://u:pa)", R"("postgresql://u:***)", true},  // but a cut capture hides it
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrlPasswords(c.in, c.cut), c.want) << c.in;
}

TEST(CaptureBuffer, KeepsAtMostTheCapAndMarksTheCut) {
  CaptureBuffer small(10);
  small.Append("12345");
  EXPECT_FALSE(small.CutOff());
  small.Append("67890abc");
  small.Append("more");
  EXPECT_TRUE(small.CutOff());
  EXPECT_EQ(small.Kept(), "1234567890");
  EXPECT_EQ(small.MaskedText(), std::string("1234567890") + std::string(CaptureBuffer::kCutMarker));

  // A megabyte streamed in chunks keeps only the default cap.
  CaptureBuffer big;
  std::string chunk(4096, 'x');
  for (int i = 0; i < 256; ++i) big.Append(chunk);
  EXPECT_EQ(big.Kept().size(), CaptureBuffer::kDefaultCap);
  EXPECT_TRUE(big.CutOff());

  CaptureBuffer secret(30);
  secret.Append(R"({"DSN":"postgresql://u:longpassword@h/d"})");
  EXPECT_EQ(secret.MaskedText(),
            std::string(R"({"DSN":"postgresql://u:***)") + std::string(CaptureBuffer::kCutMarker));
}

TEST(FormatDuration, CompactUnits) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},    {850ns, "850ns"},         {1500ns, "1.5\u00b5s"}, {1520us, "1.52ms"},
      {1ms, "1ms"},   {2500ms, "2.5s"},         {10s, "10s"},           {90s, "1m30s"},
      {1h, "1h0m0s"}, {-1500ns, "-1.5\u00b5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(FormatErrorMessage, NumbersFromOneWithMeta) {
  EXPECT_EQ(FormatErrorMessage({}), "");
  EXPECT_EQ(FormatErrorMessage({{"boom", std::nullopt}}), "Error #01: boom\n");
  EXPECT_EQ(FormatErrorMessage({{"a", std::nullopt}, {"b", "m"}}),
            "Error #01: a\nError #02: b\n     Meta: m\n");
}

TEST(ClientIP, ForwardedThenRealThenPeer) {
  EXPECT_EQ(ClientIP("10.0.0.1, 10.0.0.2", "10.9.9.9", "127.0.0.1"), "10.0.0.1");
  EXPECT_EQ(ClientIP("bogus, 10.0.0.2", "10.9.9.9", "127.0.0.1"), "10.9.9.9");
  EXPECT_EQ(ClientIP("", "::1", "127.0.0.1"), "::1");
  EXPECT_EQ(ClientIP("", "", "127.0.0.1"), "127.0.0.1");
}

}  // namespace
}  // namespace tools::middleware
