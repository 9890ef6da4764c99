#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "agent_command/agent_command.hpp"

// The one place where exceptions are caught: the program's own failures are error values, so
// what arrives here is the standard library giving up, above all memory running out. It still
// ends with the program's failure line and status instead of an abort.
int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv, argv + argc);
        std::exit(agent_command::entry(args));
    } catch (const std::bad_alloc&) {
        return agent_command::report_failure("Out of memory");
    } catch (const std::exception& e) {
        return agent_command::report_failure(e.what());
    } catch (...) {
        return agent_command::report_failure("Unexpected failure");
    }
}
