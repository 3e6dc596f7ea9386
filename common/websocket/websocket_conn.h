#pragma once

// One websocket connection (RFC 6455) as the ad-hoc client uses it, and the
// dialer that opens it on Boost.Beast: TCP, an optional CONNECT tunnel
// through the transport's proxy, TLS that verifies the peer and its host name
// against the agent's trust pool, and the upgrade handshake. The handshake is
// sent as one attempt of the agent's round tripper (RoundTripVia), so it
// carries the persistent headers, is signed, retried and guarded by the
// breaker like every other request of the agent.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/http/message.h"
#include "common/io/round_tripper.h"
#include "common/trustpoolmanager/trust_pool_manager.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::websocket {

// Message types and the ping opcode, as RFC 6455 numbers them.
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;
inline constexpr int kPingMessage = 9;

// Close status codes.
inline constexpr int kCloseNormalClosure = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseNoStatusReceived = 1005;
inline constexpr int kCloseAbnormalClosure = 1006;
inline constexpr int kCloseMessageTooBig = 1009;

// The longest message a read accepts; a longer one fails the read and closes
// the connection with 1009.
inline constexpr size_t kReadLimit = 32768;
// Each step of the closing handshake waits at most this long.
inline constexpr std::chrono::seconds kCloseTimeout{5};
// The whole dial (connection, proxy tunnel, TLS and upgrade) is limited to this.
inline constexpr std::chrono::seconds kDialTimeout{90};

// What the text of a read error is when the stream ended while a frame header
// was awaited (the peer went away without a close frame).
inline constexpr std::string_view kEndOfStreamText =
    "failed to get reader: failed to read frame header: EOF";

// Payload of a read error that carries a close status: the peer's close frame
// (1005 when it held no status) or 1006 for a connection that broke.
struct CloseError {
  int code = 0;
  std::string reason;
};
// The close status of `e`, if it carries one.
std::optional<int> CloseStatusOf(const utils::Error& e);

struct Message {
  int type = kBinaryMessage;
  std::string data;
};

// One connection: one reader at a time, any number of writers (serialised),
// and Close may run while a read is blocked (that read then fails).
class Connection {
 public:
  virtual ~Connection() = default;
  // Runs the closing handshake: writes the close frame, awaits the peer's.
  virtual utils::Status Close(int code, const std::string& reason) = 0;
  // Blocks until a message arrives, the connection fails or `ctx` ends. A
  // read cut short by `ctx` is resumed by the next Read; nothing is lost.
  virtual utils::Result<Message> Read(const utils::Context& ctx) = 0;
  // Writes one message of type 1 or 2 (one frame), or a ping (type 9).
  virtual utils::Status Write(const utils::Context& ctx, int type, const std::string& data) = 0;
};

// A proxy to tunnel through: "http://host:port" and the Proxy-Authorization
// value, given to the proxy alone.
struct ProxySetting {
  std::string url;
  std::string authorization;
};

struct DialOptions {
  // The round tripper the handshake goes through; null: sent as it is.
  io::RoundTripper* round_tripper = nullptr;
  // The trust pool TLS verifies against; null: the process-wide pool (the
  // system roots when it has none).
  std::shared_ptr<trustpoolmanager::TrustPoolManager> trust_pool;
  // The proxy for a URL; unset: the round tripper's proxy, with PROXY_AUTH.
  std::function<std::optional<ProxySetting>(const std::string& url)> proxy;
  std::chrono::nanoseconds timeout{kDialTimeout};
};

struct DialResult {
  std::unique_ptr<Connection> connection;  // null on failure
  std::optional<http::Response> response;  // the handshake's answer, when one came
  std::optional<utils::Error> error;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // `url` is ws://, wss://, http:// or https:// (wss and https use TLS).
  virtual DialResult Dial(const utils::Context& ctx, const std::string& url,
                          const DialOptions& options) = 0;
};

// The dialer on Boost.Beast.
class WebsocketDialer final : public Dialer {
 public:
  DialResult Dial(const utils::Context& ctx, const std::string& url,
                  const DialOptions& options) override;
};

}  // namespace vireth::common::websocket
