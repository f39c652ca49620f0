// The request envelope, the registry of request handlers and the dispatch of one request.
#pragma once

#include "core/client_export.h"
#include "core/io_context.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvex::agent {

class TaskQueue;

class Handler {
public:
  virtual ~Handler() = default;
  // The whole handling of a request.
  virtual nlohmann::json operator()(const nlohmann::json& msg) = 0;
  // For a type that runs on the look-up lane: the reply when memory alone can give it (on the
  // request server's thread), nullopt when the network must be asked.
  virtual std::optional<nlohmann::json> answerAtOnce(const nlohmann::json&) { return std::nullopt; }
  // For a type that runs on the look-up lane, when every thread that may ask the network is
  // taken: how long the request may wait for one; nullopt when it is answered at once without the
  // network instead (answerWithoutNetwork).
  virtual std::optional<std::chrono::milliseconds> waitForNetwork(const nlohmann::json&) {
    return std::nullopt;
  }
  // For a type that runs on the look-up lane: the reply when every thread that may ask the network
  // is taken, without asking it.
  virtual nlohmann::json answerWithoutNetwork(const nlohmann::json& msg) { return (*this)(msg); }
};

// A handler under its request type's name.
using RegisteredHandlers = std::vector<std::pair<std::string, std::unique_ptr<Handler>>>;

class ZEB_EXPORT HandlerMap {
public:
  // The registry of every request type's handler, and the serial task queue the handlers of the
  // background tasks post to. The queue must outlive the registry.
  HandlerMap(RegisteredHandlers handlers, TaskQueue& tasks);
  HandlerMap(const HandlerMap&) = delete;
  HandlerMap& operator=(const HandlerMap&) = delete;

  // The daemon's registry, as its wiring made it (install).
  static HandlerMap& getInstance();
  static void install(HandlerMap& registry);

  // Throws std::out_of_range when nothing is registered under the name.
  Handler& getHandler(const std::string& name);
  // The serial background task queue: one worker thread, tasks run in posting order.
  IOContext& getIOContext();

  // The reply of the handler registered for msg["type"]; a failure becomes
  // {"status": false, "status_description": <its text>}. Never throws.
  nlohmann::json handle(const nlohmann::json& msg);
  // The reply of msg's handler from memory (answerAtOnce), failures included as handle reports
  // them; nullopt when it needs the network. Never throws.
  std::optional<nlohmann::json> answerAtOnce(const nlohmann::json& msg);
  // How long msg may wait for a thread that asks the network (waitForNetwork); nullopt for a
  // message no handler takes. Never throws.
  std::optional<std::chrono::milliseconds> waitForNetwork(const nlohmann::json& msg);
  // The reply of msg's handler without the network (answerWithoutNetwork). Never throws.
  nlohmann::json answerWithoutNetwork(const nlohmann::json& msg);

private:
  std::unordered_map<std::string, std::unique_ptr<Handler>> map_;
  TaskQueue& tasks_;
};

// The string member `key` of a request. Throws a runtime error naming the member when it is
// missing, and the JSON library's type error when it is not a string.
std::string stringMember(const nlohmann::json& msg, const char* key);

// {"status": false, "status_description": text}
nlohmann::json failureReply(std::string_view text);

// Throws std::runtime_error with the "does not contain \"type\"" text when msg has no "type".
void checkMessage(const nlohmann::json& msg);

// The reply of the daemon's registry (HandlerMap::getInstance()) to msg. Never throws.
nlohmann::json handleMessage(const nlohmann::json& msg);

} // namespace quorvex::agent
