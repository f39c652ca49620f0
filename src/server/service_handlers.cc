#include "server/service_handlers.h"

#include "core/exchange_failures.h"
#include "core/log.h"
#include "core/task_queue.h"
#include "core/wired.h"
#include "local_client/protocol.h"

#include <stdexcept>
#include <utility>

namespace quorvex::agent {

HandlerMap::HandlerMap(RegisteredHandlers handlers, TaskQueue& tasks) : tasks_(tasks) {
  LOG(trace) << "HandlerMap"
             << " called";
  for (auto& [name, handler] : handlers) {
    map_.emplace(std::move(name), std::move(handler));
  }
}

HandlerMap& HandlerMap::getInstance() {
  return Wired<HandlerMap>::get();
}

void HandlerMap::install(HandlerMap& registry) {
  Wired<HandlerMap>::set(registry);
}

Handler& HandlerMap::getHandler(const std::string& name) {
  return *map_.at(name);
}

IOContext& HandlerMap::getIOContext() {
  return tasks_.context();
}

std::string stringMember(const nlohmann::json& msg, const char* key) {
  const auto it = msg.find(key);
  if (it == msg.end()) {
    throw std::runtime_error(std::string("missing member \"") + key + "\"");
  }
  return it->get<std::string>();
}

nlohmann::json failureReply(std::string_view text) {
  return {{"status", false}, {"status_description", text}};
}

void checkMessage(const nlohmann::json& msg) {
  if (!msg.is_object() || !msg.contains("type")) {
    throw std::runtime_error(std::string(failure_text::NoType));
  }
}

namespace {

void announce(const nlohmann::json& msg) {
  LOG(trace) << "handleMessage called for msg type : " << msg["type"];
}

// The handler registered for msg["type"]; throws as checkMessage and getHandler do.
Handler& handlerOf(HandlerMap& registry, const nlohmann::json& msg) {
  checkMessage(msg);
  return registry.getHandler(msg["type"].get<std::string>());
}

// Finds msg's handler in the registry and runs step on it; a failure becomes the failure reply.
template <typename Step>
auto dispatch(HandlerMap& registry, const nlohmann::json& msg, Step&& step)
    -> decltype(step(std::declval<Handler&>())) {
  try {
    return step(handlerOf(registry, msg));
  } catch (const std::exception& e) {
    return failureReply(failureText(e));
  } catch (...) {
    return failureReply("unknown error");
  }
}

} // namespace

nlohmann::json HandlerMap::handle(const nlohmann::json& msg) {
  return dispatch(*this, msg, [&msg](Handler& handler) {
    announce(msg);
    return handler(msg);
  });
}

// A request that goes on to a thread of its own is announced there, by handle.
std::optional<nlohmann::json> HandlerMap::answerAtOnce(const nlohmann::json& msg) {
  return dispatch(*this, msg, [&msg](Handler& handler) {
    auto reply = handler.answerAtOnce(msg);
    if (reply) {
      announce(msg);
    }
    return reply;
  });
}

std::optional<std::chrono::milliseconds> HandlerMap::waitForNetwork(const nlohmann::json& msg) {
  try {
    return handlerOf(*this, msg).waitForNetwork(msg);
  } catch (...) {
    return std::nullopt;
  }
}

nlohmann::json HandlerMap::answerWithoutNetwork(const nlohmann::json& msg) {
  return dispatch(*this, msg, [&msg](Handler& handler) {
    announce(msg);
    return handler.answerWithoutNetwork(msg);
  });
}

nlohmann::json handleMessage(const nlohmann::json& msg) {
  return HandlerMap::getInstance().handle(msg);
}

} // namespace quorvex::agent
