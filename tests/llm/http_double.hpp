#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the model-client tests. Each
// request is recorded raw and answered by the test's handler, which can also
// misbehave: hang, stall after the headers, cut the body, send raw bytes or
// close at once. Optional TLS with a test certificate authority.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnel::testing {

struct RawRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and headers, as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct Action {
  enum Kind {
    Reply,             // status, headers and body, Content-Length set
    Hang,              // read the request, never answer
    HangAfterHeaders,  // send the status line and headers, then nothing
    Cut,               // announce more body than is sent, then close
    Raw,               // send `body` as the raw reply bytes, then close
    Close,             // close without a word
  };
  Kind kind = Reply;
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Action json(int status, std::string body) { return Action{Reply, status, "application/json", {}, std::move(body)}; }
  static Action text(int status, std::string body) { return Action{Reply, status, "text/plain; charset=utf-8", {}, std::move(body)}; }
  static Action of(Kind k) { return Action{k, 200, "application/json", {}, {}}; }
};

// Certificate files made with the openssl tool: a CA and a server
// certificate for 127.0.0.1 signed by it.
struct TestPki {
  std::filesystem::path ca_cert, server_cert, server_key;
  static TestPki make(const std::filesystem::path& dir);
};

class HttpDouble {
 public:
  using Handler = std::function<Action(const RawRequest&)>;
  explicit HttpDouble(Handler handler, const TestPki* tls = nullptr);
  ~HttpDouble();
  HttpDouble(const HttpDouble&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with TLS).
  std::string base_url() const;
  std::vector<RawRequest> requests() const;
  void set_handler(Handler h);

  // A loopback port on which nothing listens.
  static int closed_port();

 private:
  void accept_loop();
  void serve(int fd);
  Handler handler() const;

  Handler handler_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<RawRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A faithful stand-in for a local model server's chat API: POST /api/chat
// with {"model","messages","stream"}; known models answer `reply`; stream
// absent or true answers NDJSON lines; errors as the real server words them.
HttpDouble::Handler ollama_server(std::vector<std::string> models, std::string reply);

// A stand-in for an OpenAI-compatible chat-completions API: POST
// /chat/completions with a bearer key; checks the key, the model, tool
// messages and tool_choice as the real services do, then answers `message`
// (the choice's message object as JSON text).
HttpDouble::Handler openai_server(std::string key, std::vector<std::string> models, std::string message);

}  // namespace tarnel::testing
