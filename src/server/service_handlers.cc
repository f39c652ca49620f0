#include "server/service_handlers.h"

#include "core/exchange_failures.h"
#include "core/log.h"
#include "local_client/failure_kind.h"

#include <stdexcept>
#include <utility>

namespace quorvex::agent {

namespace {

void announce(const nlohmann::json& msg) {
  LOG(trace) << "handleMessage called for msg type : " << msg["type"];
}

// The failure's reply, after the log line the row asks for.
nlohmann::json failed(const RequestType* row, const std::exception& failure) {
  const auto text = failureText(failure);
  if (row == nullptr) {
    return Verdict::failure(text).toJson();
  }
  const auto& report = row->failure;
  if (!report.line.empty()) {
    LogStatement statement(__FILE__, __LINE__, "operator()", report.severity);
    if (statement.enabled()) {
      statement.stream() << report.line << text;
    }
  }
  return (report.described ? Verdict::failure(text) : Verdict{false, std::nullopt}).toJson();
}

// The row of msg's type. A type no row has fails with the text callers have always been given.
const RequestType& rowOfMessage(const nlohmann::json& msg) {
  checkMessage(msg);
  const auto* row = findRequestType(msg["type"].get_ref<const std::string&>());
  if (row == nullptr) {
    throw std::out_of_range("unordered_map::at");
  }
  return *row;
}

} // namespace

HandlerMap::HandlerMap(std::vector<std::unique_ptr<Handler>> handlers)
    : handlers_(std::move(handlers)) {
  if (handlers_.size() != requestTable().size()) {
    throw std::logic_error("the registry needs one handler per request type");
  }
}

HandlerMap::HandlerMap(DaemonParts& parts) {
  for (const auto& row : requestTable()) {
    handlers_.push_back(row.make(parts));
  }
}

void checkMessage(const nlohmann::json& msg) {
  if (!msg.is_object() || !msg.contains("type")) {
    throw std::runtime_error(std::string(wireText(FailureKind::NoType)));
  }
  if (!msg["type"].is_string()) {
    // The JSON library's own text for a type that is no string.
    msg["type"].get<std::string>();
  }
}

// Finds msg's row and runs step on its handler; a failure becomes the failure reply.
template <typename Step>
auto HandlerMap::dispatch(const nlohmann::json& msg, Step&& step)
    -> decltype(step(std::declval<Handler&>())) {
  const RequestType* row = nullptr;
  try {
    row = &rowOfMessage(msg);
    return step(handlerOf(*row));
  } catch (const std::exception& e) {
    return failed(row, e);
  } catch (...) {
    return Verdict::failure("unknown error").toJson();
  }
}

nlohmann::json HandlerMap::handle(const nlohmann::json& msg) {
  return dispatch(msg, [&msg](Handler& handler) {
    announce(msg);
    return handler(msg);
  });
}

// A request that goes on to a thread of its own is announced there, by handle.
std::optional<nlohmann::json> HandlerMap::answerAtOnce(const nlohmann::json& msg) {
  return dispatch(msg, [&msg](Handler& handler) {
    auto reply = handler.answerAtOnce(msg);
    if (reply) {
      announce(msg);
    }
    return reply;
  });
}

std::optional<std::chrono::milliseconds> HandlerMap::waitForNetwork(const nlohmann::json& msg) {
  try {
    return handlerOf(rowOfMessage(msg)).waitForNetwork(msg);
  } catch (...) {
    return std::nullopt;
  }
}

nlohmann::json HandlerMap::answerWithoutNetwork(const nlohmann::json& msg) {
  return dispatch(msg, [&msg](Handler& handler) {
    announce(msg);
    return handler.answerWithoutNetwork(msg);
  });
}

Verdict carryOut(const RequestType& row, const std::function<Verdict()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return *Verdict::fromJson(failed(&row, e));
  }
}

} // namespace quorvex::agent
