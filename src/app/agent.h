#pragma once
// Start-up of the agent process: the command line, the mode's paths, every
// store and manager built once in a fixed order, then HTTP until the server
// stops. Every start-up failure logs one line and gives status 1.

#include <string>
#include <vector>

namespace pelrin::app {

// Runs the agent with the arguments after the program name; returns the
// process's exit status (0 after -h, 2 for a bad command line, 1 for a
// fatal start-up error).
int runAgent(const std::vector<std::string>& args);

}  // namespace pelrin::app
