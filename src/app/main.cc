/*
 * Hands the arguments after the program name to runAgent.
 */
#include <string>
#include <vector>

#include "app/agent.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return pelrin::app::runAgent(args);
}
