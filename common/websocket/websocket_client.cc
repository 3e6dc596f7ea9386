/*
 * Keeps one websocket per path open to the ad-hoc service, writes a list request on each new
 * connection and reads the query lists the service pushes back. ConnectAdhocServer and Reconnect
 * both hold mutex_ and run ConnectLocked. ConnectLocked builds the URL from the shared config,
 * dials through the replaceable dialer, stores the connection in conn_pool_ and writes the
 * request. KeepConnectionAlive pings whatever Entry returns on a ticker and calls Reconnect when a
 * ping fails or the entry is empty. ReadAdhocQueries reads from the pooled queries connection,
 * sorts read failures into metrics by close status and decodes each message.
 */
#include "common/websocket/websocket_client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cloudsdk/common/binding.h"

namespace vireth::common::websocket {

using logging::String;
using utils::Error;
using utils::Result;
using json = nlohmann::json;

namespace {

// Metric name prefixes; fmt appends a suffix, giving names such as adhoc.connect.error or
// adhoc.getQueries.connLost.
constexpr std::string_view kConnect = "adhoc.connect";
constexpr std::string_view kGetQueries = "adhoc.getQueries";

// "wss" when the configured schemes hold "wss" or "https"; otherwise "ws"
// when they hold "ws" or "http".
std::optional<std::string> ChooseScheme(const std::vector<std::string>& schemes) {
  // The secure pass runs first, so order in the config does not matter: {"http","https"} gives
  // "wss", {"ws"} gives "ws", and {"ftp"} or an empty list gives nullopt.
  for (const auto& s : schemes) {
    if (s == "wss" || s == "https") return "wss";
  }
  for (const auto& s : schemes) {
    if (s == "ws" || s == "http") return "ws";
  }
  return std::nullopt;
}

// Builds the reconnect log's response text, e.g. "401 Unauthorized; Content-Type: text/plain".
// Authorization is skipped under any letter case so the signed header is not logged.
std::string ResponseText(const http::Response& r) {
  std::string out = std::to_string(r.status) + " " + r.reason;
  for (const auto& [k, v] : r.headers.entries()) {
    if (http::EqualsIgnoreCase(k, "Authorization")) continue;
    out += "; " + k + ": " + v;
  }
  return out;
}

}  // namespace

// Built by hand so the key order stays agentId, limit, vskRequestId, as the tests compare the
// bytes; only agent_id goes through json::dump, which quotes and escapes it, so a\"1 stays a\"1
// inside quotes.
std::string EncodeListAdhocQueriesRequest(const std::string& agent_id) {
  std::string out = "{";
  // The trailing comma is always followed by "limit", which is unconditional.
  if (!agent_id.empty()) out += "\"agentId\":" + json(agent_id).dump() + ",";
  out += "\"limit\":" + std::to_string(kRequestLimit) + ",\"vskRequestId\":\"\"}";
  return out;
}

// Only the top-level shape is checked here; the typed decode of the collection is left to the SDK
// decoder.
Result<std::vector<AdhocQuerySummary>> DecodeListAdhocQueriesResponse(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    // Parse failures come back as an Error carrying the parser's message instead of an exception.
    return Error(std::string("failed to decode the adhoc queries message: ") + e.what());
  }
  std::vector<AdhocQuerySummary> items;
  // Only a non-object such as [1] is an error; an object without "adhocQueryCollection", or with
  // it null, yields an empty list.
  if (!j.is_object() || !j.contains("adhocQueryCollection") ||
      j["adhocQueryCollection"].is_null()) {
    if (!j.is_object()) return Error("failed to decode the adhoc queries message: not an object");
    return items;
  }
  vrk_dp_adhoc::models::AdhocQueryCollection c;
  // The sub-object is serialised again and handed to the SDK decoder; its failure is returned
  // unchanged.
  if (auto s = cloudsdk::common::DecodeJson(j["adhocQueryCollection"].dump(), c); !s.ok()) {
    return s.error();
  }
  // Items is optional, so a collection with no "items" key gives an empty vector.
  if (c.Items) items = std::move(*c.Items);
  return items;
}

WebsocketAdhocClient::WebsocketAdhocClient(config::VrkDpClientConfig& cfg,
                                           std::shared_ptr<io::RoundTripper> rt,
                                           logging::Logger logger, std::string agent_id,
                                           metrics::AgentMetrics& m, utils::Clock& clock,
                                           DialOptions dial)
    : ws_config_(cfg),
      round_tripper_(std::move(rt)),
      dial_ops_(std::move(dial)),
      dialer_(std::make_unique<WebsocketDialer>()),
      logger_(std::move(logger)),
      mtrcs_(m),
      clock_(clock),
      agent_id_(std::move(agent_id)) {
  // The dial options get a raw pointer to the round tripper that signs the handshake;
  // round_tripper_ keeps ownership, so the pointer lives as long as the client. Whatever the
  // caller put in these two fields is overwritten.
  dial_ops_.round_tripper = round_tripper_.get();
  dial_ops_.timeout = kDialTimeout;
}

std::unique_ptr<WebsocketAdhocClient> WebsocketAdhocClient::New(
    config::VrkDpClientConfig& ws_config, std::shared_ptr<io::RoundTripper> round_tripper,
    env::Environmenter& environment, const logging::Logger& logger, std::string agent_id,
    metrics::AgentMetrics& metrics, utils::Clock& clock, DialOptions dial) {
  // A failed resolution is logged and yields nullptr, so callers must check New's result.
  Result<std::string> host = environment.ResolveEndpoint(ws_config.Endpoint);
  if (!host.ok()) {
    logger.Error("failed to resolve vrk-adhoc-api websocket endpoint",
                 {logging::Err(host.error())});
    return nullptr;
  }
  // Written back into the caller's config, which the client holds by reference and reads again at
  // every connect.
  ws_config.Endpoint = *host;
  logger.Info("resolved vrk-adhoc-api websocket host",
              {logging::Strings("schemes", ws_config.Schemes), String("host", *host),
               String("base_path", ws_config.Basepath)});
  return std::unique_ptr<WebsocketAdhocClient>(
      new WebsocketAdhocClient(ws_config, std::move(round_tripper), logger, std::move(agent_id),
                               metrics, clock, std::move(dial)));
}

void WebsocketAdhocClient::SetAgentId(std::string agent_id) {
  // Under mutex_ so a connect in progress sees either the old or the new id; only connections made
  // after this call send the new id.
  std::lock_guard<std::mutex> lock(mutex_);
  agent_id_ = std::move(agent_id);
}

std::shared_ptr<Connection> WebsocketAdhocClient::Entry(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy of the shared_ptr, so the caller's connection stays valid even if the pool
  // entry is reset meanwhile. A missing key and an emptied entry both give nullptr.
  auto it = conn_pool_.find(path);
  return it == conn_pool_.end() ? nullptr : it->second;
}

WebsocketAdhocService::ConnectResult WebsocketAdhocClient::ConnectAdhocServer(
    const std::string& path, const utils::Context& ctx) {
  // The whole connect runs under the lock, so it cannot interleave with a Reconnect, a SetAgentId
  // or an Entry lookup.
  std::lock_guard<std::mutex> lock(mutex_);
  return ConnectLocked(path, ctx);
}

WebsocketAdhocService::ConnectResult WebsocketAdhocClient::ConnectLocked(
    const std::string& path, const utils::Context& ctx) {
  ConnectResult out;
  // Copied while the lock is held, so the logs and the request use one id.
  const std::string agent_id = agent_id_;
  logger_.Info("establishing the getAdhocQueries websocket connection",
               {String("agent_id", agent_id)});
  // Emits the step metric and error=1 and returns out, which may already hold the handshake
  // response set below (e.g. a 401).
  auto fail = [&](std::string_view suffix, Error e) {
    mtrcs_.EmitMetric(fmt::format("{}.{}", kConnect, suffix), 1);
    mtrcs_.EmitMetric(fmt::format("{}.error", kConnect), 1);
    out.error = std::move(e);
    return out;
  };
  std::optional<std::string> scheme = ChooseScheme(ws_config_.Schemes);
  std::string url =
      scheme.value_or("") + "://" + ws_config_.Endpoint + ws_config_.Basepath + "/" + path;
  // The parsed parts are not used; parsing only checks that the URL is well formed before dialing.
  Result<http::UrlParts> checked =
      scheme ? http::ParseUrl(url)
             : Result<http::UrlParts>(Error("no websocket scheme among the configured ones"));
  if (!checked.ok()) {
    return fail("newReqErr",
                Error::WithCause("failed to create new http request to establish websocket "
                                 "connection " +
                                     checked.error().Text(),
                                 checked.error()));
  }
  DialResult d = dialer_->Dial(ctx, url, dial_ops_);
  // Copied before checking for errors so a refused handshake still returns its status to the
  // caller.
  out.response = d.response;
  // A dial that reports no error but no connection is also treated as a failure.
  if (d.error || d.connection == nullptr) {
    Error cause = d.error.value_or(Error("no connection"));
    return fail("wssDialErr",
                Error::WithCause("failed to establish a new websocket connection to adhoc server " +
                                     cause.Text(),
                                 cause));
  }
  std::shared_ptr<Connection> conn = std::move(d.connection);
  // Replaces any earlier entry for the path; Reconnect has already closed that one.
  conn_pool_[path] = conn;
  logger_.Info("the getAdhocQueries websocket connection is established successfully",
               {String("agent_id", agent_id)});
  logger_.Info("writing listAdhocQueriesRequest to Adhoc server through the connection",
               {String("agent_id", agent_id)});
  const std::string request = EncodeListAdhocQueriesRequest(agent_id);
  if (auto st = conn->Write(ctx, kBinaryMessage, request); !st.ok()) {
    // A connection that never got its request would stay open without
    // queries: close it so the keep-alive dials anew.
    conn_pool_[path].reset();
    if (auto c = conn->Close(kCloseNormalClosure, "closing connection"); !c.ok()) {
      logger_.Error("failed to close the connection", {logging::Err(c.error())});
    }
    return fail("writeErr",
                Error::WithCause(fmt::format("failed to write messages {} through the adhoc "
                                             "websocket connection with message type {} due to {}",
                                             request, kBinaryMessage, st.error().Text()),
                                 st.error()));
  }
  // Reaching here means the dial and the request write both succeeded.
  mtrcs_.EmitMetric(fmt::format("{}.error", kConnect), 0);
  return out;
}

void WebsocketAdhocClient::CloseLocked(const std::string& path) {
  auto it = conn_pool_.find(path);
  // Missing and already-emptied entries are skipped, so closing twice is harmless.
  if (it == conn_pool_.end() || it->second == nullptr) return;
  if (auto c = it->second->Close(kCloseNormalClosure, "closing connection"); !c.ok()) {
    logger_.Error("failed to close the connection", {logging::Err(c.error())});
  }
  // The key stays but the entry is emptied, so Entry returns nullptr and the keep-alive redials.
  it->second.reset();
}

WebsocketAdhocService::ConnectResult WebsocketAdhocClient::Reconnect(const std::string& path,
                                                                     const utils::Context& ctx) {
  logger_.Info(
      "the connection might be lost or closed, establishing a new websocket connection to vrk "
      "adhoc server");
  std::lock_guard<std::mutex> lock(mutex_);
  // The old connection is closed before the new dial, under the same lock, so no reader gets a
  // half-replaced entry.
  CloseLocked(path);
  ConnectResult r = ConnectLocked(path, ctx);
  if (r.error) {
    mtrcs_.EmitMetric("adhoc.reconnect.error", 1);
    std::vector<logging::Field> f = {logging::Err(*r.error)};
    // The log gets the handshake's status and headers when one came, else an explicit null field.
    f.push_back(r.response ? String("resp", ResponseText(*r.response)) : logging::Null("resp"));
    logger_.Error("failed to reestablish a websocket connection to vrk adhoc server", std::move(f));
  } else {
    mtrcs_.EmitMetric("adhoc.reconnect.error", 0);
  }
  return r;
}

void WebsocketAdhocClient::KeepConnectionAlive(const std::string& path,
                                               utils::Duration ping_interval,
                                               utils::Duration reconnect_interval,
                                               const utils::Context& ctx) {
  // A zero or negative value selects the default, 15 s for pings and 180 s for the redial wait.
  if (ping_interval.count() <= 0) ping_interval = kDefaultPingInterval;
  if (reconnect_interval.count() <= 0) reconnect_interval = kDefaultReconnectInterval;
  // Runs on the injected clock, so tests drive pings by advancing a fake clock.
  utils::Ticker ticker(clock_, ping_interval);
  // Wait returns false once ctx ends, which is the only way out of the loop other than the break
  // below.
  while (ticker.Wait(ctx)) {
    std::shared_ptr<Connection> conn = Entry(path);
    if (conn != nullptr) {
      logger_.Debug("started to send the ping message", {String("path", path)});
      auto st = conn->Write(ctx, kPingMessage, "");
      if (st.ok()) {
        logger_.Debug("finished to send the ping message", {String("path", path)});
        continue;
      }
      // A write cut short by shutdown leaves the loop instead of redialing.
      if (ctx.Done()) break;
      logger_.Error("failed to send the ping message, stop the ticker and reconnect",
                    {String("path", path), logging::Err(st.error())});
    } else {
      logger_.Info("nil websocket connection, stop the ticker and reconnect",
                   {String("path", path)});
    }
    // Stopped while redialing and started again with Reset, so the next ping comes one full
    // interval after the reconnect or after the wait.
    ticker.Stop();
    // Drops this loop's reference before Reconnect closes and replaces the pooled one.
    conn.reset();
    ConnectResult r = Reconnect(path, ctx);
    if (r.error) {
      logger_.Error("failed to reconnect to the adhoc server",
                    {logging::Dur("wait_time", reconnect_interval), logging::Err(*r.error)});
      // Shutdown ends the wait early: nothing would use the connection.
      clock_.Sleep(ctx, reconnect_interval);
    }
    // Runs after success and after the wait alike, so a failed redial is retried at the next tick
    // when the entry is still empty.
    ticker.Reset(ping_interval);
  }
  logger_.Info("received context done signal, close the alive connection", {String("path", path)});
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = conn_pool_.find(path);
  // The entry is closed but not reset, and the close happens under the lock so it cannot race a
  // reconnect.
  if (it != conn_pool_.end() && it->second != nullptr) {
    if (auto c = it->second->Close(kCloseNormalClosure, "closing connection"); !c.ok()) {
      logger_.Error("failed to close the connection", {logging::Err(c.error())});
    }
  }
}

Result<std::vector<AdhocQuerySummary>> WebsocketAdhocClient::ReadAdhocQueries(
    const utils::Context& ctx) {
  // Always reads the kQueriesPath connection, whatever path the keep-alive was given.
  std::shared_ptr<Connection> conn = Entry(std::string(kQueriesPath));
  if (conn == nullptr) {
    mtrcs_.EmitMetric(fmt::format("{}.connErr", kGetQueries), 1);
    mtrcs_.EmitMetric(fmt::format("{}.error", kGetQueries), 1);
    return Error("failed to read adhoc queries due to the nil adhoc query websocket connection");
  }
  // Waits for one message; a read ended by a cancelled ctx fails here and is counted as
  // unknownErr.
  Result<Message> m = conn->Read(ctx);
  if (!m.ok()) {
    const Error& e = m.error();
    // Holds the close status when the error came from a close frame, else nullopt.
    std::optional<int> code = CloseStatusOf(e);
    if (code && (*code == kCloseNormalClosure || *code == kCloseGoingAway ||
                 *code == kCloseAbnormalClosure)) {
      logger_.Error("the connection is closed, wait for it to reconnect", {logging::Err(e)});
      mtrcs_.EmitMetric(fmt::format("{}.connClosed", kGetQueries), 1);
    } else if ((code && *code == kCloseNoStatusReceived) ||
               (!code && e.Text() == kEndOfStreamText)) {
      logger_.Error("failed to read message due to lost or closed connection", {logging::Err(e)});
      mtrcs_.EmitMetric(fmt::format("{}.connLost", kGetQueries), 1);
    } else {
      logger_.Error("failed to read message due to unknown exception", {logging::Err(e)});
      mtrcs_.EmitMetric(fmt::format("{}.unknownErr", kGetQueries), 1);
    }
    mtrcs_.EmitMetric(fmt::format("{}.error", kGetQueries), 1);
    // The error is returned as is; the keep-alive, not the reader, does the redial.
    return e;
  }
  // Set to 0 once a message was read, even if decoding it fails below.
  mtrcs_.EmitMetric(fmt::format("{}.error", kGetQueries), 0);
  return DecodeListAdhocQueriesResponse(m->data);
}

}  // namespace vireth::common::websocket
