// The one translation unit that includes CLI11 (it is slow to compile).
#include "cli/command_line.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "common/error.hpp"
#include "core/console_run.hpp"
#include "embedded/cli_usage_txt.hpp"
#include "core/logging.hpp"
#include "service/service.hpp"

namespace corvane {
namespace {

constexpr const char* kProgram = "Corvane";
constexpr const char* kVersionText = "Corvane " CORVANE_VERSION;
constexpr const char* kAbout = "Enterprise Email Intelligent Forwarding and Distribution System";
constexpr const char* kLongAbout =
    "Corvane is an enterprise-level intelligent email forwarding and distribution system. Companies expose "
    "only a unified email address externally, and the system automatically synchronizes emails locally through "
    "IMAP protocol and intelligently assigns them to appropriate employees.";

constexpr std::string_view kDatabaseOpenFailure = "unable to open database file";

// Exit codes of the process.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void print_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The console run reports its own failure: the top-level message only, and
// the Brevin hint when the database could not be opened.
int finish_console_run(const Status& result) {
    if (result) return kExitSuccess;
    const std::string& message = result.error().message();
    std::string text = fmt::format("Error: {}\n", message);
    if (message.find(kDatabaseOpenFailure) != std::string::npos)
        text +=
            "\nDatabase not found. Please run brevin.exe first to initialize the database.\n"
            "Example: .\\brevin.exe\n";
    print_stderr(text);
    return kExitFailure;
}

// `help [subcommand...]`: the long help of the program or of the named
// subcommand, from a definition that has parsed nothing (the help of a
// parsed definition is the help of the subcommand it selected).
int print_help_topic(const std::vector<std::string>& topics) {
    CliCommand unused;
    auto app = build_cli(unused);
    CLI::App* target = app.get();
    std::string path;  // "Corvane run" in the usage line of `help run`
    for (const auto& topic : topics) {
        CLI::App* sub = nullptr;
        try {
            sub = target->get_subcommand(topic);
        } catch (const CLI::OptionNotFound&) {
        }
        if (sub == nullptr || sub->get_name() == "help") {
            print_stderr(fmt::format("error: unrecognized subcommand '{}'\n", topic));
            return kExitUsage;
        }
        path += path.empty() ? target->get_name() : " " + target->get_name();
        target = sub;
    }
    std::cout << target->help(path) << std::flush;
    return kExitSuccess;
}

// `-v`/`--verbose` is a switch: CLI11 would take `--verbose=0` as a value
// for it (and start a run), which is an argument error here.
void reject_flag_values(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return;
        if (arg.starts_with("--verbose=")) throw CLI::ArgumentMismatch::FlagOverride("--verbose");
    }
}

}  // namespace

std::unique_ptr<CLI::App> build_cli(CliCommand& out) {
    auto app = std::make_unique<CLI::App>(kLongAbout, kProgram);
    app->set_help_flag("--help", "Print help (see a summary with '-h')");
    app->set_help_all_flag("-h", "Print help (see more with '--help')");
    app->set_version_flag("-V,--version", kVersionText, "Print version");
    app->require_subcommand(0, 1);

    auto* run = app->add_subcommand("run", "Run in console mode (default mode for development and testing)");
    run->add_flag("-v,--verbose", out.verbose, "Enable verbose logging");
    app->add_subcommand("service", "Run as Windows service (recommended for production)");
    app->add_subcommand("install", "Install Windows service");
    app->add_subcommand("uninstall", "Uninstall Windows service");
    app->add_subcommand("start", "Start Windows service");
    app->add_subcommand("stop", "Stop Windows service");
    app->add_subcommand("status", "Check service status");
    app->add_subcommand("usage", "Show detailed help and usage instructions");
    auto* help = app->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("subcommand", out.help_topics, "The subcommand whose help to print");

    for (auto* sub : app->get_subcommands({}))
        sub->callback([&out, sub] { out.name = sub->get_name(); });
    return app;
}

void print_usage() {
    std::fwrite(embedded::cli_usage_txt.data(), 1, embedded::cli_usage_txt.size(), stdout);
    std::fflush(stdout);
}

int run_command_line(int argc, const char* const* argv, boost::asio::io_context& runtime) {
    CliCommand command;
    auto app = build_cli(command);
    try {
        reject_flag_values(argc, argv);
        app->parse(argc, argv);
    } catch (const CLI::CallForAllHelp&) {
        // -h: the summary, with the short about text.
        app->description(kAbout);
        std::cout << app->help() << std::flush;
        return kExitSuccess;
    } catch (const CLI::ParseError& e) {
        // Help and version carry code 0; argument errors carry CLI11's own
        // codes (1xx), which all mean "usage error" here.
        int code = app->exit(e, std::cout, std::cerr);
        std::cout << std::flush;
        return code == 0 ? kExitSuccess : kExitUsage;
    }

    Status result;
    const std::string& name = command.name;
    if (name.empty() || name == "run") {
        if (command.verbose && ::setenv(log::kFilterVariable, "debug", 1) != 0)
            fatal("Failed to set the log filter variable");
        return finish_console_run(run_console_mode_on(runtime));
    } else if (name == "service") {
        result = run_service_dispatcher();
    } else if (name == "install") {
        result = install_service();
    } else if (name == "uninstall") {
        result = uninstall_service();
    } else if (name == "start") {
        result = start_service();
    } else if (name == "stop") {
        result = stop_service();
    } else if (name == "status") {
        result = show_service_status();
    } else if (name == "usage") {
        print_usage();
    } else if (name == "help") {
        return print_help_topic(command.help_topics);
    } else {
        fatal(fmt::format("unhandled subcommand {}", name));
    }

    if (!result) {
        print_stderr(result.error().report() + "\n");
        return kExitFailure;
    }
    return kExitSuccess;
}

}  // namespace corvane
