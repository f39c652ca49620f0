// The request path of the daemon: the bytes of one receive from a local client, through the
// server's answer (parsing within the limits, the root-only types, dispatch at once or on a
// worker) to the reply text written back, with stand-in handlers in the registry.
//
// Each input is answered for root, for another user and for a caller whose uid is unknown.
// Properties: nothing throws; the reply text is one JSON object with a "status"; bytes that are
// not one JSON value within the size and nesting limits get "malformed request" and reach no
// handler; a root-only type from anyone but root gets "permission denied" and reaches no
// handler; any other request reaches the handler of its type exactly once, unchanged, or, when it
// names none, gets a failure without reaching any; callers differ only where root may do more.
#include "core/bounded_json.h"
#include "fuzz_support.h"
#include "local_client/failure_kind.h"
#include "local_client/protocol.h"
#include "server/request_table.h"
#include "server/service.h"
#include "server/service_handlers.h"
#include "stand_in_handlers.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;
using namespace quorvex::agent;
using zeb_fuzz::check;

json failure(std::string_view text) {
  return {{"status", false}, {"status_description", text}};
}

// What the server must make of bytes, decided without its parsing function: the request, or
// nullopt when the bytes are malformed.
std::optional<json> wellFormed(std::string_view bytes) {
  // No JSON text holds a zero byte (the JSON library alone would stop reading at one).
  if (bytes.size() > kMaxRequestBytes || bytes.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  auto value = json::parse(bytes, nullptr, false, false);
  if (value.is_discarded() || zeb_fuzz::nestingDepth(value) > kMaxJsonNesting) {
    return std::nullopt;
  }
  return value;
}

// The reply the server writes for bytes from caller, as text.
std::string answer(std::string_view bytes, std::optional<uid_t> caller) {
  auto routed = answerRequest(zeb_fuzz::registry(), bytes, caller);
  if (routed.reply) {
    return replyText(*routed.reply);
  }
  // Only requests whose handler waits on the network or a command go to a worker.
  const auto& type = routed.request.at("type").get_ref<const std::string&>();
  check(!zeb_fuzz::answeredAtOnce(type, routed.request),
        "a request answered at once went to a worker");
  return replyText(zeb_fuzz::registry().handle(routed.request));
}

void checkAnswer(std::string_view bytes, std::optional<uid_t> caller) {
  zeb_fuzz::dispatched().clear();
  const auto text = answer(bytes, caller);
  const auto reply = json::parse(text, nullptr, false);
  check(reply.is_object() && reply.contains("status"), "the reply is an object with a status");
  const auto& calls = zeb_fuzz::dispatched();

  const auto request = wellFormed(bytes);
  if (!request) {
    check(reply == failure(wireText(FailureKind::Malformed)),
          "malformed bytes get \"malformed request\"");
    check(calls.empty(), "malformed bytes reach no handler");
    return;
  }
  if (!request->is_object() || !request->contains("type")) {
    check(reply == failure(wireText(FailureKind::NoType)),
          "a request without type gets the no-type reply");
    check(calls.empty(), "a request without type reaches no handler");
    return;
  }
  const auto& type = (*request)["type"];
  const auto* row = type.is_string() ? findRequestType(type.get<std::string>()) : nullptr;
  if (row != nullptr && row->sender == Sender::Root && caller != 0u) {
    check(reply == failure(wireText(FailureKind::PermissionDenied)), "root-only types are refused");
    check(calls.empty(), "a refused request reaches no handler");
    return;
  }
  if (!type.is_string() || findRequestType(type.get<std::string>()) == nullptr) {
    check(calls.empty(), "a request of no registered type reaches no handler");
    check(reply.at("status") == false && reply.at("status_description").is_string(),
          "a request of no registered type fails with a description");
    return;
  }
  check(calls.size() == 1, "a request reaches one handler once");
  check(calls[0].type == type.get<std::string>(), "a request reaches the handler of its type");
  check(calls[0].request == *request, "the handler gets the request as sent");
  check(reply == zeb_fuzz::standInReply(calls[0].type, *request), "the reply is the handler's");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zeb_fuzz::initialiseDispatch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const std::optional<uid_t> caller :
       {std::optional<uid_t>(0), std::optional<uid_t>(1000), std::optional<uid_t>()}) {
    checkAnswer(bytes, caller);
  }
  return 0;
}
