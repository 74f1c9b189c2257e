#pragma once
// A stand-in for a program's plugin API handler: a test scripts the handlers
// it needs; every other one answers nothing.

#include <functional>
#include <utility>
#include <vector>

#include "platform/backend/extractor/api/http/router.hpp"
#include "tools/http/request_context.hpp"

namespace extractor::http::testing {

class FakeModuleApi : public ModuleApi {
 public:
  using Handler = std::function<void(tools::http::RequestContext&)>;

  explicit FakeModuleApi(std::vector<ModuleRoute> routes = AllModuleRoutes())
      : routes_(std::move(routes)) {}

  Handler info, check_connection, get_dsn, get_columns, get_rows, load_data_middleware, load_data;

  std::vector<ModuleRoute> Routes() const override { return routes_; }
  void Info(tools::http::RequestContext& c) override { Call(info, c); }
  void CheckConnection(tools::http::RequestContext& c) override { Call(check_connection, c); }
  void GetDsn(tools::http::RequestContext& c) override { Call(get_dsn, c); }
  void GetColumns(tools::http::RequestContext& c) override { Call(get_columns, c); }
  void GetRows(tools::http::RequestContext& c) override { Call(get_rows, c); }
  void LoadDataMiddleware(tools::http::RequestContext& c) override {
    Call(load_data_middleware, c);
  }
  void LoadData(tools::http::RequestContext& c) override { Call(load_data, c); }

 private:
  static void Call(const Handler& h, tools::http::RequestContext& c) {
    if (h) h(c);
  }

  std::vector<ModuleRoute> routes_;
};

}  // namespace extractor::http::testing
