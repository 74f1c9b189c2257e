#include "tools/remote/logs-producer/logs_producer.hpp"

#include "tools/logging/logger.hpp"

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

LogsQueue::LogsQueue(LogsPublisher publisher, const Context& publishCtx, std::size_t maxBytes)
    : publisher_(std::move(publisher)), maxBytes_(maxBytes) {
  auto [ctx, stop] = publishCtx.WithCancel();
  ctx_ = ctx;
  stop_ = stop;
  drain_ = std::thread([this] { Drain(); });
}

LogsQueue::~LogsQueue() {
  stop_();
  drain_.join();
}

namespace {
// What a line costs the queue: its body and its routing key.
std::size_t Bytes(const rabbitmq::Outgoing& line) {
  return line.Key.size() + line.Msg.Body.size();
}
}  // namespace

Status LogsQueue::TryPublish(const std::string& key, rabbitmq::Publishing msg) {
  // While the broker is away a line could only wait: it is dropped, and the
  // lines after the broker is back are shipped.
  if (!publisher_.Publisher->Ready()) return Fail(rabbitmq::ErrClosed(), std::string(kDroppedText));
  rabbitmq::Outgoing line{key, std::move(msg)};
  std::lock_guard lock(mu_);
  if (bytes_ + Bytes(line) > maxBytes_) {
    return Fail(Error(std::string(kQueueFullText)), std::string(kDroppedText));
  }
  bytes_ += Bytes(line);
  lines_.push_back(std::move(line));
  ++queued_;
  cv_.notify_one();
  return {};
}

bool LogsQueue::Flush(const Context& ctx) {
  {
    std::unique_lock lock(mu_);
    const std::uint64_t target = queued_;
    // A publisher that is not ready only retries, and a line that finds it so
    // is dropped anyway: nothing to wait for. One that stops taking lines
    // while we wait costs at most ctx.
    if (!ctx.Wait(shipped_, lock,
                  [&] { return finished_ >= target || !publisher_.Publisher->Ready(); }) ||
        finished_ < target) {
      return false;
    }
  }
  // Written is not yet received: the broker's answer says it has them all.
  return publisher_.Publisher->Sync(ctx).has_value();
}

void LogsQueue::Drain() {
  for (;;) {
    std::vector<rabbitmq::Outgoing> batch;
    std::size_t batchBytes = 0;
    {
      std::unique_lock lock(mu_);
      ctx_.Wait(cv_, lock, [&] { return !lines_.empty(); });
      if (ctx_.Done()) return;  // the lines still queued are not sent
      batch.swap(lines_);
    }
    for (const auto& line : batch) batchBytes += Bytes(line);
    const std::size_t n = batch.size();
    // With retry on, this returns once the lines are out, or when the
    // publisher has closed for good, or at the stop.
    auto done = publisher_.Publisher->PublishBatch(ctx_, std::move(batch), false, false);
    for (const auto& st : done) {
      if (!st && !ctx_.Done()) {
        logging::StdLog().WarningfWithCtx(ctx_, "{}", st.error().Wrap(std::string(kDroppedText)));
      }
    }
    {
      std::lock_guard lock(mu_);
      finished_ += n;
      bytes_ -= batchBytes;
    }
    shipped_.notify_all();
  }
}

}  // namespace tools::logs_producer
