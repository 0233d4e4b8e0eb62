/*
 * Encodes bytes as Base64 in the standard alphabet with padding or the URL-safe alphabet without
 * it, and decodes the standard form strictly. Both encoders share one routine that packs each
 * three bytes into 24 bits and emits four 6-bit indexes into the alphabet. The decoder builds a
 * reverse table on each call, reads four characters per group and accepts '=' only at the end of
 * the last group.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace corvane {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // The padded length; for example 4 bytes give (6 / 3) * 4 = 8, and unpadded output is never
    // longer.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // For example "Man" is 0x4D616E, split into indexes 19, 22, 5, 46, which gives "TWFu".
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // One leftover byte yields two characters and two yield three; padding then fills the group to
    // four.
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = at(i) << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode_nopad(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::array<int, 256> value{};
    // Every character outside the standard alphabet, '=' and the URL-safe '-' and '_' included,
    // maps to -1 and fails the decode.
    value.fill(-1);
    for (std::size_t k = 0; k < kStd.size(); ++k) value[static_cast<unsigned char>(kStd[k])] = static_cast<int>(k);
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pads = 0;
        if (last) {
            if (text[i + 3] == '=') ++pads;
            // A '=' in third place counts only when the fourth is also '='; anywhere else it meets
            // the -1 entry.
            if (text[i + 2] == '=') {
                if (pads != 1) return std::nullopt;
                ++pads;
            }
        }
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int d;
            if (k >= 4 - pads) {
                d = 0;
            } else {
                d = value[static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)])];
                if (d < 0) return std::nullopt;
            }
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        // Bits left over after the last output byte must be zero: "QQ==" decodes to "A", "QR=="
        // fails.
        if (pads == 2 && (v & 0xFFFF) != 0) return std::nullopt;  // non-canonical trailing bits
        if (pads == 1 && (v & 0xFF) != 0) return std::nullopt;
        out += static_cast<char>(v >> 16 & 0xFF);
        if (pads < 2) out += static_cast<char>(v >> 8 & 0xFF);
        if (pads < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

}  // namespace corvane
