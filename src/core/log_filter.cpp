/*
 * Parses a comma-separated list of log directives into a Filter and answers which level applies to
 * a log target. A bare level sets the default, target=level adds or replaces a per-target level,
 * and anything else is passed to the on_invalid callback and ignored. Directives are kept longest
 * target first, so level_for returns the level of the longest matching prefix, falling back to the
 * default.
 */
#include "core/log_filter.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"

namespace corvane::log {
namespace {

// True when `prefix` is a prefix of the text root + "::" + module (or of
// root alone when module is empty).
bool target_starts_with(std::string_view root, std::string_view module, std::string_view prefix) {
    // The prefix is compared against root, then a literal '::', then module, without building the
    // joined text; with root 'corvane' and module 'database', 'corv', 'corvane:' and
    // 'corvane::data' match while 'corvane::x' does not.
    if (prefix.size() <= root.size()) return root.starts_with(prefix);
    if (!prefix.starts_with(root) || module.empty()) return false;
    prefix.remove_prefix(root.size());
    if (prefix.size() <= 2) return std::string_view("::").starts_with(prefix);
    if (!prefix.starts_with("::")) return false;
    prefix.remove_prefix(2);
    return module.starts_with(prefix);
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> kLevels[] = {
        {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (const auto& [name, level] : kLevels)
        if (ascii_iequals(text, name)) return level;
    return std::nullopt;
}

Filter Filter::parse(std::string_view directives, const InvalidDirective& on_invalid) {
    Filter filter;
    auto reject = [&](std::string_view directive, std::string_view reason) {
        if (on_invalid) on_invalid(directive, reason);
    };
    while (!directives.empty()) {
        auto comma = directives.find(',');
        std::string_view item = trim_ascii_space(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        // Empty items, such as those from 'warn,,info' or a trailing comma, are skipped without a
        // report.
        if (item.empty()) continue;

        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A later bare level overrides an earlier one, so 'info,warn' leaves the default at
            // warn.
            if (auto level = parse_level(item))
                filter.default_level_ = *level;
            else
                reject(item, "not a level (off, error, warn, info, debug, trace) nor target=level");
            continue;
        }
        std::string_view target = trim_ascii_space(item.substr(0, eq));
        std::string_view level_text = trim_ascii_space(item.substr(eq + 1));
        if (target.empty()) {
            reject(item, "the target is empty");
            continue;
        }
        auto level = parse_level(level_text);
        if (!level) {
            reject(item, "unknown level");
            continue;
        }
        filter.set_target(target, *level);
    }
    filter.update_max();
    return filter;
}

void Filter::set_target(std::string_view target, Level level) {
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    // Repeating a target replaces its level in place, so the last value wins and the order stays
    // as sorted.
    if (same != directives_.end()) {
        same->level = level;
    } else {
        directives_.push_back(Directive{std::string(target), level});
        // The stable sort by descending target length puts the most specific targets first for
        // level_for; targets of equal length keep their insertion order.
        std::stable_sort(directives_.begin(), directives_.end(),
                         [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    }
    update_max();
}

void Filter::update_max() {
    // max_level_ is the greatest of the default and every directive level by Level's ordering,
    // recomputed after each change.
    max_level_ = default_level_;
    for (const auto& d : directives_) max_level_ = std::max(max_level_, d.level);
}

Level Filter::level_for(std::string_view root, std::string_view module) const {
    for (const auto& d : directives_)
        if (target_starts_with(root, module, d.target)) return d.level;
    return default_level_;
}

std::string invalid_directive_warning(std::string_view directive, std::string_view reason) {
    return fmt::format("Warning: ignoring invalid log filter directive \"{}\" in {}: {}\n", directive,
                       kFilterVariable, reason);
}

}  // namespace corvane::log
