// How long a full log queue (the broker sinks' 4 MiB) takes to reach the
// broker: the queue is filled with request-log-sized lines while the
// connection's thread is held up, then released, and Flush (every line
// published and taken by the broker) is timed. Built and run by
// bench/log-shipping.sh against this tree and a baseline revision.
//
//   log_drain <amqp-url> <routing-key> <runs>
// Prints one line per run: lines, bytes, milliseconds to drain.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <variant>

#include "tools/rabbitmq/amqp.hpp"
#include "tools/rabbitmq/reconnecting_connection.hpp"
#include "tools/remote/logs-producer/logs_producer.hpp"

namespace rmq = tools::rabbitmq;
using tools::Context;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: log_drain <amqp-url> <routing-key> <runs>\n");
    return 2;
  }
  const std::string url = argv[1], key = argv[2];
  const int runs = std::atoi(argv[3]);
  auto first = rmq::DialWithConfig(url, {});
  if (!first) {
    std::fprintf(stderr, "%s\n", first.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<rmq::BrokerConnection> broker = *first;
  auto conn = rmq::NewConnection(
      broker, [](const Context&) -> tools::Result<std::shared_ptr<rmq::BrokerConnection>> {
        return tools::Fail("no re-dial in this bench");
      });
  auto lp = tools::logs_producer::NewLogsPublisher(conn);
  if (!lp) {
    std::fprintf(stderr, "%s\n", lp.error().Text().c_str());
    return 1;
  }
  // A request-log line as the extractors write it (about 330 bytes).
  const std::string line =
      "time=\"2026-12-17 14:00:00\" logLevel=info message=\"GET /api/v1/info 200 12.345us "
      "127.0.0.1\" Datetime=1797516000000 instanceID=91 serviceName=Questdb-extractor "
      "serviceVersion=\"1.0.0\\n\" traceId=00000000000000000000000000000000 "
      "method=GET path=/api/v1/info status=200 latency=12.345us\n";
  for (int r = 0; r < runs; ++r) {
    tools::logs_producer::LogsQueue queue(*lp, Context::Background());
    std::latch running(1), release(1);
    std::thread holder([&] {
      (void)broker->Call<std::monostate>(Context::Background(),
                                         [&](rmq::Wire&) -> tools::Result<std::monostate> {
                                           running.count_down();
                                           release.wait();
                                           return std::monostate{};
                                         });
    });
    running.wait();
    long lines = 0, bytes = 0;
    for (;;) {
      rmq::Publishing msg;
      msg.Body = line;
      if (!queue.TryPublish(key, std::move(msg))) break;
      ++lines;
      bytes += static_cast<long>(line.size() + key.size());
    }
    const auto t0 = std::chrono::steady_clock::now();
    release.count_down();
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(60));
    const bool flushed = queue.Flush(ctx);
    const auto t1 = std::chrono::steady_clock::now();
    cancel();
    holder.join();
    if (!flushed) {
      std::fprintf(stderr, "the queue did not drain within 60 s\n");
      return 1;
    }
    std::printf("%ld %ld %.1f\n", lines, bytes,
                std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::fflush(stdout);
  }
  conn->Close(Context::Background());
  return 0;
}
