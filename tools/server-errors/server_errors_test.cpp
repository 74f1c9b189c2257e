/*
 * Tests the service-error constructors and the record they carry. One table checks, for each
 * constructor, the error's text, the ServiceError payload found with As, and that the error's
 * cause matches the record's SourceError. Other tests check that the payload is still found after
 * wrapping, that the record's JSON shows a cause only as {}, and that validation details are keyed
 * by field path.
 */
#include "tools/server-errors/server_errors.hpp"

#include <gtest/gtest.h>

namespace tools::server_errors {
namespace {

// BadRequest is run with and without a cause to cover both forms of Error().
TEST(ServiceError, ConstructorsFillTheRecordAndItsText) {
  struct Case {
    tools::Error err;
    ServiceError want;
    std::string text;
  } cases[] = {
      {BadRequest("bad body", tools::Error("decode failed")),
       {"bad request", "Bad request", "bad body", 400, tools::Error("decode failed"), nullptr},
       "[bad request] - Bad request: bad body, error: decode failed"},
      {BadRequest("no cause", std::nullopt),
       {"bad request", "Bad request", "no cause", 400, std::nullopt, nullptr},
       "[bad request] - Bad request: no cause"},
      {Validation("validation error", json::Any(nullptr)),
       {"validation error", "Validation request error", "validation error", 400, std::nullopt,
        nullptr},
       "[validation error] - Validation request error: validation error"},
      {Internal(tools::Error("boom")),
       {"internal server error", "Internal server error", "unhandled server error", 500,
        tools::Error("boom"), nullptr},
       "[internal server error] - Internal server error: unhandled server error, error: boom"},
      // Empty message and no cause: the text ends with the title, a colon and a blank.
      {BadGatewayError("manager unreachable"),
       {"bad gateway", "manager unreachable", "", 502, std::nullopt, nullptr},
       "[bad gateway] - manager unreachable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Text(), c.text);
    // As gives a pointer into the payload, or nullptr when no ServiceError is found.
    const ServiceError* se = c.err.As<ServiceError>();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Error(), c.text);
    EXPECT_EQ(se->Type, c.want.Type);
    EXPECT_EQ(se->Title, c.want.Title);
    EXPECT_EQ(se->Message, c.want.Message);
    EXPECT_EQ(se->HttpCode, c.want.HttpCode);
    // Presence is compared first, so the dereference below runs only when both hold a cause.
    ASSERT_EQ(se->SourceError.has_value(), c.want.SourceError.has_value());
    if (se->SourceError) {
      EXPECT_EQ(se->SourceError->Text(), c.want.SourceError->Text());
    }
    // The cause of the error value is the source.
    ASSERT_EQ(c.err.Cause().has_value(), c.want.SourceError.has_value());
    if (c.err.Cause()) {
      EXPECT_EQ(c.err.Cause()->Text(), c.want.SourceError->Text());
    }
  }
}

TEST(ServiceError, FoundThroughWrapping) {
  // Each Wrap prefixes its text and ": ", leaving the service text at the tail.
  auto err = BadRequest("bad", tools::Error("root")).Wrap("uc Get failed").Wrap("handler failed");
  EXPECT_EQ(err.Text(),
            "handler failed: uc Get failed: [bad request] - Bad request: bad, error: root");
  const ServiceError* se = err.As<ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->HttpCode, 400);
  // Root reaches past the ServiceError layer to its cause, "root".
  EXPECT_EQ(err.Root().Text(), "root");
  // An error that never carried a ServiceError gives nullptr, even after wrapping.
  EXPECT_EQ(tools::Error("plain").Wrap("x").As<ServiceError>(), nullptr);
}

TEST(ServiceError, RecordJson) {
  // The fallback body of an unrecognised error: the cause's text never appears.
  auto err = Internal(tools::Error("secret detail").Wrap("db connect failed"));
  EXPECT_EQ(
      *json::Marshal(*err.As<ServiceError>()),
      R"({"Type":"internal server error","Title":"Internal server error","Message":"unhandled server error",)"
      R"("HttpCode":500,"SourceError":{},"Errors":null})");
  auto gw = BadGatewayError("t");
  // Without a cause, SourceError is written as null rather than {}.
  EXPECT_EQ(
      *json::Marshal(*gw.As<ServiceError>()),
      R"({"Type":"bad gateway","Title":"t","Message":"","HttpCode":502,"SourceError":null,"Errors":null})");
}

TEST(ServiceError, ValidationDetailsKeyedByPath) {
  // "id" is listed first, yet "connect_fields.0.value" is written first because 'c' sorts before
  // 'i'.
  std::map<std::string, ValidationErrorField> fields{
      {"id", {"id", "gt", "0"}},
      {"connect_fields.0.value", {"connect_fields.0.value", "required", ""}},
  };
  auto err = Validation("validation error", fields);
  const ServiceError* se = err.As<ServiceError>();
  ASSERT_NE(se, nullptr);
  // Only key and condition appear for each field.
  EXPECT_EQ(
      *json::Marshal(se->Errors),
      R"({"connect_fields.0.value":{"key":"required","condition":""},"id":{"key":"gt","condition":"0"}})");
  EXPECT_EQ(
      *json::Marshal(*se),
      R"({"Type":"validation error","Title":"Validation request error","Message":"validation error",)"
      R"("HttpCode":400,"SourceError":null,"Errors":{"connect_fields.0.value":{"key":"required",)"
      R"("condition":""},"id":{"key":"gt","condition":"0"}}})");
  // Namespace is never written.
  EXPECT_EQ(*json::Marshal(ValidationErrorField{"ns", "min", "3"}),
            R"({"key":"min","condition":"3"})");
}

}  // namespace
}  // namespace tools::server_errors
