/*
 * Checks that NotNil hands back non-empty shared pointers, functions and plain values unchanged.
 * It also checks that every kind of empty value ends the process with status 1 and the text "is
 * nil!".
 */
#include "tools/config/not_nil.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tools {
namespace {

struct Iface {
  virtual ~Iface() = default;
};
struct Impl : Iface {};

TEST(NotNil, PassesValuesAndStopsOnEmpty) {
  auto p = std::make_shared<Impl>();
  EXPECT_EQ(NotNil(p).get(), p.get());
  std::function<void()> f = [] {};
  EXPECT_TRUE(static_cast<bool>(NotNil(f)));
  EXPECT_EQ(NotNil(42), 42);
  EXPECT_EXIT(NotNil(std::shared_ptr<Iface>{}), ::testing::ExitedWithCode(1), "is nil!");
  // An empty shared_ptr converted from a derived type is still empty, so it fails the same way.
  EXPECT_EXIT(NotNil(std::shared_ptr<Iface>(std::shared_ptr<Impl>{})), ::testing::ExitedWithCode(1),
              "is nil!");
  EXPECT_EXIT(NotNil(std::unique_ptr<Iface>{}), ::testing::ExitedWithCode(1), "is nil!");
  EXPECT_EXIT(NotNil(std::function<void()>{}), ::testing::ExitedWithCode(1), "is nil!");
  Iface* raw = nullptr;
  EXPECT_EXIT(NotNil(raw), ::testing::ExitedWithCode(1), "is nil!");
}

}  // namespace
}  // namespace tools
