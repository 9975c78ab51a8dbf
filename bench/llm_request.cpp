// The native side's share of one model call:
// 1. turning a long conversation into the cloud request body (reading the
//    page's records, building wire messages, adding the tool schemas and
//    writing compact JSON), beside parsing and writing the same JSON alone;
// 2. one POST through the program's HTTP client against a loopback server,
//    beside the same POST with a bare libcurl handle.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "llm/chat_message.hpp"
#include "llm/http_client.hpp"
#include "timing.hpp"

using namespace tarnel;
using json::Json;

namespace {


// Returns the JSON text of n records in a repeating four-slot pattern. For n = 200 that is 50
// assistant tool calls (i % 4 == 2), 50 tool results (i % 4 == 3) and 100 plain messages.
std::string conversation(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    // Slot 2 is an assistant turn with empty content and one tool call whose id carries the index,
    // e.g. "call_6" for i = 6.
    if (i % 4 == 2) {
      list.push_back(Json{{"role", "assistant"},
                          {"content", ""},
                          {"toolCalls", Json::array({Json{{"id", "call_" + std::to_string(i)},
                                                          {"name", "shell_run"},
                                                          {"arguments", R"({"command":"ls -la /tmp"})"}}})}});
    } else if (i % 4 == 3) {
      // Slot 3 answers the call one record earlier: for i = 7 the toolCallId is "call_6", so every
      // result pairs with the call just before it.
      list.push_back(Json{{"role", "tool"}, {"toolCallId", "call_" + std::to_string(i - 1)}, {"content", std::string(400, 'o')}});
    } else {
      // Slots 0 and 1: i % 2 is 0 for slot 0 (user) and 1 for slot 1 (assistant); content has a
      // leading and trailing space around 200 'x' characters.
      list.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", "  message number " + std::to_string(i) + std::string(200, 'x') + " "}});
    }
  }
  // Serialised once, so every timed call parses the same text.
  return list.dump();
}

// Answers every request with a small JSON body and closes the connection.
class TinyServer {
 public:
  // Port 0 in the zeroed address lets the kernel choose a free loopback port, which getsockname
  // reads back; the accept thread starts last, after port_ is set.
  TinyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ is set before shutdown so that, when shutdown makes a blocked accept fail (on Linux),
  // the loop sees it and exits; join comes before close, so the thread never uses a closed
  // descriptor.
  ~TinyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The server never looks at the request line, so any path gets the same answer.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/chat/completions"; }

 private:
  // The reply is built once; "Connection: close" matches the close after each send, so every
  // request opens a new connection.
  void loop() {
    const std::string body = R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      char buf[65536];
      // need stays npos until the header end is seen, then holds the total bytes the request
      // should have.
      std::size_t need = std::string::npos;
      while (true) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // A closed or failed connection stops reading, and the reply is still sent.
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        auto end = in.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          auto cl = in.find("Content-Length: ");
          // Example: "\r\n\r\n" found at 300 with "Content-Length: 72" gives need = 300 + 4 + 72 =
          // 376; cl + 16 skips the label and stoul stops at "\r". A Content-Length found only past
          // the header end is ignored, and none at all gives 0.
          need = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0);
        }
        if (need != std::string::npos && in.size() >= need) break;
      }
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor's thread writes it while the loop thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// libcurl write callback: it appends s * n spaces, not the bytes, so only the reply's length is
// kept; returning s * n tells libcurl every byte was taken.
size_t sink(char*, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(s * n, ' ');
  return s * n;
}

}  // namespace

int main() {
  const std::string page_json = conversation(200);
  // 1e18 makes the first std::min take the measured value.
  double best_build = 1e18, best_floor = 1e18;
  // Five rounds keep the best mean of each case; per_call runs 20 untimed calls, then 200 timed
  // ones.
  for (int round = 0; round < 5; ++round) {
    best_floor = std::min(best_floor, tarnel::bench::per_call<std::chrono::microseconds>(
                                          [&] {
                                            // The floor case: parse and compact write only, with
                                            // no message conversion.
                                            Json v = Json::parse(page_json);
                                            std::string out = json::dump_compact(v);
                                            // An empty result aborts, so a broken writer stops the
                                            // run.
                                            if (out.empty()) std::abort();
                                          },
                                          200));
    best_build = std::min(best_build, tarnel::bench::per_call<std::chrono::microseconds>(
                                          [&] {
                                            Json v = Json::parse(page_json);
                                            // The read records are moved into
                                            // build_request_messages, so msgs is not read
                                            // afterwards.
                                            auto msgs = llm::read_chat_messages(v);
                                            Json body = Json{{"model", "deepseek-chat"},
                                                             {"messages", llm::build_request_messages("context", std::move(*msgs))},
                                                             {"stream", false},
                                                             {"tools", llm::tool_definitions()},
                                                             {"tool_choice", "auto"}};
                                            std::string out = json::dump_compact(body);
                                            if (out.empty()) std::abort();
                                          },
                                          200));
  }
  std::printf("200-message conversation, parse + write JSON alone: %9.1f us\n", best_floor);
  std::printf("200-message conversation to cloud request body:     %9.1f us\n", best_build);
  // Above 1 means conversion costs more than plain JSON; e.g. 800 us against 500 us prints 1.60.
  std::printf("request body / plain JSON ratio: %.2f\n", best_build / best_floor);

  // Called once, before either POST loop creates a client or handle.
  http::global_init();
  TinyServer server;
  const std::string body = R"({"model":"m","messages":[{"content":"hi","role":"user"}],"stream":false})";
  double best_client = 1e18, best_bare = 1e18;
  for (int round = 0; round < 5; ++round) {
    // A fresh handle each call, like the client below, so both paths pay for setup and a new
    // connection.
    best_bare = std::min(best_bare, tarnel::bench::per_call<std::chrono::microseconds>(
                                        [&] {
                                          CURL* h = curl_easy_init();
                                          std::string out;
                                          curl_slist* hdr = curl_slist_append(nullptr, "Content-Type: application/json");
                                          curl_easy_setopt(h, CURLOPT_URL, server.url().c_str());
                                          curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
                                          curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
                                          curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
                                          curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
                                          // "*" makes libcurl skip any proxy named in the
                                          // environment, so the request reaches the loopback
                                          // server directly.
                                          curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
                                          if (curl_easy_perform(h) != CURLE_OK) std::abort();
                                          // The header list is freed only after perform, because
                                          // libcurl reads it during the transfer.
                                          curl_slist_free_all(hdr);
                                          curl_easy_cleanup(h);
                                        },
                                        300));
    best_client = std::min(best_client, tarnel::bench::per_call<std::chrono::microseconds>(
                                            [&] {
                                              // A new client per call with a 5000 ms setting; the
                                              // extra Authorization header is sent on top of the
                                              // shared body.
                                              auto c = http::Client::create({std::chrono::milliseconds(5000)});
                                              auto r = c->post_json(server.url(), body, {{"Authorization", "Bearer sk-x"}});
                                              // Both a failed call and any status other than 200
                                              // abort the run.
                                              if (!r || r->status != 200) std::abort();
                                            },
                                            300));
  }
  std::printf("loopback POST, bare libcurl handle:   %8.1f us\n", best_bare);
  std::printf("loopback POST, program's HTTP client: %8.1f us\n", best_client);
  std::printf("client / bare libcurl ratio: %.2f\n", best_client / best_bare);
  return 0;
}
