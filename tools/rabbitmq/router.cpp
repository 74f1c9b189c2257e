/*
 * Routes deliveries by topic binding keys and runs a chain of handlers for each delivery.
 * AddBinding stores a handler chain at the trie node reached by a key's dot-separated words. Route
 * splits a routing key the same way and, through Visit, collects the chain of every node the key
 * matches, with "*" taking one word and "#" any number. Router::Group makes a RouterGroup with its
 * own trie engine, and RouterGroup::Route records each key and adds it to that engine. A
 * DeliveryContext walks the chain through Next; once Ack or Nack has succeeded, the other is
 * refused.
 */
#include "tools/rabbitmq/router.hpp"

#include <string_view>

namespace tools::rabbitmq {

namespace {

// Splits at every ".": an empty key is one empty word, and two dots in a row
// give an empty word.
std::vector<std::string> SplitWords(const std::string& key) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = key.find('.', start);
    if (dot == std::string::npos) {
      words.push_back(key.substr(start));
      return words;
    }
    words.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

void Visit(const topicRouterTrieNode& node, const std::vector<std::string>& words, std::size_t from,
           HandlersChain& out) {
  // While words are left, this node's own chain is not collected: only a node reached after the
  // last word contributes. Example: for binding "a.#" and key "a.b.c", the "#" node is visited at
  // index 1, 2 and 3, and only the visit at 3, with no words left, collects its chain.
  const std::size_t left = words.size() - from;
  if (left > 0) {
    if (auto it = node.children.find("#"); it != node.children.end()) {
      // "#" takes zero or more words, fewest first.
      for (std::size_t i = 0; i <= left; ++i) Visit(*it->second, words, from + i, out);
    }
    if (auto it = node.children.find("*"); it != node.children.end()) {
      Visit(*it->second, words, from + 1, out);
    }
    if (auto it = node.children.find(words[from]); it != node.children.end()) {
      Visit(*it->second, words, from + 1, out);
    }
    return;
  }
  // A "#" child may take zero words, so a binding "a.#" also matches the key "a".
  if (auto it = node.children.find("#"); it != node.children.end()) {
    Visit(*it->second, words, from, out);
  }
  out.insert(out.end(), node.bindings.begin(), node.bindings.end());
}

}  // namespace

void topicRouterEngine::AddBinding(const std::string& bindingKey, HandlersChain handlers) {
  topicRouterTrieNode* node = &routingTrieRoot;
  for (const auto& word : SplitWords(bindingKey)) {
    // operator[] makes an empty slot for a new word, which is filled just below. An existing path
    // is reused, so adding the same key again replaces its earlier chain.
    auto& child = node->children[word];
    if (!child) {
      child = std::make_unique<topicRouterTrieNode>();
      child->word = word;
    }
    node = child.get();
  }
  node->bindings = std::move(handlers);
}

HandlersChain topicRouterEngine::Route(const std::string& routingKey) const {
  HandlersChain out;
  const auto words = SplitWords(routingKey);
  // The words list is never empty, so the root's own chain is never collected.
  Visit(routingTrieRoot, words, 0, out);
  return out;
}

std::unique_ptr<RouterEngine> NewTopicRouterEngine() {
  return std::make_unique<topicRouterEngine>();
}

RouterGroup& RouterGroup::Route(const std::string& bindingKey, HandlersChain handlers) {
  bindings.push_back(bindingKey);
  engine->AddBinding(bindingKey, std::move(handlers));
  return *this;
}

GroupOption GroupWithWorkers(int workers) {
  return [workers](RouterGroup& g) { g.workers = workers; };
}

RouterGroup& Router::Group(ExchangeParams exchange, QueueParams queue, QualityOfService qos,
                           ConsumerParams consumer, std::vector<GroupOption> options) {
  // Each group is held by pointer, so the returned reference stays valid as queuesGroups grows.
  // workers is set to 1 before the options run, so an option can override it.
  auto g = std::make_unique<RouterGroup>();
  g->engine = NewTopicRouterEngine();
  g->exchangeParams = std::move(exchange);
  g->queueParams = std::move(queue);
  g->qos = qos;
  g->queueConsumerParams = std::move(consumer);
  g->workers = 1;
  for (auto& opt : options) opt(*g);
  queuesGroups.push_back(std::move(g));
  return *queuesGroups.back();
}

std::shared_ptr<Router> NewRouter() {
  return std::make_shared<Router>();
}

// ---- DeliveryContext -----------------------------------------------------

DeliveryContext NewDeliveryContext(const tools::Context& ctx, Delivery delivery,
                                   std::shared_ptr<Channel> channel, HandlersChain handlers,
                                   std::shared_ptr<const Logger> logger) {
  DeliveryContext c;
  c.Context = ctx;
  c.Delivery = std::move(delivery);
  c.Channel = std::move(channel);
  c.handlers = std::move(handlers);
  // -1 so that the first call to Next runs handler 0.
  c.index = -1;
  c.logger = logger ? std::move(logger) : DefaultLogger();
  return c;
}

void DeliveryContext::Next() {
  // index is shared with the handlers. A handler that calls Next itself runs the rest of the
  // chain; when it returns, this loop finds index past the end and stops.
  ++index;
  while (index < static_cast<int>(handlers.size())) {
    handlers[static_cast<std::size_t>(index)](*this);
    // A successful Nack stops the chain. A failed Nack leaves Nacked false, and the chain goes on.
    if (Nacked) return;
    ++index;
  }
}

bool DeliveryContext::Ack() {
  if (Nacked) {
    logger->WarningfWithCtx(Context,
                            "tools rabbitmq DeliveryContext Ack: message with key {} nacked",
                            Delivery.RoutingKey);
    return false;
  }
  if (Acked) return true;
  // Acked is set only after the broker ack succeeds, so a failed Ack can be tried again.
  if (auto st = Delivery.Ack(false); !st) {
    logger->WarningfWithCtx(Context, "tools rabbitmq DeliveryContext Ack failed: {}", st.error());
    return false;
  }
  logger->TracefWithCtx(Context, "tools: AMQP Consumer {} acknowledged", Delivery.RoutingKey);
  Acked = true;
  return true;
}

bool DeliveryContext::Nack(bool requeue, const Error& reason) {
  if (Acked) {
    logger->WarningfWithCtx(Context,
                            "tools rabbitmq DeliveryContext Nack: message with key {} acked",
                            Delivery.RoutingKey);
    return false;
  }
  if (Nacked) {
    logger->WarningfWithCtx(
        Context, "tools rabbitmq DeliveryContext Nack: message with key {} already nacked",
        Delivery.RoutingKey);
    return false;
  }
  logger->ErrorfWithCtx(Context,
                        "tools rabbitmq DeliveryContext Nack failed: consumer [{}] error: {}",
                        Delivery.RoutingKey, reason);
  // The error line is written before the reject, even when the reject then fails.
  if (auto st = Delivery.Reject(requeue); !st) return false;
  Nacked = true;
  return true;
}

}  // namespace tools::rabbitmq
