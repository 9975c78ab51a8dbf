/*
 * Creates test key pairs and signatures by running the minisign tool through the shell, then reads
 * its output files back as Base64.
 */
#include "updater/updater_fixture.hpp"

#include <cstdlib>
#include <stdexcept>

namespace tarnel::testing {

namespace {
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
void run(const std::string& cmd) {
  // Output is discarded and stdin is closed so minisign cannot wait for input; any nonzero exit
  // throws with the command text.
  if (std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}
}  // namespace

KeyPair make_key_pair(const std::filesystem::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  run("minisign -G -W -f -p " + quoted(k.pub) + " -s " + quoted(k.sec));
  k.pubkey_setting = updater::base64_encode(read_text(k.pub));
  return k;
}

std::string sign_file(const std::filesystem::path& file, const KeyPair& key, bool legacy) {
  std::filesystem::path sig = file.string() + ".minisig";
  // Any earlier signature file is deleted first, so the text read back comes from this run.
  std::filesystem::remove(sig);
  run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + quoted(key.sec) + " -m " + quoted(file) + " -x " +
      quoted(sig) + " -t 'release package'");
  return updater::base64_encode(read_text(sig));
}

}  // namespace tarnel::testing
