/*
 * Checks a release feed for a newer signed build of this program and, on request, downloads,
 * verifies and installs it in place of the running executable. Each command builds an Updater from
 * a copy of the process-wide settings and a channel, fetches the channel's JSON manifest over
 * https while following redirects, and compares the offered semantic version with the program's
 * own. An install then downloads the package, checks its minisign signature against the configured
 * Ed25519 key before writing anything, replaces the executable and asks the restart service to
 * start it. The settings live in one mutex-guarded slot. That slot is filled from the project
 * defaults on first use unless configure ran first.
 */
#include "app/updater.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>

#include "app/commands.hpp"
#include "common/text.hpp"
#include "llm/http_client.hpp"

#ifndef TARNEL_UPDATER_PUBKEY
#define TARNEL_UPDATER_PUBKEY ""
#endif

namespace tarnel::updater {

namespace {

// The default release page used by project_settings; each channel's feed address is this text with
// that channel's feed path appended.
constexpr std::string_view kReleasePage = "https://github.com/tarnelstudio/tarnel";

// Holds the process-wide settings. value stays empty until configure or the first current_settings
// call, and mu guards every read and write of it.
struct SettingsSlot {
  std::mutex mu;
  std::optional<Settings> value;
};
SettingsSlot& settings_slot() {
  // A function-local static gives one slot per process, built on first use.
  static SettingsSlot s;
  return s;
}

// One install at a time, in this process.
std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  // Letters, digits and the hyphen are the only characters allowed in pre-release and build
  // identifiers.
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// Returns false on empty text, so an empty identifier never counts as numeric.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Leading zeros are refused, so "01" fails while "0" passes. from_chars also fails on values
  // above 2^64-1, so "18446744073709551616" gives nullopt.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  // Empty pieces are kept: "1..2" gives "1", "", "2". Callers reject these as empty identifiers or
  // as a wrong part count.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string hex_key_id(std::string_view id) {
  // minisign shows the key id as a little-endian 64-bit number.
  std::string out;
  // Each byte is printed as two uppercase hex digits, walking from the last byte to the first. So
  // the id bytes 0x01 through 0x08 become "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", static_cast<unsigned char>(*it));
  return out;
}

bool ed25519_verify(std::string_view key, std::string_view sig, std::string_view msg) {
  // Builds an OpenSSL key from the raw public key bytes and verifies sig over msg in one-shot
  // mode, since Ed25519 takes no separate digest step. Any failure along the way gives false, and
  // both objects are freed on every path.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Used for minisign's prehashed "ED" signatures. The 64 raw digest bytes are returned, or
  // nullopt when this OpenSSL cannot compute BLAKE2b-512.
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(std::string_view text) {
  // Both LF and CRLF endings are accepted. Trailing empty lines are dropped, so a final newline
  // adds no empty last line, while empty lines in the middle are kept.
  std::vector<std::string> out;
  for (auto l : split(text, '\n')) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string user_agent(const Settings& s) { return "tarnel-updater/" + s.version; }

bool is_https(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  bool ok = text::ascii_lower(scheme) == "https";
  curl_free(scheme);
  return ok;
}

// An updater built for one call: its settings, feed, version and key.
struct Updater {
  // A copy taken when the updater is built, so a configure call made during a check or install
  // does not affect that call.
  Settings settings;
  // The channel's feed address, which is also the only entry left in settings.endpoints.
  std::string feed;
  Version current;
  PublicKey key;
};

// Fails in this order: on a feed address curl cannot parse, a feed that is not https, a program
// version that is not semantic, and an unusable public key. A missing key therefore stops update
// checks as well as installs.
Result<Updater, std::string> build_updater(const std::optional<std::string>& channel) {
  Updater u;
  u.settings = current_settings();
  auto feed = update_endpoint_for_channel(channel.value_or("stable"), u.settings.release_page);
  if (!feed) return err(feed.error());
  // The channel's address replaces the configured endpoints.
  u.settings.endpoints = {*feed};
  u.feed = *feed;
  if (!is_https(u.feed))
    return err(fmt::format("Updater misconfigured: the update feed must be an https address, not {}", u.feed));
  auto current = parse_version(u.settings.version);
  if (!current)
    return err(fmt::format("Updater build failed: the program's version `{}` is not a semantic version: {}",
                           u.settings.version, current.error()));
  u.current = std::move(*current);
  auto key = decode_public_key(u.settings.pubkey);
  if (!key) return err(fmt::format("Updater build failed: the configured public key cannot be used: {}", key.error()));
  u.key = std::move(*key);
  return u;
}

// Release pages answer with redirects to where their files are stored. A GET
// follows at most kMaxRedirects of them, to https addresses only, within one
// time limit for the whole exchange. `what` names the file in error texts,
// `failed` says what a transport failure means ("could not be fetched").
constexpr int kMaxRedirects = 10;

bool is_redirect(long status) {
  // Only these five codes count as redirects. Other 3xx answers, such as 300 or 304, go back to
  // the caller as ordinary responses.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a Location header leads to, resolved against `base`.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string url(out);
  curl_free(out);
  return url;
}

// Each hop builds a fresh client whose total timeout is what remains of the original budget,
// rounded up to whole milliseconds. For example, a 30 s budget with 12.3 s already used leaves
// 17.7 s for the next hop. The final response is returned whatever its status.
Result<http::Response, std::string> get_following_redirects(http::ClientOptions opts, std::string url,
                                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                                            std::string_view what, std::string_view failed) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + opts.total_timeout;
  // hop counts the redirects already followed. A redirect seen at hop kMaxRedirects would be the
  // eleventh and fails, so at most ten are followed.
  for (int hop = 0;; ++hop) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped to at least 1 ms, so the client never receives a zero or negative limit once the
    // deadline has passed.
    opts.total_timeout = std::max(left, std::chrono::milliseconds(1));
    auto client = http::Client::create(opts);
    if (!client) return err(fmt::format("{} {}: {}", what, failed, client.error()));
    http::Request req;
    req.url = url;
    req.headers = headers;
    auto resp = client->send(req);
    if (!resp) return err(fmt::format("{} {}: {}", what, failed, resp.error().text));
    auto location = resp->header("Location");
    // A redirect status without a Location header, like any other status, is returned as it is;
    // callers check the status themselves.
    if (!is_redirect(resp->status) || !location) return std::move(*resp);
    if (hop == kMaxRedirects) return err(fmt::format("{} {}: more than {} redirects", what, failed, kMaxRedirects));
    auto next = resolve_location(url, text::trim(*location));
    if (!next) return err(fmt::format("{} is redirected to an address that cannot be read", what));
    // Every hop's target is checked, so an https address cannot hand the request over to plain
    // http.
    if (!is_https(*next)) return err(fmt::format("{} is redirected to {}, which is not an https address", what, *next));
    url = std::move(*next);
  }
}

Result<std::optional<Release>, std::string> check(const Updater& u) {
  // Fetches the feed within check_timeout and max_manifest_bytes, requires a 2xx answer, and lets
  // read_manifest decide. An empty optional means nothing newer is offered, and that is not an
  // error.
  auto fail = [](const std::string& why) { return err("Update check failed: " + why); };
  http::ClientOptions opts;
  opts.total_timeout = u.settings.check_timeout;
  opts.max_body_bytes = u.settings.max_manifest_bytes;
  auto resp = get_following_redirects(opts, u.feed, {{"Accept", "application/json"}, {"User-Agent", user_agent(u.settings)}},
                                      "the release feed", "could not be fetched");
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status > 299)
    return fail(fmt::format("the release feed answered `{}`", http::status_line_text(resp->status)));
  auto release = read_manifest(resp->body, u.current);
  if (!release) return fail(release.error());
  return std::move(*release);
}

std::string download_and_install(const Updater& u, const Release& release, RestartService& restart) {
  // Returns only error text. On success restart.restart does not return, so reaching the end means
  // the restart reported a reason or returned without one.
  auto fail = [](const std::string& why) { return "Update install failed: " + why; };
  // The manifest's package address must be https itself, and so must every redirect target after
  // it.
  if (!is_https(release.url)) return fail(fmt::format("the package address must be an https address, not {}", release.url));
  http::ClientOptions opts;
  opts.total_timeout = u.settings.download_timeout;
  opts.stall_timeout = u.settings.download_stall_timeout;
  opts.max_body_bytes = u.settings.max_package_bytes;
  auto resp = get_following_redirects(opts, release.url,
                                      {{"Accept", "application/octet-stream"}, {"User-Agent", user_agent(u.settings)}},
                                      "the package", "could not be downloaded");
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status > 299)
    return fail(fmt::format("`Download request failed with status: {}`", http::status_line_text(resp->status)));
  const std::string& package = resp->body;

  // Nothing is written before the package is known to be ours.
  if (auto ok = verify_signature(u.key, release.signature, package); !ok) return fail(ok.error());
  // Once the signature passes, the first four bytes must still be the ELF magic number, so a
  // signed file that is not an executable is refused.
  if (package.size() < 4 || package.compare(0, 4, "\x7f" "ELF") != 0)
    return fail("the package is not a Linux executable");

  fs::path target = u.settings.executable;
  // An empty executable setting means the running program's own file, as /proc reports it.
  if (target.empty()) {
    auto self = current_executable();
    if (!self) return fail(self.error());
    target = *self;
  }
  if (auto put = replace_executable(target, package); !put) return fail(put.error());

  std::string why = restart.restart(target);
  // An empty reason is still reported as a failure, because the new file is already in place but
  // no restart happened.
  if (why.empty()) why = "the restart did not happen";
  return fail(fmt::format("the update is installed, but the program could not restart: {}", why));
}

// The standard Base64 alphabet. A character's index is its 6-bit value, and both base64_encode and
// base64_decode use it.
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// ---------------------------------------------------------------- settings

Settings project_settings() {
  Settings s;
  // The stable feed becomes the default endpoint, though each command replaces endpoints with its
  // own channel's feed.
  s.version = TARNEL_VERSION;
  s.pubkey = TARNEL_UPDATER_PUBKEY;
  s.release_page = std::string(kReleasePage);
  s.endpoints = {s.release_page + std::string(kStableFeedPath)};
  return s;
}

void configure(Settings settings) {
  // Replaces the whole settings under the slot's lock. An Updater that was already built keeps its
  // own copy.
  auto& slot = settings_slot();
  std::lock_guard lk(slot.mu);
  slot.value = std::move(settings);
}

Settings current_settings() {
  // Fills the slot from project_settings on first use, so a later configure call overwrites those
  // defaults. Each call returns a copy.
  auto& slot = settings_slot();
  std::lock_guard lk(slot.mu);
  if (!slot.value) slot.value = project_settings();
  return *slot.value;
}

// ---------------------------------------------------------------- pieces

Result<std::string, std::string> update_endpoint_for_channel(std::string_view channel, std::string_view release_page) {
  // "BETA" and "Beta" select beta. "beta2" fails the length check and selects stable.
  bool beta = channel.size() == 4 && text::ascii_lower(channel) == "beta";
  std::string page(release_page);
  while (!page.empty() && page.back() == '/') page.pop_back();
  std::string url = page + std::string(beta ? kBetaFeedPath : kStableFeedPath);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return err(std::string("Invalid updater endpoint: out of memory"));
  // The address is only parsed here; build_updater checks its scheme.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return err(fmt::format("Invalid updater endpoint: {}", curl_url_strerror(rc)));
  return url;
}

Result<Version, std::string> parse_version(std::string_view text) {
  // Cuts the text in this order: an optional leading "v", build metadata after the first '+',
  // pre-release identifiers after the first '-', then exactly three numbers. For example,
  // "v1.2.3-rc.1+b5" gives 1, 2, 3, pre {"rc","1"} and text "1.2.3-rc.1+b5".
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  Version v;
  // text is the input minus its leading "v", taken before the build metadata is cut off.
  // read_manifest reports it as the release's version.
  v.text = std::string(s);
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.'))
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char))
        return err(std::string("invalid build metadata"));
    s = s.substr(0, plus);
  }
  std::string_view core = s;
  // Only the first '-' starts the pre-release. In "1.2.3-rc-1" the single identifier is "rc-1",
  // because hyphens are identifier characters.
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    for (auto id : split(s.substr(dash + 1), '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char))
        return err(std::string("invalid pre-release identifier"));
      // Only all-digit identifiers are bound by the leading-zero rule: "01" fails, while "0a" is
      // alphanumeric and passes.
      if (all_digits(id) && id.size() > 1 && id[0] == '0')
        return err(std::string("a numeric pre-release identifier has a leading zero"));
      v.pre.emplace_back(id);
    }
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return err(std::string("expected major.minor.patch"));
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = parse_number(parts[i]);
    if (!n) return err(fmt::format("invalid version number `{}`", parts[i]));
    *fields[i] = *n;
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  // Follows semantic-version precedence, comparing the numbers first and then the pre-release. For
  // example, 1.2.3 > 1.2.3-rc.1, 1.0.0-alpha < 1.0.0-alpha.1, and 1.0.0-2 < 1.0.0-10 < 1.0.0-beta.
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release orders after its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = all_digits(x), ny = all_digits(y);
    int c;
    if (nx && ny) {
      // Numeric identifiers are compared as numbers without converting them. With no leading zeros
      // allowed, a longer one is larger ("10" > "9"), and equal lengths compare digit by digit.
      c = x.size() != y.size() ? cmp(x.size(), y.size()) : x.compare(y);
    } else if (nx != ny) {
      c = nx ? -1 : 1;  // numeric identifiers order first
    } else {
      // Alphanumeric identifiers compare byte by byte in ASCII order, so "RC" < "rc".
      c = x.compare(y);
    }
    if (c) return c < 0 ? -1 : 1;
  }
  // When one list is a prefix of the other, the longer list orders later: alpha < alpha.1.
  return cmp(a.pre.size(), b.pre.size());
}

std::optional<std::string> format_release_date(std::string_view t) {
  // YYYY-MM-DD(T|t| )HH:MM:SS[.frac](Z|z|+HH:MM|-HH:MM)
  auto num = [&](size_t at, size_t len) -> std::optional<int> {
    if (at + len > t.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (!is_digit(t[i])) return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  // The second field needs 19 characters, so once all six numbers parse, the separator checks
  // below on indices up to 16 are in range.
  auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Uses the Gregorian leap-year rule: 2000 is a leap year, 1900 is not. February's day limit
  // follows from it.
  bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*month < 1 || *month > 12) return std::nullopt;
  int days = kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
  // The hour is printed without padding, so 08 comes out as 8.
  if (*day < 1 || *day > days || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  size_t at = 19;
  std::string nanos = "0";
  if (at < t.size() && t[at] == '.') {
    size_t start = ++at;
    while (at < t.size() && is_digit(t[at])) ++at;
    if (at == start) return std::nullopt;
    // Only the first nine fraction digits are kept; the rest are read and dropped. Trailing zeros
    // are trimmed down to one digit, so .250 becomes .25 and .000 becomes .0.
    std::string digits(t.substr(start, std::min<size_t>(at - start, 9)));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    nanos = digits;
  }
  // A zone is required, so text ending right after the seconds or the fraction is refused.
  if (at >= t.size()) return std::nullopt;
  char sign = '+';
  int off_h = 0, off_m = 0;
  if (t[at] == 'Z' || t[at] == 'z') {
    ++at;
  } else if (t[at] == '+' || t[at] == '-') {
    auto h = num(at + 1, 2), m = num(at + 4, 2);
    if (!h || !m || at + 3 >= t.size() || t[at + 3] != ':' || *h > 23 || *m > 59) return std::nullopt;
    // -00:00 is printed as +00:00; only a nonzero negative offset keeps its minus sign.
    if (t[at] == '-' && (*h || *m)) sign = '-';
    off_h = *h;
    off_m = *m;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  // The offset gains a seconds field of :00, so Z comes out as +00:00:00.
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", *year, *month, *day, *hour, *minute,
                     *second, nanos, sign, off_h, off_m);
}

std::string base64_encode(std::string_view bytes) {
  // Packs each group of three bytes into 24 bits and emits four 6-bit indices. A tail of one or
  // two bytes is zero-filled and padded with '=', so "ab" gives "YWI=" and "a" gives "YQ==".
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  if (size_t rest = bytes.size() - i; rest) {
    unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character left over beyond a multiple of four carries only 6 bits, which is not a whole
  // byte, so it is refused.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = kB64.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

Result<PublicKey, std::string> decode_public_key(std::string_view base64_text) {
  // The outer Base64 decodes to the key file's text. Empty lines and "untrusted comment:" lines
  // are skipped, and the first other line must decode to 42 bytes: "Ed", an 8-byte key id and the
  // 32-byte key.
  if (text::trim(base64_text).empty()) return err(std::string("no public key is configured"));
  auto file = base64_decode(text::trim(base64_text));
  if (!file) return err(std::string("it is not Base64 text"));
  for (const auto& line : lines_of(*file)) {
    if (line.empty() || starts_with(line, "untrusted comment:")) continue;
    auto raw = base64_decode(text::trim(line));
    // Only the first content line counts; if it is wrong the loop ends and the generic error below
    // is returned.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) break;
    return PublicKey{raw->substr(2, 8), raw->substr(10, 32)};
  }
  return err(std::string("it is not a minisign public key"));
}

Result<void, std::string> verify_signature(const PublicKey& key, std::string_view signature_base64,
                                           std::string_view data) {
  auto fail = [](std::string why) { return err("the package's signature " + std::move(why)); };
  // Expects four lines: an untrusted comment, the Base64 signature, a trusted comment and the
  // Base64 global signature. The signature decodes to 74 bytes (2 algorithm, 8 key id, 64
  // Ed25519), and the global signature to 64 bytes.
  auto file = base64_decode(text::trim(signature_base64));
  if (!file) return fail("is not Base64 text");
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], "trusted comment: "))
    return fail("is not a minisign signature");
  auto sig = base64_decode(text::trim(lines[1]));
  auto global = base64_decode(text::trim(lines[3]));
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail("is not a minisign signature");
  std::string alg = sig->substr(0, 2), key_id = sig->substr(2, 8), signature = sig->substr(10);
  if (alg != "Ed" && alg != "ED") return fail(fmt::format("uses an unknown algorithm `{}`", text::from_utf8_lossy(alg)));
  if (key_id != key.key_id)
    return fail(fmt::format("was made with another key (key id {}, the configured key is {})", hex_key_id(key_id),
                            hex_key_id(key.key_id)));
  std::string message;
  // "ED" signs the BLAKE2b-512 digest of the data, while "Ed" signs the data itself.
  if (alg == "ED") {
    auto h = blake2b512(data);
    if (!h) return fail("could not be checked: BLAKE2b is not available");
    message = std::move(*h);
  }
  if (!ed25519_verify(key.key, signature, alg == "ED" ? std::string_view(message) : data))
    return fail("does not match the package");
  std::string trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  // The global signature covers the signature bytes followed by the trusted comment, so an edited
  // trusted comment is caught even when the package signature matches.
  if (!ed25519_verify(key.key, *global, signature + trusted)) return fail("has a trusted comment that was not signed");
  return {};
}

Result<std::optional<Release>, std::string> read_manifest(std::string_view body, const Version& current) {
  auto bad = [](std::string why) { return err("the release manifest " + std::move(why)); };
  // Only the version decides whether anything is offered. An equal or older version returns an
  // empty optional before notes, date or platforms are read.
  auto doc = json::parse_value(body);
  if (!doc) return bad("is not valid JSON: " + doc.error());
  const Json& m = *doc;
  if (!m.is_object()) return bad("is not a JSON object");
  auto vit = m.find("version");
  if (vit == m.end() || !vit->is_string()) return bad("has no version text");
  std::string vtext = vit->get<std::string>();
  auto version = parse_version(vtext);
  if (!version) return bad(fmt::format("has a version `{}` that is not a semantic version: {}", vtext, version.error()));
  if (compare_versions(*version, current) <= 0) return std::optional<Release>();

  Release r;
  r.version = version->text;
  // A missing or JSON null field leaves out unset and still succeeds; only a present value that is
  // not a string fails.
  auto opt_text = [&](const char* key, std::optional<std::string>& out) -> bool {
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!opt_text("notes", r.notes)) return bad("has notes that are not text");
  std::optional<std::string> pub_date;
  if (!opt_text("pub_date", pub_date)) return bad("has a publication date that is not text");
  if (pub_date) {
    r.date = format_release_date(*pub_date);
    if (!r.date) return bad(fmt::format("has a publication date `{}` that is not an RFC 3339 date-time", *pub_date));
  }
  auto pit = m.find("platforms");
  const Json* entry = nullptr;
  // A missing "platforms" object and a missing platform key both lead to the same error below.
  // Unlike the others, that error has no "the release manifest" prefix.
  if (pit != m.end() && pit->is_object()) {
    auto e = pit->find(std::string(kPlatform));
    if (e != pit->end()) entry = &*e;
  }
  if (!entry) return err(fmt::format("the release {} offers no package for platform `{}`", r.version, kPlatform));
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  if (!entry->is_object() || url == entry->end() || !url->is_string() || sig == entry->end() || !sig->is_string())
    return bad(fmt::format("has no package address and signature for platform `{}`", kPlatform));
  // The url only has to be a string here; its https scheme is checked at install time.
  r.url = url->get<std::string>();
  r.signature = sig->get<std::string>();
  return std::optional<Release>(std::move(r));
}

// ---------------------------------------------------------------- commands

Result<json::OJson, std::string> check_for_updates(std::optional<std::string> channel) {
  // channel echoes the requested name as given, so "BETA" is reported as "BETA" even though it
  // selects beta. version, notes and date are null when nothing newer is offered or when a field
  // is absent.
  std::string name = channel.value_or("stable");
  auto u = build_updater(name);
  if (!u) return err(u.error());
  auto release = check(*u);
  if (!release) return err(release.error());
  json::OJson out;
  const auto& r = *release;
  auto or_null = [](const std::optional<std::string>& v) { return v ? json::OJson(*v) : json::OJson(nullptr); };
  out["available"] = r.has_value();
  out["currentVersion"] = u->settings.version;
  out["version"] = r ? json::OJson(r->version) : json::OJson(nullptr);
  out["notes"] = r ? or_null(r->notes) : json::OJson(nullptr);
  out["date"] = r ? or_null(r->date) : json::OJson(nullptr);
  out["channel"] = name;
  return out;
}

Result<void, std::string> install_update(std::optional<std::string> channel, RestartService* restart) {
  // try_to_lock makes a concurrent second install fail at once instead of waiting for the first
  // one to finish.
  std::unique_lock lock(install_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return err(std::string("Update install failed: another update is being installed."));
  auto u = build_updater(channel.value_or("stable"));
  if (!u) return err(u.error());
  auto release = check(*u);
  if (!release) return err(release.error());
  if (!*release) return err(std::string("No update available."));
  // The restart service is checked only after the network check, so a missing service is reported
  // only when an update actually exists.
  if (!restart)
    return err(std::string(
        "Update install failed: this program cannot restart itself; install the update from the Tarnel window."));
  // download_and_install returns text only on failure, so its result is always wrapped as an
  // error. A successful install restarts the program instead of coming back here.
  return err(download_and_install(*u, **release, *restart));
}

namespace {

Outcome check_body(CommandCall& call) {
  auto r = check_for_updates(call.opt_text("channel"));
  if (!r) return Outcome::error(r.error());
  return Outcome::json(*r);
}

Outcome install_body(CommandCall& call) {
  // The app's RestartService pointer is passed on unchanged; a null pointer makes install_update
  // refuse the install.
  auto r = install_update(call.opt_text("channel"), call.app().service<RestartService>());
  if (!r) return Outcome::error(r.error());
  return Outcome::null();
}

TARNEL_COMMAND("check_for_updates", check_body);
TARNEL_COMMAND("install_update", install_body);

}  // namespace

}  // namespace tarnel::updater
