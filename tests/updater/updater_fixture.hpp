#pragma once
// Keys, signatures and a release server for the updater tests: key pairs
// and signatures come from the minisign tool, the server is HTTPS on
// loopback with a test certificate authority made by openssl.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "app/updater.hpp"
#include "llm/http_double.hpp"
#include "support/support.hpp"

namespace tarnel::testing {

struct KeyPair {
  std::filesystem::path pub, sec;
  std::string pubkey_setting;  // Base64 of the public-key file
};

// A key pair made with `minisign -G` (no password).
KeyPair make_key_pair(const std::filesystem::path& dir, const std::string& name);
// `minisign -S` over the file: the signature file's text in Base64, as a
// manifest carries it. `legacy` signs the file itself instead of its hash.
std::string sign_file(const std::filesystem::path& file, const KeyPair& key, bool legacy = false);

}  // namespace tarnel::testing
