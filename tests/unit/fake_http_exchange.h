// An HTTP exchange that answers from a table of request targets, for the managers' tests: a
// response with a status and a body, or a failure thrown in place of one. Every request is kept.
// A target with no answer is a refused connection. Safe to use from several threads; an answer
// runs outside the lock, so one that waits holds back no other.
#pragma once

#include "core/exchange_failures.h"
#include "core/http_exchange.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zeb_test {

class FakeHttpExchange : public quorvex::agent::HttpExchange {
public:
  using Answer = std::function<quorvex::agent::HTTPResponse()>;

  struct Sent {
    std::string host;
    bool tls;
    quorvex::agent::HTTPRequest request;
  };

  static Answer respond(unsigned status, std::string body) {
    return [status, body] {
      quorvex::agent::HTTPResponse response;
      response.result(status);
      response.body() = body;
      return response;
    };
  }

  template <typename Failure> static Answer fail(Failure failure) {
    return [failure]() -> quorvex::agent::HTTPResponse { throw failure; };
  }

  void answer(const std::string& target, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[target] = std::move(answer);
  }

  quorvex::agent::HTTPResponse send(const quorvex::agent::HttpEndpoint& server,
                                    quorvex::agent::HTTPRequest& req) override {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back({server.host, server.trust != quorvex::agent::Trust::Plain, req});
      const auto it = answers_.find(std::string(req.target()));
      if (it == answers_.end()) {
        throw quorvex::agent::ConnectionFailure("Connection refused");
      }
      answer = it->second;
    }
    return answer();
  }

  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> targets;
    for (const auto& s : sent()) {
      targets.emplace_back(s.request.target());
    }
    return targets;
  }

private:
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<Sent> sent_;
};

} // namespace zeb_test
