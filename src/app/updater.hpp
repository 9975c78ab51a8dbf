#pragma once
// The self-updater and the two update commands.
//
// A release is described by a JSON manifest ("latest.json") on the project's
// release page: "version", optional "notes" and "pub_date", and "platforms"
// mapping a platform key ("linux-x86_64") to the package "url" and its
// "signature" (Base64 of a minisign signature file). The package for Linux is
// the program's executable itself. It is verified with the configured
// minisign public key before anything is written, then replaces the running
// executable atomically, and the program restarts through a host service.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tarnel::updater {

namespace fs = std::filesystem;

// The platform key this build looks for in a manifest's "platforms".
inline constexpr std::string_view kPlatform = "linux-x86_64";
// Path of the feed below the release page, by channel.
inline constexpr std::string_view kStableFeedPath = "/releases/latest/download/latest.json";
inline constexpr std::string_view kBetaFeedPath = "/releases/download/v0.1.0-alpha/latest.json";

struct Settings {
  // The program's own version, the one offered releases are compared with.
  std::string version;
  // Base64 text of a minisign public-key file; verifies every package.
  std::string pubkey;
  // The configured feed address(es). The update commands replace them by
  // their channel's address on every call.
  std::vector<std::string> endpoints;
  // "https://host/account/repository": the channel addresses are built on it.
  std::string release_page;
  // The file an install replaces; empty: this program's own executable.
  fs::path executable;
  // Network limits.
  std::chrono::milliseconds check_timeout{30000};
  std::chrono::milliseconds download_timeout{60 * 60 * 1000};
  std::chrono::seconds download_stall_timeout{60};
  std::size_t max_manifest_bytes = 1u << 20;
  std::size_t max_package_bytes = 512u << 20;
};

// The project's own configuration: version, release page, its stable feed
// and the project's public key (compiled in from resources/updater).
Settings project_settings();
// Replaces the settings every later command uses (the windowed program calls
// it at start-up with its configuration; tests point it at loopback).
void configure(Settings settings);
Settings current_settings();

// Host service: leaves the event loop and starts `executable` in place of
// this process with the same arguments. Never returns when the restart goes
// ahead; returns the reason when it cannot happen.
class RestartService {
 public:
  virtual ~RestartService() = default;
  virtual std::string restart(const fs::path& executable) = 0;
};

// ---------------------------------------------------------------- pieces

// The feed address of a channel: beta when the channel is "beta" in any
// letter case, stable otherwise. Error: "Invalid updater endpoint: {}".
Result<std::string, std::string> update_endpoint_for_channel(std::string_view channel, std::string_view release_page);

// Semantic versions (2.0.0); an optional leading "v" is accepted.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string text;              // canonical text, without build metadata
};
Result<Version, std::string> parse_version(std::string_view text);
// <0, 0, >0 by precedence (build metadata ignored).
int compare_versions(const Version& a, const Version& b);

// An RFC 3339 date-time as "2025-01-15 8:30:00.0 +00:00:00"; nullopt when
// the text is not one.
std::optional<std::string> format_release_date(std::string_view rfc3339);

// Minisign public key: algorithm "Ed", key id and Ed25519 key.
struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};
// From the Base64 text of a minisign public-key file.
Result<PublicKey, std::string> decode_public_key(std::string_view base64_text);
// Checks a minisign signature file (given as Base64 of its text, as in a
// manifest) over `data`: the key id, the signature (plain or prehashed with
// BLAKE2b-512) and the global signature over the trusted comment.
Result<void, std::string> verify_signature(const PublicKey& key, std::string_view signature_base64, std::string_view data);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// What a check found.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // formatted as format_release_date does
  std::string url;
  std::string signature;
};

// Reads a manifest: nullopt when it offers nothing newer than `current`.
Result<std::optional<Release>, std::string> read_manifest(std::string_view body, const Version& current);

// The commands' behaviour, with the texts they answer.
// Returns the UpdateCheckResult record.
Result<json::OJson, std::string> check_for_updates(std::optional<std::string> channel);
// Never returns on success when `restart` restarts the program; nullptr
// means nothing can restart it and the install is refused.
Result<void, std::string> install_update(std::optional<std::string> channel, RestartService* restart);

// ---------------------------------------------------------------- platform

// The running program's executable file.
Result<fs::path, std::string> current_executable();
// Writes `bytes` beside `target` with its permissions, flushes them and
// renames them over it; `target` is untouched on any failure.
Result<void, std::string> replace_executable(const fs::path& target, std::string_view bytes);
// Starts `executable` in place of this process with the arguments this
// process was started with. Returns only on failure, with the reason.
std::string exec_program(const fs::path& executable);

}  // namespace tarnel::updater
