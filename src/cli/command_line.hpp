// Corvane's command line: parsing, dispatch and exit codes.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace boost::asio {
class io_context;
}

namespace corvane {

// What the parsed command line asks for.
struct CliCommand {
    std::string name;  // empty: no subcommand (console run)
    bool verbose = false;
    std::vector<std::string> help_topics;  // for `help`
};

// The command-line definition; parsing fills `out`.
std::unique_ptr<CLI::App> build_cli(CliCommand& out);

// Parses the arguments, runs what they ask for and returns the exit code,
// having printed every message of the outcome.
int run_command_line(int argc, const char* const* argv, boost::asio::io_context& runtime);

// The detailed usage text of `usage`.
void print_usage();

}  // namespace corvane
