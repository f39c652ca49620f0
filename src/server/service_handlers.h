// The request envelope, the registry of request handlers and the dispatch of one request.
#pragma once

#include "core/io_context.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvex::agent {

class Handler {
public:
  virtual ~Handler() = default;
  // The whole handling of a request; may wait on the network or on a command.
  virtual nlohmann::json operator()(const nlohmann::json& msg) = 0;
  // The reply when it can be given without waiting on the network or a command (the request
  // server's own thread calls this); nullopt when the request must run on a worker.
  virtual std::optional<nlohmann::json> answerAtOnce(const nlohmann::json& msg) {
    return (*this)(msg);
  }
};

// A handler whose requests make network exchanges or run commands: never answered at once.
class BlockingHandler : public Handler {
public:
  std::optional<nlohmann::json> answerAtOnce(const nlohmann::json&) override {
    return std::nullopt;
  }
};

// One request type: its name, whether only root may send it, and how its handler is made.
struct RequestType {
  std::string_view name;
  bool rootOnly;
  std::function<Handler*()> makeHandler;
};
using RequestTable = std::vector<RequestType>;

// Every request type the daemon serves, in registration order: what the registry is made from
// and what the caller check reads. Defined apart from the registry and the dispatch, so that a
// program may build those with handlers of its own.
const RequestTable& requestTable();

// Whether only root may send requests of the type (the caller check). Requests that managers
// dispatch themselves are not checked.
bool isPrivilegedType(std::string_view type);

class HandlerMap {
public:
  // The process-wide registry, made from requestTable() on first use.
  static HandlerMap& getInstance();
  HandlerMap(const HandlerMap&) = delete;
  HandlerMap& operator=(const HandlerMap&) = delete;

  // Throws std::out_of_range when nothing is registered under the name.
  Handler& getHandler(const std::string& name);
  // The serial background task queue: one worker thread, tasks run in posting order.
  IOContext& getIOContext() { return *ioContext_; }

private:
  explicit HandlerMap(const RequestTable& types);

  std::unordered_map<std::string, Handler*> map_;
  std::unique_ptr<IOContext> ioContext_;
};

// The string member `key` of a request. Throws a runtime error naming the member when it is
// missing, and the JSON library's type error when it is not a string.
std::string stringMember(const nlohmann::json& msg, const char* key);

// {"status": false, "status_description": text}
nlohmann::json failureReply(std::string_view text);

// The text that replies and their log lines carry for a failure: the fixed texts of the
// exchange failures ("resolve_error", "timeout"), the failure's own text for anything else.
std::string failureText(const std::exception& failure);

// Throws std::runtime_error with the "does not contain \"type\"" text when msg has no "type".
void checkMessage(const nlohmann::json& msg);

// The reply of the handler registered for msg["type"]; a failure becomes
// {"status": false, "status_description": <its text>}. Never throws.
nlohmann::json handleMessage(const nlohmann::json& msg);

// The reply to msg when its handler can give it at once (failures included, as handleMessage
// reports them); nullopt when msg must go to handleMessage on a worker. Never throws.
std::optional<nlohmann::json> answerAtOnce(const nlohmann::json& msg);

} // namespace quorvex::agent
