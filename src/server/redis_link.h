// One connection to Redis through hiredis's asynchronous API, driven from the
// server's own Asio loop: hiredis says when it wants to read or write, Asio
// says when the socket is ready, and nothing ever blocks the loop. A lost or
// refused connection is retried with a growing pause.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

struct redisAsyncContext;
struct redisReply;

namespace qvr::server {

// "redis://HOST:PORT[/DB]"; false when the text is not such an address.
struct RedisAddress {
  std::string host;
  int port = 6379;
  int db = 0;
  std::string text() const;
};
bool parse_redis_address(std::string_view text, RedisAddress& out);

class RedisLink {
 public:
  // reply is null when the command could not be sent or its answer never came
  // (the connection is down or went down before it).
  using Reply = std::function<void(redisReply* reply)>;

  // name: how log lines call this link ("directory", "messages").
  RedisLink(asio::io_context& io, RedisAddress address, std::string name);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // on_up: each time a connection is ready (after SELECT); on_down: each time
  // a ready one is lost. Neither is called from inside a command's reply.
  void start(std::function<void()> on_up, std::function<void()> on_down);
  void stop();
  bool up() const { return up_; }

  // Sends the command; done (may be empty) gets its reply. For a SUBSCRIBE,
  // done gets every message of the channel as long as the connection lasts.
  void command(const std::vector<std::string>& args, Reply done = {});
  // Commands sent and not yet answered.
  std::size_t in_flight() const { return in_flight_; }

 private:
  struct Watch;
  struct Pending;

  void connect();
  void attach();
  void lost(const std::string& why);
  void schedule_retry();
  static void on_connect(const redisAsyncContext* context, int status);
  static void on_disconnect(const redisAsyncContext* context, int status);
  static void on_reply(redisAsyncContext* context, void* reply, void* data);

  asio::io_context& io_;
  RedisAddress address_;
  std::string name_;
  asio::steady_timer retry_;
  std::function<void()> on_up_;
  std::function<void()> on_down_;
  redisAsyncContext* context_ = nullptr;
  std::shared_ptr<Watch> watch_;
  // Shared with the pending-reply records, so a reply that comes while the
  // link is being destroyed finds it gone instead of freed.
  std::shared_ptr<RedisLink*> self_;
  double backoff_ = 0;
  std::size_t in_flight_ = 0;
  bool up_ = false;
  bool stopped_ = true;
  bool told_down_ = false;
};

}  // namespace qvr::server
