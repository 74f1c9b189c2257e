#pragma once
// The health check: answers the program's version and success 1.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "tools/core/json.hpp"
#include "tools/http/request_context.hpp"

namespace tools::program::health_check {

struct ResponseBody {
  std::string Version;
  std::int64_t Success = 0;
};

inline auto JsonFields(std::type_identity<ResponseBody>) {
  return std::tuple{tools::json::Field("version", &ResponseBody::Version),
                    tools::json::Field("success", &ResponseBody::Success)};
}

class Interface {
 public:
  virtual ~Interface() = default;
  virtual void Check(tools::http::RequestContext& c) = 0;
};

class Handler final : public Interface {
 public:
  void Check(tools::http::RequestContext& c) override;
};

std::shared_ptr<Interface> NewHandler();

}  // namespace tools::program::health_check
