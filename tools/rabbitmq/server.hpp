#pragma once
// Server: consumes every queue group of a Router on a Connection, one worker
// task per channel, re-binding after every reconnect.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/rendezvous.hpp"
#include "tools/rabbitmq/reconnecting_connection.hpp"
#include "tools/rabbitmq/router.hpp"

namespace tools::rabbitmq {

// A server's settings: made by NewServer from its defaults and the options,
// fixed before it serves.
struct ServerSettings {
  std::shared_ptr<const Logger> logger;  // DefaultLogger unless an option replaces it
  // A seam for tests: runs in Shutdown after it has cancelled the consumers
  // it knows of and before it waits for the workers, so a test can order the
  // serving loop against it.
  std::function<void()> testAfterShutdownCancel;
};
using ServerOption = std::function<void(ServerSettings&)>;

class Server {
  struct Key {};  // only NewServer makes servers

 public:
  Server(Key, std::shared_ptr<Connection> conn, std::shared_ptr<Router> router,
         ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the connection is closed. ctx does not stop it: it becomes
  // the context of every delivery and of the log lines.
  Status ListenAndServe(const Context& ctx);
  // Cancels the consumers, waits for the workers (or ctx) and closes the connection.
  Status Shutdown(const Context& ctx);

 private:
  friend std::shared_ptr<Server> NewServer(std::shared_ptr<Connection>, std::shared_ptr<Router>,
                                           std::vector<ServerOption>);

  Status bindGroup(const Context& ctx, RouterGroup& group);
  Result<std::shared_ptr<Channel>> newChannel(const Context& ctx);
  void removeActiveChannelsAfterReconnect();
  // The workers of one serving cycle, counted, with a wait until none runs.
  // The cycle's context ends when a reconnect starts the next cycle, so its
  // waiter never hands a stale completion to Shutdown.
  struct WaitGroup {
    std::mutex mu;
    std::condition_variable_any cv;
    int count = 0;
    Context cycle;
    CancelFunc end;
  };

  // Binds every group and starts a consumer and its worker on each channel;
  // stops early, with success, once Shutdown has begun.
  Status startCycle(const Context& ctx, const std::shared_ptr<WaitGroup>& workersWG);
  bool stopping();

  void worker(const Context& ctx, RouterGroup& group, std::shared_ptr<Channel> ch,
              std::shared_ptr<DeliveryStream> deliveries, std::shared_ptr<WaitGroup> wg);

  const std::shared_ptr<Connection> Conn;
  const std::shared_ptr<Router> router;
  const ServerSettings settings_;

  std::mutex mu_;  // guards routerGroupChannels and the task lists
  std::map<RouterGroup*, std::vector<std::shared_ptr<Channel>>> routerGroupChannels;
  // The consumers of the current cycle, by the tags the broker confirmed: a
  // group without a consumer name gets one from the broker.
  std::vector<std::pair<std::shared_ptr<Channel>, std::string>> consumers_;
  bool stopping_ = false;  // Shutdown has begun

  Rendezvous<std::monostate> waitCh;
  CancelFunc stop_;  // ends the waiter tasks when the server goes away
  Context life_;
  std::vector<std::thread> tasks_;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router,
                                  std::vector<ServerOption> options = {});
ServerOption ServerWithLogger(std::shared_ptr<const Logger> logger);
// Sets the test seam of ServerSettings.
ServerOption ServerWithTestAfterShutdownCancel(std::function<void()> f);

}  // namespace tools::rabbitmq
