// The fields of the processor's host messages and replies: fixed-width texts, amounts and the
// transport placeholders. Pure functions and constants; any thread may use them.
#pragma once

#include <string>

namespace qvx {

// Placeholders in a host message for the values that depend on the transport; the link replaces
// them before sending. The second one stands in reversals.
inline constexpr const char* kHostDialPlaceholder = "dial";
inline constexpr const char* kHostReversalDialPlaceholder = "dIAl";

// `text` followed by `width` blanks, cut to its first `width` characters.
std::string PadRight(const std::string& text, int width);

// Right-aligns `text` in `width` characters with leading '0's; a text whose leading decimal value
// (read like atol) is 0 becomes "0" first, and a longer text keeps only its last `width`
// characters. So an empty or non-numeric text gives `width` zeros.
std::string ZeroPadLeft(const std::string& text, int width);

// The decimal text of `number` through ZeroPadLeft.
std::string IntToZeroPadded(int number, int width);

// The card field's text before its padding: the first 37 characters of `track` (a swiped track, or
// a keyed account, "=" and expiry), cut four characters after the first "=" when
// `cut_after_expiry` is set, so that only the account, the separator and the expiry stay.
std::string CardFieldText(const std::string& track, bool cut_after_expiry);

// A cents text as an amount text with a point: 12345 gives 123.45, 5 gives .05, -500 gives -5.00.
// Leading zeros are dropped, so an amount below one unit has no digit before the point.
std::string CentsToDecimalText(const std::string& cents);

}  // namespace qvx
