#pragma once
// Masking of secrets in texts that are logged: query parameters and JSON
// members named password or token, and the password part of URLs that carry
// user information. Every masked value becomes "***" whatever it held.

#include <string>
#include <string_view>

namespace tools::middleware {

inline constexpr std::string_view kMasked = "***";

// "path?query": the value of every query parameter named token or password
// (letter case ignored, names percent-decoded) becomes ***.
std::string MaskQuerySecrets(std::string_view path_and_query);

// The value of every JSON member named exactly password or token becomes "***".
// Works on text that is not one valid document (several objects one after the
// other, or a cut-off capture): a value that runs to the end is masked to the end.
std::string MaskJsonSecrets(std::string_view text);

// After "://", the user information runs to the first @ that comes before any
// /, ?, #, blank or double quote; the text between its first colon and that @
// becomes ***. When cut_off is set (the text is the start of a longer one), a
// user information that reaches the end of the text is masked from its colon on,
// so a capture cut inside a password never shows the part it holds.
std::string MaskUrlPasswords(std::string_view text, bool cut_off = false);

// Both maskings, JSON members first.
std::string MaskSecrets(std::string_view text, bool cut_off = false);

}  // namespace tools::middleware
