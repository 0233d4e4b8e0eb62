// The log filter: which events of which target pass.
//
// A filter is a list of directives, each either a level for all targets
// ("debug") or a level for one target and everything below it
// ("Corvane::pop3_server=trace"). A target directive applies to every target
// whose text begins with the directive's target text; the longest matching
// target text wins, and the level for all targets applies when none matches.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.hpp"

namespace corvane::log {

// "off", "error", "warn", "info", "debug", "trace", in any letter case.
std::optional<Level> parse_level(std::string_view text);

class Filter {
public:
    // Called once per directive that does not parse, with the directive and
    // the reason; the directive is skipped.
    using InvalidDirective = std::function<void(std::string_view directive, std::string_view reason)>;

    Filter() = default;

    // Parses a comma-separated list of directives (empty items are ignored).
    // Without a level for all targets the level for all targets is info.
    static Filter parse(std::string_view directives, const InvalidDirective& on_invalid = {});

    // Sets the level of exactly this target, replacing any directive for it.
    void set_target(std::string_view target, Level level);

    // The level that decides for the target `root` (module empty) or
    // `root::module`; the target text is never built.
    Level level_for(std::string_view root, std::string_view module) const;
    Level level_for(std::string_view target) const { return level_for(target, {}); }

    // The most verbose level any directive allows: events above it never pass.
    Level max_level() const { return max_level_; }

    Level default_level() const { return default_level_; }

private:
    struct Directive {
        std::string target;
        Level level;
    };
    void update_max();

    Level default_level_ = Level::Info;
    Level max_level_ = Level::Info;
    std::vector<Directive> directives_;  // longest target first
};

// The formatted warning for a skipped directive, as written to standard error.
std::string invalid_directive_warning(std::string_view directive, std::string_view reason);

}  // namespace corvane::log
