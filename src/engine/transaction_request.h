// The card and amount rules that request validation applies. Stateless; any thread may call them.
#pragma once

#include <string>

namespace qvx {

// "VISA", "M/C", "AMEX", "DCVR" by the account number's first digits and length, else "OTHER".
std::string CardTypeFromAccount(const std::string& account);
// The mod-10 check digit test; an empty text fails. The characters are not tested for digits.
bool LuhnCheck(const std::string& account);
// True when every character is a decimal digit (also for an empty text).
bool IsAllDigits(const std::string& text);
// A request amount as whole-cent digits: every '.', '-' and '+' removed; an empty text is ".00".
std::string AmountToDigits(const std::string& amount);

}  // namespace qvx
