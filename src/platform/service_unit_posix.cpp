// The systemd unit of an automatic service: written and enabled at install,
// removed with the service, where systemd manages the host.
#ifndef _WIN32

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/service_posix.hpp"

namespace corvane::platform::scm_posix {

namespace {

constexpr const char* kUnitDirVariable = "CORVANE_SYSTEMD_UNIT_DIR";
constexpr std::string_view kDefaultUnitDir = "/etc/systemd/system";
constexpr std::string_view kUnitName = "corvane.service";
constexpr std::string_view kUnitWantedBy = "multi-user.target";
// Unit files are read by the tools of every user, like the others there.
constexpr mode_t kUnitFileMode = 0644;

// The folder of the boot unit: the set variable, else systemd's folder
// where systemd manages the host; nothing otherwise.
std::optional<std::string> boot_unit_dir() {
    if (const char* dir = std::getenv(kUnitDirVariable); dir && *dir) return std::string(dir);
    struct stat st {};
    if (::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) return std::string(kDefaultUnitDir);
    return std::nullopt;
}

std::string unit_path(const std::string& dir) { return fmt::format("{}/{}", dir, kUnitName); }
std::string unit_wants_dir() { return fmt::format("{}.wants", kUnitWantedBy); }
std::string unit_link_path(const std::string& dir) { return fmt::format("{}/{}/{}", dir, unit_wants_dir(), kUnitName); }

// One quoted word of a unit line, specifiers (%) doubled. (Neither the
// executable nor an Environment= value is subject to $ expansion.)
std::string unit_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '%') out += "%%";
        else if (c == '\\' || c == '"') (out += '\\') += c;
        else out += c;
    }
    return out + '"';
}

bool has_control_character(std::string_view text) {
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

std::string unit_text(const ServiceConfig& config, const std::string& executable, const std::string& root) {
    const std::string exe = unit_quoted(executable);
    return fmt::format(
        "[Unit]\n"
        "Description={}\n"
        "Wants=network-online.target\n"
        "After=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        "RemainAfterExit=yes\n"
        "Environment={}\n"
        "ExecStart={} start\n"
        "ExecStop={} stop\n"
        "\n"
        "[Install]\n"
        "WantedBy={}\n",
        config.display_name, unit_quoted(fmt::format("{}={}", kRootVariable, root)), exe, exe,
        kUnitWantedBy);
}

}  // namespace

// Writes the unit and enables it, as `systemctl enable` would.
Status write_boot_unit(const Paths& paths, const ServiceConfig& config) {
    const auto dir = boot_unit_dir();
    if (!dir) return {};
    const auto args = split_command_line(config.command_line);
    if (args.empty() || has_control_character(args.front()) || has_control_character(paths.root) ||
        has_control_character(config.display_name))
        return fail_code(scm_error::kInvalidName);
    auto unit_dir = made_folder(open_folder_path(*dir, true, kParentDir, false));
    if (!unit_dir) return std::unexpected(unit_dir.error());
    auto wants = made_folder(open_folder(unit_dir->get(), *dir, unit_wants_dir(), true, kParentDir, false));
    if (!wants) return std::unexpected(wants.error());
    const std::string name(kUnitName);
    if (auto written = replace_file(unit_dir->get(), name, unit_text(config, args.front(), paths.root), kUnitFileMode);
        !written)
        return written;
    const int links = wants->get();
    if ((::unlinkat(links, name.c_str(), 0) != 0 && errno != ENOENT) ||
        ::symlinkat(unit_path(*dir).c_str(), links, name.c_str()) != 0)
        return fail_errno(errno);
    return {};
}

Status remove_boot_unit() {
    const auto dir = boot_unit_dir();
    if (!dir) return {};
    for (const auto& path : {unit_link_path(*dir), unit_path(*dir)})
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
    return {};
}

}  // namespace corvane::platform::scm_posix

#endif  // _WIN32
