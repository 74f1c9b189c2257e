#include "tools/program/metrics/metrics.hpp"

#include "tools/config/not_nil.hpp"

namespace tools::program::metrics {
namespace {

class handler final : public Handler {
 public:
  handler(std::shared_ptr<metrics_service::Service> service,
          std::shared_ptr<const rest_errors::ErrorResponder> restService)
      : service_(std::move(service)), restService_(std::move(restService)) {}

  void GetMetrics(tools::http::RequestContext& c) override {
    if (c.OnIOThread()) {
      // Only a reading that neither waits nor logs is answered here; anything
      // else (a reading in progress, a failure to report) goes to a worker,
      // which takes it below.
      auto quick = service_->TryStats();
      if (!quick) {
        c.MoveToWorker();
        return;
      }
      c.Abort();
      c.JSON(200, ResponseMetrics{quick->Cpu, quick->Memory});
      return;
    }
    auto desc = service_->DoStats(c.Ctx());
    if (!desc) {
      restService_->ResponseError(c, desc.error());
      return;
    }
    c.Abort();
    c.JSON(200, ResponseMetrics{desc->Cpu, desc->Memory});
  }

 private:
  std::shared_ptr<metrics_service::Service> service_;
  std::shared_ptr<const rest_errors::ErrorResponder> restService_;
};

}  // namespace

std::shared_ptr<Handler> NewHandler(
    std::shared_ptr<metrics_service::Service> service,
    std::shared_ptr<const rest_errors::ErrorResponder> restService) {
  tools::NotNil(service);
  tools::NotNil(restService);
  return std::make_shared<handler>(std::move(service), std::move(restService));
}

}  // namespace tools::program::metrics
