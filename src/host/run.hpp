#pragma once
// The windowed program: start-up, the window "main" and the GTK main loop.
namespace tarnel::host {

// Runs the program until it quits; returns the process exit code.
int run();

}  // namespace tarnel::host
