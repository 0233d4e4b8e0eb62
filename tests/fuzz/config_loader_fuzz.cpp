// Fuzzes the configuration loader: any input either loads or fails with a
// positioned message, and whatever loads saves to a text that loads back to
// the same configuration and saves to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto loaded = corvane::parse_config(text);
    if (!loaded) {
        const std::string& m = loaded.error().message();
        if (m != "stream did not contain valid UTF-8" && m.find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    std::string saved = corvane::config_to_json(*loaded);
    auto again = corvane::parse_config(saved);
    if (!again || !(*again == *loaded) || corvane::config_to_json(*again) != saved) std::abort();
    return 0;
}
