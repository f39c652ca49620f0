// The local request server: accepts connections on 127.0.0.1:8549 and answers one JSON request
// per receive with one JSON reply, on the thread that runs the system I/O context.
#pragma once

#include "io_context.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvex::agent {

// The reply to the bytes of one receive from a client owned by callerUid (nullopt: unknown).
// Bytes that are not one JSON value get "malformed request"; a request of a privileged type
// from anyone but root gets "permission denied"; everything else goes to handleMessage.
nlohmann::json answerRequest(std::string_view bytes, std::optional<uid_t> callerUid);

template <typename Acceptor> class ServiceImpl {
public:
  ServiceImpl(IOContext& ioc, typename Acceptor::endpoint_type&& endpoint) : acceptor_(ioc.get()) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(typename Acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(Acceptor::max_listen_connections);
  }
  virtual ~ServiceImpl() = default;
  ServiceImpl(const ServiceImpl&) = delete;
  ServiceImpl& operator=(const ServiceImpl&) = delete;

  virtual void accept() = 0;

protected:
  Acceptor acceptor_;
};

class BoostServiceImpl : public ServiceImpl<boost::asio::ip::tcp::acceptor> {
public:
  // Listens on the loopback address only: the service is for this host's own processes.
  BoostServiceImpl(IOContext& ioc, short port);
  void accept() override;

  class Session : public std::enable_shared_from_this<Session> {
  public:
    explicit Session(boost::asio::ip::tcp::socket socket);
    ~Session();
    void start();
    void read();

  private:
    void onRead(const boost::system::error_code& ec, std::size_t size);

    std::array<char, 4096> data_{};
    boost::asio::ip::tcp::socket socket_;
    // Who owns the client's end, learnt right after accept, before anything is read.
    std::optional<uid_t> callerUid_;
  };

private:
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

  // Spaces out accepts after a failure (out of descriptors, say) instead of spinning.
  boost::asio::steady_timer retryTimer_;
};

using ServiceImplPtr = BoostServiceImpl*;

template <typename Impl> class Service {
public:
  // The implementation lives until the process ends; the wrapper does not own it.
  template <typename... Args>
  explicit Service(IOContext& ioc, Args&&... args)
      : impl_(new Impl(ioc, std::forward<Args>(args)...)), ioc_(ioc) {}

  void start();

private:
  ServiceImplPtr impl_;
  IOContext& ioc_;
};

extern template class Service<BoostServiceImpl>;

} // namespace quorvex::agent
