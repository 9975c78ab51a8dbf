// The loopback HTTP(S) server of the model-client tests, built into this
// suite as well (each test folder is its own binary).
#include "llm/http_double.cpp"
