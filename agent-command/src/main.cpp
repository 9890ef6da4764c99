#include <cstdlib>
#include <string>
#include <vector>

#include "agent_command/agent_command.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    std::exit(agent_command::entry(args));
}
