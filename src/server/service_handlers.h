// The request envelope, the registry of request handlers (one per row of the request table) and
// the dispatch of one request: a request is read into its type's struct where it arrives, its
// handler works on that, and a failure becomes the failure reply in one place, told as the row
// says.
#pragma once

#include "core/client_export.h"
#include "local_client/replies.h"
#include "server/request_table.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex::agent {

class Handler {
public:
  virtual ~Handler() = default;
  // The whole handling of a request; throws with the failure's text.
  virtual nlohmann::json operator()(const nlohmann::json& msg) = 0;
  // For a type that runs on the look-up lane: the reply when memory alone can give it (on the
  // request server's thread), nullopt when the network must be asked.
  virtual std::optional<nlohmann::json> answerAtOnce(const nlohmann::json&) { return std::nullopt; }
  // For a type that runs on the look-up lane, when every thread that may ask the network is
  // taken: how long the request may wait for one (nullopt: it does not wait, and is answered
  // without the network at once).
  virtual std::optional<std::chrono::milliseconds> waitForNetwork(const nlohmann::json&) {
    return std::nullopt;
  }
  // For a type that runs on the look-up lane: the reply when every thread that may ask the network
  // is taken, without asking it.
  virtual nlohmann::json answerWithoutNetwork(const nlohmann::json& msg) { return (*this)(msg); }
};

// The handler of a type whose requests are read into Request and answered by handle (a callable
// taking the Request and returning a reply struct with toJson()).
template <typename Request, typename Handle> std::unique_ptr<Handler> handlerOf(Handle handle) {
  class Typed : public Handler {
  public:
    explicit Typed(Handle handle) : handle_(std::move(handle)) {}
    nlohmann::json operator()(const nlohmann::json& msg) override {
      return handle_(Request::fromJson(msg)).toJson();
    }

  private:
    Handle handle_;
  };
  return std::make_unique<Typed>(std::move(handle));
}

class ZEB_EXPORT HandlerMap {
public:
  // One handler per row of the request table, in the table's order.
  explicit HandlerMap(std::vector<std::unique_ptr<Handler>> handlers);
  // The handlers the rows make from the daemon's parts.
  explicit HandlerMap(DaemonParts& parts);
  HandlerMap(const HandlerMap&) = delete;
  HandlerMap& operator=(const HandlerMap&) = delete;

  // The reply of the handler of msg["type"]; a failure becomes {"status": false,
  // "status_description": <its text>}, told as the type's row says. Never throws.
  nlohmann::json handle(const nlohmann::json& msg);
  // The reply of msg's handler from memory (answerAtOnce), failures included as handle reports
  // them; nullopt when it needs the network. Never throws.
  std::optional<nlohmann::json> answerAtOnce(const nlohmann::json& msg);
  // How long msg may wait for a thread of the network (waitForNetwork). Never throws.
  std::optional<std::chrono::milliseconds> waitForNetwork(const nlohmann::json& msg);
  // The reply of msg's handler without the network (answerWithoutNetwork). Never throws.
  nlohmann::json answerWithoutNetwork(const nlohmann::json& msg);

private:
  Handler& handlerOf(const RequestType& row) { return *handlers_.at(rowIndex(row)); }
  template <typename Step>
  auto dispatch(const nlohmann::json& msg, Step&& step) -> decltype(step(std::declval<Handler&>()));

  std::vector<std::unique_ptr<Handler>> handlers_;
};

// Carries out work the daemon gives itself as a request of the row's type would be (a repeated
// sign-in, a pushed command, the automatic join): a failure is told as the row says. Never throws.
ZEB_EXPORT Verdict carryOut(const RequestType& row, const std::function<Verdict()>& work);

// Throws std::runtime_error with the "does not contain \"type\"" text when msg has no "type".
void checkMessage(const nlohmann::json& msg);

} // namespace quorvex::agent
