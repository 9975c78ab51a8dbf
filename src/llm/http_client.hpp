#pragma once
// The program's one HTTP client, on libcurl: used by the model clients and
// the updater. One Client per request; nothing is shared between calls.
//
// What it always does: a total time limit for the whole exchange (connecting,
// sending, reading the whole body); only http:// and https:// addresses,
// given in full (no scheme guessing); redirects are not followed (a 3xx is an
// ordinary reply); the reply body is capped; no "Expect: 100-continue";
// certificates are checked against the system's certificate authorities; a
// header value holding a control character refuses the request before
// anything is sent; proxies from the environment apply, never for loopback.
//
// Failures tell sending from reading: a failure before the reply's status
// line arrived (no connection, bad address, time limit) is a send failure;
// one after it (time limit or cut connection while the body arrives, body
// too large) is a read failure.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

typedef void CURL;

namespace tarnel::http {

struct ClientOptions {
  std::chrono::milliseconds total_timeout{60000};
  std::size_t max_body_bytes = 64u << 20;
  // When above zero: a transfer that moves less than one byte a second for
  // this long ends as if its time limit had passed (for long downloads).
  std::chrono::seconds stall_timeout{0};
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;                                           // raw bytes
  // The first header with this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

enum class FailureKind { Send, Read };
struct Failure {
  FailureKind kind;
  std::string text;  // a description for error details; never holds header values
};

class Client {
 public:
  // Fails with a description when the client cannot be set up.
  static Result<Client, std::string> create(ClientOptions options);
  Client(Client&& other) noexcept;
  Client& operator=(Client&&) = delete;
  Client(const Client&) = delete;
  ~Client();

  Result<Response, Failure> send(const Request& request);
  // POST of a JSON text with "Content-Type: application/json".
  Result<Response, Failure> post_json(const std::string& url, std::string body,
                                      std::vector<std::pair<std::string, std::string>> extra_headers = {});

 private:
  Client(CURL* h, ClientOptions o) : handle_(h), options_(o) {}
  CURL* handle_;
  ClientOptions options_;
};

// Initialises libcurl once. Safe to call more than once; main calls it
// before starting threads, Client::create calls it too.
void global_init();

// "404 Not Found"; "599 <unknown status code>" for a code without a
// standard reason phrase.
std::string status_line_text(long status);

// Tests only: trust the certificate authorities in this PEM file instead of
// the system's (nullopt restores the system's).
void set_ca_file_for_tests(std::optional<std::filesystem::path> pem);

}  // namespace tarnel::http
