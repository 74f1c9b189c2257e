#pragma once
// The consumer side: queue groups with topic routes, the topic-matching
// engine, and the context a handler receives for one delivery.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/json.hpp"
#include "tools/rabbitmq/amqp.hpp"
#include "tools/rabbitmq/publisher.hpp"
#include "tools/rabbitmq/reconnecting_connection.hpp"

namespace tools::rabbitmq {

class DeliveryContext;
using ControllerFunc = std::function<void(DeliveryContext&)>;
using HandlersChain = std::vector<ControllerFunc>;

class RouterEngine {
 public:
  virtual ~RouterEngine() = default;
  virtual void AddBinding(const std::string& bindingKey, HandlersChain handlers) = 0;
  virtual HandlersChain Route(const std::string& routingKey) const = 0;
};

struct topicRouterTrieNode {
  std::string word;
  std::map<std::string, std::unique_ptr<topicRouterTrieNode>> children;
  HandlersChain bindings;
};

// Topic matching over a trie of dot-separated words: "*" matches exactly one
// word, "#" zero or more.
class topicRouterEngine final : public RouterEngine {
 public:
  void AddBinding(const std::string& bindingKey, HandlersChain handlers) override;
  HandlersChain Route(const std::string& routingKey) const override;

  topicRouterTrieNode routingTrieRoot;
};

std::unique_ptr<RouterEngine> NewTopicRouterEngine();

struct QualityOfService {
  int PrefetchCount = 0;
  int PrefetchSize = 0;
};

struct ConsumerParams {
  std::string ConsumerName;  // the consumer tag
  bool AutoAck = false;
  Table ConsumerArgs;
};

class RouterGroup;
using GroupOption = std::function<void(RouterGroup&)>;

class RouterGroup {
 public:
  // Adds a route: the binding key with its chain of handlers. Returns the
  // group so calls chain.
  RouterGroup& Route(const std::string& bindingKey, HandlersChain handlers);

  std::unique_ptr<RouterEngine> engine;
  ExchangeParams exchangeParams;
  QueueParams queueParams;
  QualityOfService qos;
  ConsumerParams queueConsumerParams;
  int workers = 1;
  std::vector<std::string> bindings;
};

// Sets the number of channels (and worker tasks) of a group.
GroupOption GroupWithWorkers(int workers);

class Router {
 public:
  RouterGroup& Group(ExchangeParams exchange, QueueParams queue, QualityOfService qos,
                     ConsumerParams consumer, std::vector<GroupOption> options = {});

  std::vector<std::unique_ptr<RouterGroup>> queuesGroups;
};

std::shared_ptr<Router> NewRouter();

// What a handler receives: the delivery, its channel and the matched chain.
// Acts as the serving context wherever a context is expected (ctx()).
class DeliveryContext {
 public:
  // Runs the rest of the chain; stops after a handler that rejected the message.
  void Next();
  // Decodes the body as JSON into target.
  template <class T>
  Status BindJSON(T& target) {
    if (auto st = json::Unmarshal(Delivery.Message.Body, target); !st) {
      return Fail(st.error(), "tools rabbitmq DeliveryContext BindJSON Unmarshal failed");
    }
    return {};
  }
  bool Ack();
  bool Nack(bool requeue, const Error& reason);

  const tools::Context& ctx() const { return Context; }
  operator const tools::Context&() const { return Context; }

  tools::Context Context;
  rabbitmq::Delivery Delivery;
  std::shared_ptr<rabbitmq::Channel> Channel;
  HandlersChain handlers;
  std::int8_t index = -1;
  bool Acked = false;
  bool Nacked = false;
  std::shared_ptr<const Logger> logger;
};

DeliveryContext NewDeliveryContext(const tools::Context& ctx, Delivery delivery,
                                   std::shared_ptr<Channel> channel, HandlersChain handlers,
                                   std::shared_ptr<const Logger> logger);

}  // namespace tools::rabbitmq
