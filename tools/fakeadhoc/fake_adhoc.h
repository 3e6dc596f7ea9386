#pragma once

// A fake ad-hoc service on loopback for tests: the REST API (base path
// "/20210420") and the websocket endpoint that pushes ad-hoc queries.
//
// REST: every request is recorded with the result of an HTTP signature check
// (OpenSSL, the data-plane fake's verifier) against the public key given;
// result posts have their "compressedAdhocData" decoded (Base64, gunzip).
// Answers are scripted per path, else a default per operation.
//
// Websocket (path "<base>/queries"): the upgrade request is recorded and its
// signature checked; a refused handshake can be scripted. Open sessions
// record the messages and pings they receive and the close code the client
// sent; the test pushes messages, closes sessions with a code or drops them
// without a close frame.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/testhttp/server.h"

namespace vireth::tools::fakeadhoc {

inline constexpr std::string_view kBasePath = "/20210420";

struct Options {
  // PEM public key the signatures must verify with; empty: not checked.
  std::string public_key_pem;
  // TLS for both endpoints, with this identity (certificates of testhttp).
  bool tls = false;
  testhttp::KeyPair identity;
};

struct Received {
  testhttp::RecordedRequest request;
  bool signature_ok = false;
  std::string signature_error;
  // The decoded "compressedAdhocData" of a result post, when it had one.
  std::optional<std::string> decoded;
};

// What one websocket session saw.
struct Session {
  testhttp::RecordedRequest handshake;
  bool signature_ok = false;
  std::string signature_error;
  std::vector<std::string> messages;  // data messages from the client
  int pings = 0;
  bool open = true;
  std::optional<int> client_close_code;  // the client's close frame, when one came
};

class FakeAdhoc {
 public:
  explicit FakeAdhoc(Options options);
  ~FakeAdhoc();
  FakeAdhoc(const FakeAdhoc&) = delete;
  FakeAdhoc& operator=(const FakeAdhoc&) = delete;

  // "127.0.0.1:<port>" (plain) or "localhost:<port>" (TLS).
  std::string Endpoint() const;
  std::string WebsocketEndpoint() const;

  // The next request to `path` (below the base path, without the query, as
  // "/adhoc/results") gets `reply`; scripts queue in order.
  void Script(const std::string& path, testhttp::Reply reply);
  std::vector<Received> Requests() const;

  // The next `n` upgrade requests are answered with `status` instead of 101.
  void RefuseHandshakes(int n, int status);
  // Every handshake attempt, accepted or not, in order.
  std::vector<Session> Sessions() const;
  // Waits (in real time, bounded) until `pred` holds for the sessions.
  bool WaitFor(const std::function<bool(const std::vector<Session>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Sends `data` as one binary (or text) message to every open session whose
  // upgrade has completed (wait for its first message to be sure).
  void Push(const std::string& data, bool text = false);
  // Closes every open session with `code` (the closing handshake).
  void CloseAll(int code);
  // Drops every open session's TCP connection without a close frame.
  void DropAll();

  struct Ws;

 private:
  testhttp::Reply Handle(const testhttp::RecordedRequest& req);

  Options options_;
  mutable std::mutex mu_;  // guards scripts_ and received_
  std::map<std::string, std::deque<testhttp::Reply>> scripts_;
  std::vector<Received> received_;
  testhttp::TestServer server_;
  std::unique_ptr<Ws> ws_;
};

}  // namespace vireth::tools::fakeadhoc
