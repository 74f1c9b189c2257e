#include "tools/remote/logs-producer/logs_producer.hpp"

namespace tools::logs_producer {

Result<LogsPublisher> NewLogsPublisher(std::shared_ptr<rabbitmq::Connection> conn) {
  rabbitmq::ExchangeParams params;
  params.Name = std::string(kLogsExchange);
  params.Kind = "topic";
  // Its own failures come back to the caller as Publish errors; it logs
  // nothing, since it is what ships the log lines.
  auto p = rabbitmq::NewPublisher(
      std::move(conn), std::move(params),
      {rabbitmq::PublisherWithRetry(true), rabbitmq::PublisherWithLogger({})});
  if (!p) return Fail(p.error(), "tools logs_producer NewLogsPublisher LogsPublisher failed");
  return LogsPublisher{std::move(*p)};
}

}  // namespace tools::logs_producer
