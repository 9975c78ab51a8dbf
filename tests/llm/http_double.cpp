#include "llm/http_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tarnel::testing {

namespace {

// Lowercases byte by byte; the unsigned char cast keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One connection, plain or TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  // End of stream and errors both come back as -1, so callers treat either as a failed read.
  long read(char* buf, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? r : -1;
  }
  // Loops because send and SSL_write may take fewer bytes than offered. MSG_NOSIGNAL stops a peer
  // that has already closed from raising SIGPIPE in the test process.
  bool write(std::string_view data) {
    while (!data.empty()) {
      long w = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                   : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
};

// Reads until the blank line that ends the headers. It splits the request line at its first two
// spaces, so "POST /api/chat HTTP/1.1" gives method POST and target /api/chat. Each header is
// split at its first colon, then the body is read until Content-Length bytes are held. Returns
// false if the connection ends first; without Content-Length the body is empty.
bool read_request(Conn& c, RawRequest& req) {
  std::string buf;
  char chunk[8192];
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    long n = c.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  // head keeps the closing CRLFCRLF. Any bytes already read past it are the start of the body.
  req.head = buf.substr(0, head_end + 4);
  std::string rest = buf.substr(head_end + 4);
  size_t line_end = req.head.find("\r\n");
  std::string request_line = req.head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end + 2;
  while (pos < head_end) {
    size_t e = req.head.find("\r\n", pos);
    std::string line = req.head.substr(pos, e - pos);
    auto colon = line.find(':');
    // Header lines with no colon are dropped.
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  size_t len = 0;
  if (auto cl = req.header("content-length")) len = std::stoul(*cl);
  while (rest.size() < len) {
    long n = c.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    rest.append(chunk, static_cast<size_t>(n));
  }
  // Bytes beyond the announced length are discarded, since each connection serves only one
  // request.
  req.body = rest.substr(0, len);
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Codes not listed get a generic phrase, so a 405 from ollama_server goes out as "HTTP/1.1 405
    // Status".
    default: return "Status";
  }
}

// content_length is a parameter so that Cut and HangAfterHeaders can announce 1000 bytes more than
// they send. Connection: close tells the client that no further request will be read on this
// socket.
std::string head_of(const Action& a, size_t content_length) {
  std::string h = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  h += "Content-Type: " + a.content_type + "\r\n";
  for (const auto& [k, v] : a.headers) h += k + ": " + v + "\r\n";
  h += "Content-Length: " + std::to_string(content_length) + "\r\nConnection: close\r\n\r\n";
  return h;
}

}  // namespace

// Compares names case-insensitively and returns the value of the first match, or nullopt when no
// header matches.
std::optional<std::string> RawRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(std::string(name))) return v;
  return std::nullopt;
}

// Runs the openssl tool through the shell inside dir. It first makes a self-signed CA allowed to
// sign certificates, then a server key and CSR for CN 127.0.0.1. The CA signs that request with an
// IP subjectAltName and serverAuth usage, each certificate lasting two days. The && chain stops at
// the first failing step, and a nonzero exit status throws.
TestPki TestPki::make(const std::filesystem::path& dir) {
  TestPki p{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  std::string d = dir.string();
  std::string cmd =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Tarnel Test CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null && "
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificates");
  return p;
}

// When tls is null the server speaks plain HTTP and ssl_ctx_ stays null; base_url and serve both
// check it.
HttpDouble::HttpDouble(Handler handler, const TestPki* tls) : handler_(std::move(handler)) {
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx, tls->server_cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->server_key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test certificate not usable");
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so accept_loop only runs once the socket is listening and port_ is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order of steps matters. stopping_ is set first so the loops see it, open client sockets are
// shut down to break blocked reads, Hang waiters are woken, and the listener is shut down to break
// accept4. Only after the acceptor is joined can no new worker appear, so the list is swapped out
// under the lock. It is joined outside the lock because each worker takes mu_ while finishing.
HttpDouble::~HttpDouble() {
  stopping_ = true;
  {
    std::lock_guard lk(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> ws;
  {
    std::lock_guard lk(mu_);
    ws.swap(workers_);
  }
  for (auto& t : ws) t.join();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpDouble::base_url() const {
  return std::string(ssl_ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RawRequest> HttpDouble::requests() const {
  std::lock_guard lk(mu_);
  // Returns a copy so callers can inspect it while workers keep appending.
  return requests_;
}

void HttpDouble::set_handler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

// Copies the handler under the lock, so serve calls it without holding mu_ and set_handler may
// swap it mid-test.
HttpDouble::Handler HttpDouble::handler() const {
  std::lock_guard lk(mu_);
  return handler_;
}

// Binds port 0 to learn a free loopback port, then closes the socket without ever listening on it.
int HttpDouble::closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A failed accept4 is retried while running. Once the destructor shuts the listener, accept4 fails
// and the loop returns.
void HttpDouble::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // stopping_ is checked again under mu_, the lock the destructor holds while shutting down
    // open_fds_. Otherwise a socket accepted after that pass would never be shut down, and its
    // worker could block the join.
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    // The descriptor is registered before the worker starts, so the destructor can always reach
    // it.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Serves exactly one request per connection, then closes it.
void HttpDouble::serve(int fd) {
  Conn c{fd};
  if (ssl_ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    // A failed handshake leaves c.ssl null, which makes got false below, so nothing is read or
    // recorded.
    if (SSL_accept(c.ssl) != 1) {
      SSL_free(c.ssl);
      c.ssl = nullptr;
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  RawRequest req;
  bool got = (!ssl_ctx_ || c.ssl) && read_request(c, req);
  if (got) {
    {
      std::lock_guard lk(mu_);
      // Recorded before the handler runs, so requests answered with Hang or Close still show up in
      // requests().
      requests_.push_back(req);
    }
    Action a = handler()(req);
    // Blocks until the destructor sets stopping_ and notifies stop_cv_.
    auto wait_for_stop = [this] {
      std::unique_lock lk(mu_);
      stop_cv_.wait(lk, [this] { return stopping_.load(); });
    };
    switch (a.kind) {
      case Action::Reply: c.write(head_of(a, a.body.size()) + a.body); break;
      case Action::Hang: wait_for_stop(); break;
      case Action::HangAfterHeaders:
        // Announcing 1000 bytes more than the body leaves the client waiting for body bytes that
        // never come.
        c.write(head_of(a, a.body.size() + 1000) + a.body);
        wait_for_stop();
        break;
      // Same over-announced head as above, but the connection closes at once, so the client sees a
      // short body.
      case Action::Cut: c.write(head_of(a, a.body.size() + 1000) + a.body); break;
      // Raw skips head_of, so body must carry the status line and headers itself.
      case Action::Raw: c.write(a.body); break;
      case Action::Close: break;
    }
  }
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  // Closing and erasing under mu_ keeps the destructor from shutting down a descriptor number
  // after it has been closed and reused.
  std::lock_guard lk(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::erase(open_fds_, fd);
}

// ------------------------------------------------------------ model servers

HttpDouble::Handler ollama_server(std::vector<std::string> models, std::string reply) {
  // Checks in order: path, method, a JSON object body, a non-empty string model, and a listed
  // model; each failure returns its own error body. With no messages, or an empty list, the reply
  // has empty content and done_reason load.
  return [models, reply](const RawRequest& r) -> Action {
    using nlohmann::json;
    if (r.target != "/api/chat") return Action::text(404, "404 page not found");
    if (r.method != "POST") return Action::text(405, "405 method not allowed");
    // The false argument makes parse return a discarded value instead of throwing on bad JSON.
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Action::json(400, R"({"error":"invalid character in request body"})");
    if (!body.contains("model") || !body["model"].is_string() || body["model"].get<std::string>().empty())
      return Action::json(400, R"({"error":"model is required"})");
    std::string model = body["model"];
    if (std::find(models.begin(), models.end(), model) == models.end())
      return Action::json(404, json{{"error", "model \"" + model + "\" not found, try pulling it first"}}.dump());
    json message = {{"role", "assistant"}, {"content", reply}};
    bool empty = !body.contains("messages") || body["messages"].empty();
    json done = {{"model", model},
                 {"created_at", "2026-01-01T00:00:00Z"},
                 {"message", empty ? json{{"role", "assistant"}, {"content", ""}} : message},
                 {"done", true},
                 {"done_reason", empty ? "load" : "stop"},
                 {"total_duration", 1},
                 {"eval_count", 1}};
    // Only an explicit false turns streaming off; a missing or any other value streams.
    bool stream = !body.contains("stream") || body["stream"] != false;
    if (!stream) return Action::json(200, done.dump());
    json part = {{"model", model}, {"created_at", "2026-01-01T00:00:00Z"}, {"message", message}, {"done", false}};
    // A streamed answer is two newline-terminated JSON lines: a partial with done false, then the
    // final object.
    return Action{Action::Reply, 200, "application/x-ndjson", {}, part.dump() + "\n" + done.dump() + "\n"};
  };
}

HttpDouble::Handler openai_server(std::string key, std::vector<std::string> models, std::string message) {
  return [key, models, message](const RawRequest& r) -> Action {
    using nlohmann::json;
    auto error = [](int status, const std::string& msg, const char* type, const char* code) {
      return Action::json(status, json{{"error", {{"message", msg}, {"type", type}, {"param", nullptr}, {"code", code}}}}.dump());
    };
    const std::string suffix = "/chat/completions";
    // Any target ending in /chat/completions is accepted, so base URLs with or without a /v1 part
    // both reach it.
    if (r.target.size() < suffix.size() || r.target.compare(r.target.size() - suffix.size(), suffix.size(), suffix) != 0)
      return Action::json(404, R"({"error":{"message":"Not found","type":"invalid_request_error","param":null,"code":null}})");
    // A missing header gives nullopt, which never equals the expected string, so it also gets 401.
    if (r.header("authorization") != "Bearer " + key)
      return error(401, "Incorrect API key provided.", "invalid_request_error", "invalid_api_key");
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return error(400, "We could not parse the JSON body of your request.", "invalid_request_error", nullptr);
    // value() yields an empty name when model is absent, which fails the list check unless an
    // empty name is listed.
    std::string model = body.value("model", "");
    if (std::find(models.begin(), models.end(), model) == models.end())
      return error(400, "Model Not Exist", "invalid_request_error", nullptr);
    if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty())
      return error(400, "Empty input messages", "invalid_request_error", nullptr);
    if (body.contains("tool_choice") && !body.contains("tools"))
      return error(400, "\"tool_choice\" is only allowed when \"tools\" are specified", "invalid_request_error", nullptr);
    // Holds the tool call ids of the latest assistant message that has tool_calls, and each tool
    // message must name one of them. For example, an assistant message with calls a and b makes
    // tool replies a and b pass. A tool reply with id c, or one before any tool_calls, gets 400.
    std::vector<std::string> open_ids;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "assistant" && m.contains("tool_calls")) {
        open_ids.clear();
        for (const auto& c : m["tool_calls"]) open_ids.push_back(c.value("id", ""));
      } else if (m.value("role", "") == "tool") {
        std::string id = m.value("tool_call_id", "");
        if (id.empty() || std::find(open_ids.begin(), open_ids.end(), id) == open_ids.end())
          return error(400, "Messages with role 'tool' must be a response to a preceding message with 'tool_calls'",
                       "invalid_request_error", nullptr);
      }
    }
    // Parsed without the no-throw flag, so message must be valid JSON text.
    json msg = json::parse(message);
    // finish_reason becomes tool_calls when the supplied message carries tool_calls, otherwise
    // stop.
    json reply = {{"id", "chatcmpl-1"},
                  {"object", "chat.completion"},
                  {"created", 1},
                  {"model", model},
                  {"choices", json::array({{{"index", 0}, {"message", msg}, {"finish_reason", msg.contains("tool_calls") ? "tool_calls" : "stop"}}})},
                  {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
    return Action::json(200, reply.dump());
  };
}

}  // namespace tarnel::testing
