// Tarnel: the desktop assistant's windowed program. It reads no options.
#include "host/run.hpp"
#include "llm/dotenv.hpp"
#include "llm/http_client.hpp"

int main() {
  // Environment changes must happen before any thread exists (setenv is not
  // thread-safe); start-up's own .env step then finds everything set.
  tarnel::llm::load_dotenv();
  tarnel::http::global_init();
  return tarnel::host::run();
}
