/*
 * Hashes and checks bcrypt passwords through libxcrypt's reentrant crypt_rn. Each call works on
 * its own heap-allocated crypt_data and a copy of the password, and wipes both once they are no
 * longer needed. verify_password reruns the hash with the stored hash as the setting and compares
 * the results in constant time. check_login_password always runs exactly one verification, whether
 * or not the account's hash is usable.
 */
#include "common/password.hpp"

#include <crypt.h>

#include <memory>

#include <openssl/crypto.h>

namespace corvane {

Result<std::string> hash_password(std::string_view password) {
    // A NUL would end the C string that crypt_rn reads, so two different passwords could share one
    // hash.
    if (password.find('\0') != std::string_view::npos) return fail("password contains a NUL character");
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Either a null result or a setting starting with '*' counts as a failure.
    if (!crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) || setting[0] == '*')
        return fail("failed to generate a bcrypt salt");
    auto data = std::make_unique<crypt_data>();
    std::string pw(password);
    const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
    // The password copy is wiped as soon as crypt_rn has read it, before any return.
    OPENSSL_cleanse(pw.data(), pw.size());
    if (!out || out[0] == '*') return fail("failed to hash the password");
    // out points into the crypt_data buffer, so the hash is copied out before that buffer is
    // wiped.
    std::string hash(out);
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return hash;
}

namespace {

// The size is checked first, so hash[0] and hash[1] are always in range.
bool is_bcrypt_text(std::string_view hash) { return hash.size() == 60 && hash[0] == '$' && hash[1] == '2'; }

}  // namespace

bool verify_password(std::string_view password, std::string_view hash) {
    if (!is_bcrypt_text(hash)) return false;
    if (password.empty() || password.find('\0') != std::string_view::npos) return false;
    auto data = std::make_unique<crypt_data>();
    std::string pw(password);
    // crypt_rn needs a NUL-terminated setting; the stored hash serves as one, since crypt reads
    // the cost and salt from its prefix.
    std::string setting(hash);
    const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    OPENSSL_cleanse(pw.data(), pw.size());
    bool ok = out && out[0] != '*' && constant_time_equal(out, hash);
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return ok;
}

bool check_login_password(std::string_view password, std::optional<std::string_view> hash,
                          std::string_view dummy_hash) {
    const bool usable = hash && is_bcrypt_text(*hash);
    // The verification runs even for an unusable hash, against dummy_hash, and its result counts
    // only together with usable, so an account without a usable hash can never pass.
    const bool ok = verify_password(password, usable ? *hash : dummy_hash);
    return usable && ok;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Only the lengths can show in the timing: CRYPTO_memcmp reads every byte wherever the strings
    // differ.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane
