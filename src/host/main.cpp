// Tarnel: the desktop assistant's windowed program. It reads no options.
#include "host/run.hpp"

int main() { return tarnel::host::run(); }
