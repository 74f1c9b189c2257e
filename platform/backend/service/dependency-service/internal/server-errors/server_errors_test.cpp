/*
 * Checks the service's own error kinds: the text each builds with and without a cause, and that
 * its ServiceError is found through layers of wrapping while staying a different type from the
 * toolkit's ServiceError, in both directions.
 */
#include "platform/backend/service/dependency-service/internal/server-errors/server_errors.hpp"

#include <gtest/gtest.h>

#include "tools/server-errors/server_errors.hpp"

namespace depsvc::server_errors {
namespace {

TEST(ServiceError, Texts) {
  EXPECT_EQ(BadRequest("bad id", std::nullopt).Text(), "[bad request] - Bad request: bad id");
  EXPECT_EQ(BadRequest("bad id", tools::Error("out of range")).Text(),
            "[bad request] - Bad request: bad id, error: out of range");
  // An empty ValidationError reads as "validation error", and that text is what shows after
  // "error:" here.
  EXPECT_EQ(
      Validation("validation error", AsError(ValidationError{{}, ""})).Text(),
      "[validation error] - Validation request error: validation error, error: validation error");
  EXPECT_EQ(AsError(ValidationError{{}, "custom"}).Text(), "custom");
}

TEST(ServiceError, FoundThroughWrappingsAndDistinctFromTheToolkits) {
  auto own = BadRequest("x", std::nullopt).Wrap("a failed").Wrap("b failed");
  const auto* found = own.As<ServiceError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->HttpCode, 400);
  // Two types of the same name in two namespaces are told apart: As finds neither kind when the
  // other was wrapped.
  EXPECT_EQ(own.As<tools::server_errors::ServiceError>(), nullptr);

  auto toolkit = tools::server_errors::BadRequest("x", std::nullopt).Wrap("a failed");
  EXPECT_EQ(toolkit.As<ServiceError>(), nullptr);
}

}  // namespace
}  // namespace depsvc::server_errors
