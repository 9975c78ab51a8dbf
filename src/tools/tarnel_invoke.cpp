// tarnel-invoke NAME [ARGS_JSON | -]
// Runs one command through the real dispatcher, without a window, and prints
// the reply JSON (exit 0) or the error string (exit 1). The data folder comes
// from the usual environment (XDG_DATA_HOME, HOME). Set TARNEL_INVOKE_EVENTS=1
// to see emitted events on standard error.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "app/headless.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: tarnel-invoke COMMAND [ARGS_JSON | -]\n");
    return 2;
  }
  std::string args = "{}";
  if (argc == 3) {
    args = argv[2];
    if (args == "-") args.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  tarnel::Outcome out;
  {
    tarnel::HeadlessApp app;
    const char* ev = std::getenv("TARNEL_INVOKE_EVENTS");
    app.sink.echo = ev && *ev && std::string(ev) != "0";
    out = app.call_json(argv[1], args);
  }
  std::fwrite(out.text.data(), 1, out.text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return out.ok ? 0 : 1;
}
