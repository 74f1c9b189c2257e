#include "tools/program/health-check/health_check.hpp"

#include "tools/config/version.hpp"

namespace tools::program::health_check {

void Handler::Check(tools::http::RequestContext& c) {
  c.JSON(200, ResponseBody{tools::GetVersion(), 1});
}

std::shared_ptr<Interface> NewHandler() {
  return std::make_shared<Handler>();
}

}  // namespace tools::program::health_check
