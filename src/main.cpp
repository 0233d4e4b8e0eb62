// Corvane's entry: builds the runtime and runs the command line on it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/app_runtime.hpp"
#include "cli/command_line.hpp"
#include "common/error.hpp"

int main(int argc, char** argv) {
    // A closed console or a peer gone away is an error to handle where it
    // happens, never a reason for the process to die.
    std::signal(SIGPIPE, SIG_IGN);
    std::optional<corvane::AppRuntime> runtime;
    try {
        runtime.emplace();
    } catch (...) {
        corvane::fatal("Failed building the Runtime");
    }
    const int code = corvane::run_command_line(argc, argv, runtime->context());
    // Leaving now abandons whatever still runs: the components are not
    // stopped one by one, and a blocking job still talking to a slow peer
    // must not hold the exit. The run has written out its log lines already.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
