/*
 * Sends HTTP requests through libcurl for the model clients. A Client owns one easy handle and
 * reuses it: each send checks the URL scheme and the headers, resets the handle and sets every
 * option afresh. on_body collects the body into a Transfer and on_header collects the headers;
 * after the transfer, send clears the options that point into its stack frame. A failure is Send
 * when no status arrived and Read when one did. The body is capped at max_body_bytes, both through
 * the declared-size check and while data arrives. A test override of the CA file sits in a
 * mutex-guarded slot that is read at each send.
 */
#include "llm/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/text.hpp"

namespace tarnel::http {

namespace {

// Test-only CA bundle; when empty, no CAINFO is set and the library's default trust store applies.
struct CaSlot {
  std::mutex mu;
  std::optional<std::filesystem::path> pem;
};
CaSlot& ca_slot() {
  static CaSlot s;
  return s;
}

// Rejects control characters other than tab, including CR and LF, so a value cannot add header
// lines.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Only token characters are allowed, so a name cannot hold a colon, a space or a line break.
bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Loopback never goes through a proxy; the user's own exceptions still apply.
std::string no_proxy_list() {
  std::string out = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      out += ',';
      out += v;
      break;
    }
  }
  return out;
}

// Per-send state that the callbacks write into; oversize tells a stop at the cap apart from other
// write errors.
struct Transfer {
  std::size_t cap = 0;
  bool oversize = false;
  Response response;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Example: with a cap of 10 and 8 bytes held, a 4-byte chunk ends the transfer, even though only
  // part of it would overflow.
  if (t->response.body.size() + len > t->cap) {
    t->oversize = true;
    return 0;  // ends the transfer with a write error
  }
  t->response.body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Status lines are not stored, and lines without a colon, such as the blank line that ends the
  // headers, are dropped; names keep their case and values are trimmed.
  if (line.substr(0, 5) == "HTTP/") {
    t->response.headers.clear();  // a new reply (after a 1xx) starts over
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string value = text::trim(line.substr(colon + 1));
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::move(value));
  }
  return len;
}

std::string curl_text(CURLcode code, const char* errbuf) {
  // The library's detailed message when it wrote one, else the generic text for the code.
  if (errbuf && *errbuf) return errbuf;
  return curl_easy_strerror(code);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Names are compared case-insensitively; with duplicates, the first one received wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::ascii_lower(k) == text::ascii_lower(name)) return v;
  return std::nullopt;
}

void global_init() {
  static std::once_flag once;
  // The library's global set-up runs once per process, from whichever thread first creates a
  // client.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void set_ca_file_for_tests(std::optional<std::filesystem::path> pem) {
  auto& s = ca_slot();
  std::lock_guard lk(s.mu);
  s.pem = std::move(pem);
}

Result<Client, std::string> Client::create(ClientOptions options) {
  global_init();
  CURL* h = curl_easy_init();
  if (!h) return err(std::string("the HTTP library could not create a transfer handle"));
  return Client(h, options);
}

// The source is left with a null handle, so only one object cleans it up.
Client::Client(Client&& other) noexcept : handle_(other.handle_), options_(other.options_) { other.handle_ = nullptr; }

Client::~Client() {
  if (handle_) curl_easy_cleanup(handle_);
}

Result<Response, Failure> Client::send(const Request& request) {
  auto send_failure = [](std::string t) { return err(Failure{FailureKind::Send, std::move(t)}); };

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return send_failure("out of memory");
  // The URL is parsed up front, so a bad URL or a scheme other than http(s) fails as Send before
  // any option is set.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK)
    return send_failure(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  {
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return send_failure("invalid URL: no scheme");
    std::string s = text::ascii_lower(scheme);
    curl_free(scheme);
    if (s != "http" && s != "https")
      return send_failure(fmt::format("unsupported URL scheme \"{}\": only http and https are used", s));
  }

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) return send_failure(fmt::format("invalid header name \"{}\"", text::from_utf8_lossy(name)));
    // The value is never quoted: it may be a secret.
    if (!valid_header_value(value))
      return send_failure(fmt::format("the value of header {} holds a control character and cannot be sent", name));
    // An empty value is sent as "Name;", libcurl's form for a header with no value; "Name:" would
    // remove the header instead.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return send_failure("out of memory");
  }
  // An empty "Expect:" stops libcurl from adding "Expect: 100-continue" to larger POST bodies.
  if (!add_header("Expect:")) return send_failure("out of memory");

  CURL* h = handle_;
  // The reset drops every option from the previous send, so each option below must be set again
  // every time.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.cap = options_.max_body_bytes;
  std::string no_proxy = no_proxy_list();
  std::optional<std::filesystem::path> ca;
  {
    auto& s = ca_slot();
    std::lock_guard lk(s.mu);
    ca = s.pem;
  }

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which matters when sends run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are not followed; a 3xx reply comes back to the caller as its status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  // With a stall timeout, a transfer slower than 1 byte per second for that many seconds is
  // aborted.
  if (options_.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
  }
  // Rejects a reply whose declared length is over the cap before its body arrives; on_body covers
  // replies that declare no length.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Tarnel/" TARNEL_VERSION);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Peer and host checks stay on; only the trust file can change, and only through the test slot.
  if (ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Every method except GET sends the body, even an empty one; e.g. DELETE goes through
    // CUSTOMREQUEST with the body as the request data.
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  // Read even on failure: a non-zero status means a reply had started, and that decides between
  // Read and Send below.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (code != CURLE_OK) {
    // Both ways of hitting the cap give the same message, naming the limit.
    std::string why = t.oversize || code == CURLE_FILESIZE_EXCEEDED
                          ? fmt::format("the reply body is larger than {} bytes", options_.max_body_bytes)
                          : curl_text(code, errbuf);
    if (status > 0) return err(Failure{FailureKind::Read, std::move(why)});
    return send_failure(std::move(why));
  }
  // Any status, including 4xx and 5xx, counts as success here; callers check it themselves.
  t.response.status = status;
  return std::move(t.response);
}

Result<Response, Failure> Client::post_json(const std::string& url, std::string body,
                                            std::vector<std::pair<std::string, std::string>> extra_headers) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  // Content-Type is always JSON and is placed before the caller's extra headers.
  r.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : extra_headers) r.headers.push_back(std::move(h));
  return send(r);
}

// Example: 404 gives "404 Not Found"; a code not listed, such as 299, gives "299 <unknown status
// code>".
std::string status_line_text(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

}  // namespace tarnel::http
