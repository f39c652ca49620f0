#include "server/service_handlers.h"

#include "core/exchange_failures.h"
#include "core/log.h"
#include "local_client/protocol.h"

#include <stdexcept>
#include <utility>

namespace quorvex::agent {

HandlerMap::HandlerMap(const RequestTable& types) {
  LOG(trace) << "HandlerMap"
             << " called";
  for (const auto& type : types) {
    map_.emplace(std::string(type.name), type.makeHandler());
  }
  ioContext_ = std::make_unique<IOContext>(1, false);
}

HandlerMap& HandlerMap::getInstance() {
  static HandlerMap* instance = new HandlerMap(requestTable());
  return *instance;
}

bool isPrivilegedType(std::string_view type) {
  for (const auto& entry : requestTable()) {
    if (entry.name == type) {
      return entry.rootOnly;
    }
  }
  return false;
}

Handler& HandlerMap::getHandler(const std::string& name) {
  return *map_.at(name);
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

std::string failureText(const std::exception& failure) {
  if (dynamic_cast<const ResolveFailure*>(&failure) != nullptr) {
    return std::string(failure_text::ResolveError);
  }
  if (dynamic_cast<const TimeoutFailure*>(&failure) != nullptr) {
    return std::string(failure_text::Timeout);
  }
  return failure.what();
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

// Finds msg's handler and runs step on it; a failure becomes the failure reply.
template <typename Step>
auto dispatch(const nlohmann::json& msg, Step&& step) -> decltype(step(std::declval<Handler&>())) {
  try {
    checkMessage(msg);
    const auto type = msg["type"].get<std::string>();
    return step(HandlerMap::getInstance().getHandler(type));
  } catch (const std::exception& e) {
    return failureReply(failureText(e));
  } catch (...) {
    return failureReply("unknown error");
  }
}

} // namespace

nlohmann::json handleMessage(const nlohmann::json& msg) {
  return dispatch(msg, [&msg](Handler& handler) {
    announce(msg);
    return handler(msg);
  });
}

// A request that goes on to a worker is announced there, by handleMessage.
std::optional<nlohmann::json> answerAtOnce(const nlohmann::json& msg) {
  return dispatch(msg, [&msg](Handler& handler) {
    auto reply = handler.answerAtOnce(msg);
    if (reply) {
      announce(msg);
    }
    return reply;
  });
}

} // namespace quorvex::agent
