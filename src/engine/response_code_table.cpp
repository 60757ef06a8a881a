/*
 * Turns the processor's pair of response codes into a text for display. A constant array holds one
 * row for each known code; the constructor copies the rows into a hash map, adding to every
 * description the codes it stands for, so that a lookup is one search and a copy. A pair without a
 * row still gets a text made of its codes, which means callers need no error path. The shared
 * instance is built on the first call of its accessor and handed out as const, and this is what
 * lets threads read it without a lock.
 */
#include "engine/response_code_table.h"

#include <cstddef>

namespace qvx {
namespace {

// One line of the source array. Both pointers refer to string literals, which live as long as the
// program, so a row owns nothing and the array can be constexpr. The key has to be exactly three
// characters, because Fill cuts it after the second: with a shorter or longer one the suffix would
// name the wrong codes. The order of the rows has no effect on lookups.
struct Row {
  const char* key;          // SRC followed by URC
  const char* description;  // the text in front of " SRC=.. URC=."
};

// In the processor's order of the codes.
constexpr Row kRows[] = {
    {"00A", "Approved"},
    {"01C", "Refer to card issuer, call for voice authorization"},
    {"02A", "Approved, identification required"},
    {"03A", "Approved, referral completed"},
    {"047", "Approved, host could not record the transaction"},
    {"058", "Approved in stand-in processing by the host"},
    {"06X", "Totals were requested on an open batch."},
    {"07A", "Void accepted"},
    {"08A", "Return accepted"},
    {"09A", "Adjustment accepted"},
    {"10A", "Coupon redeemed at POS but Ternquist(r) does not approve of the coupon redemption"},
    {"11A", "Coupon redemption approved"},
    {"0AA", "Approved, Partial Amount; received on Inside POS only"},
    {"0AC", "Approved, Partial Amount"},
    {"0BA", "Approved with ID (Applies to Orlan Credit)"},
    {"0CA", "Approved and did not apply for card (Applies to Orlan Credit)"},
    {"0DA", "Approved and did apply for card (Applies to Orlan Credit)"},
    {"0EA", "Accepted"},
    {"0FA", "Successful"},
    {"807", "Vellmark Data system error"},
    {"80A", "Vellmark Data internal use only"},
    {"818", "Vellmark Data internal processing error"},
    {"82S", "Security violation"},
    {"838", "Vellmark Data internal file error"},
    {"848", "Vellmark Data internal database error"},
    {"857", "Vellmark Data system problem, try again later"},
    {"858", "Vellmark Data internal use only"},
    {"85A", "Vellmark Data internal use only"},
    {"867", "Vellmark Data service temporarily unavailable"},
    {"86A", "Vellmark Data internal use only"},
    {"877", "Vellmark Data routing error"},
    {"87A", "Vellmark Data internal use only"},
    {"887", "Vellmark Data message processing error"},
    {"89S", "Lost card, pick up"},
    {"8AS", "Stolen card, pick up"},
    {"8BS", "Card on negative file"},
    {"8CS", "Card used too often, suspected fraud"},
    {"8DS", "Suspected counterfeit card"},
    {"8ES", "Suspected fraud"},
    {"8F7", "Fraud check unavailable"},
    {"907", "Network error"},
    {"90S", "Message authentication failed"},
    {"91I", "Issuer or switch inoperative"},
    {"92L", "No route to the card issuer"},
    {"937", "Network timeout"},
    {"947", "Network switch error"},
    {"958", "Network internal error"},
    {"967", "Network system malfunction"},
    {"977", "Network link down"},
    {"987", "Network busy"},
    {"98R", "Network busy, retry the transaction"},
    {"997", "Network message error"},
    {"9A7", "Network file unavailable"},
    {"9BR", "Network timeout, retry the transaction"},
    {"9CR", "Issuer timeout, retry the transaction"},
    {"9DR", "Network resource unavailable, retry the transaction"},
    {"9ER", "Network message rejected, retry the transaction"},
    {"9F7", "Network configuration error"},
    {"A0B", "Communications error"},
    {"A18", "Host database error"},
    {"A28", "Host file error"},
    {"A37", "Batch not found"},
    {"A48", "Host internal error"},
    {"A57", "Batch already closed"},
    {"A5H", "Batch on hold"},
    {"A67", "Problem closing batch"},
    {"A79", "Batch record format error"},
    {"A7S", "Batch security check failed"},
    {"A88", "Host timeout"},
    {"A98", "RZT system ABEND"},
    {"AA7", "Batch upload failed"},
    {"ABC", "Batch cannot be closed, call the help desk"},
    {"AC7", "Batch totals unavailable"},
    {"ACR", "Batch close in progress, retry later"},
    {"AD7", "Batch number error"},
    {"ADR", "Duplicate batch number, retry with the next batch"},
    {"AER", "Batch totals request failed, retry"},
    {"AFA", "Batch accepted for processing"},
    {"AFR", "Batch rejected, resubmit"},
    {"B0P", "Bank decision: pick up card"},
    {"B14", "Bank decision: restricted card"},
    {"B23", "Bank decision: invalid expiration date"},
    {"B34", "Bank decision: card not permitted"},
    {"B3C", "Bank decision: call for authorization"},
    {"B4N", "Bank decision: bad PIN"},
    {"B55", "Bank decision: do not honor"},
    {"B68", "Bank decision: issuer system error"},
    {"B6N", "Bank decision: PIN tries exceeded"},
    {"B7F", "Bank decision: insufficient funds"},
    {"B7N", "Bank decision: PIN required"},
    {"B84", "Bank decision: transaction not permitted to cardholder"},
    {"B9D", "Bank decision: duplicate transaction"},
    {"BAU", "Bank decision: unable to process"},
    {"BB4", "Bank decision: invalid transaction for this card"},
    {"BC5", "Bank decision: declined"},
    {"BCQ", "Bank decision: withdrawal limit exceeded"},
    {"BD8", "Bank decision: issuer timeout"},
    {"BDR", "Bank decision: retry the transaction"},
    {"BE8", "Bank decision: issuer internal error"},
    {"BF7", "Bank decision: system error"},
    {"C07", "Card type processing error"},
    {"C12", "Account number check digit error"},
    {"C2K", "PIN encryption key error"},
    {"C3J", "Card type not accepted by the merchant"},
    {"C4K", "Key synchronization error"},
    {"C5J", "Card type not enabled for the merchant"},
    {"C67", "Card processing system error"},
    {"C72", "Invalid account number length"},
    {"C82", "Invalid account number prefix"},
    {"C92", "Account number not on file"},
    {"CAM", "Merchant not set up for this card type"},
    {"CBC", "Call for authorization"},
    {"CCC", "Call the card issuer's referral center"},
    {"CDE", "Invalid amount"},
    {"CDH", "Amount over the hold limit"},
    {"CEE", "Invalid cash back amount"},
    {"CEG", "Invalid gratuity amount"},
    {"CFA", "Card verification accepted"},
    {"D08", "Authorizer response: system error"},
    {"D1A", "Authorizer response: declined"},
    {"D21", "Authorizer response: refer to issuer"},
    {"D2B", "Authorizer response: communication failure"},
    {"D3C", "Authorizer response: CALL ME"},
    {"D42", "Authorizer response: invalid account"},
    {"D47", "Authorizer response: processing error"},
    {"D48", "Authorizer response: internal error"},
    {"D5E", "Authorizer response: amount error"},
    {"D6E", "Authorizer response: amount over limit"},
    {"D77", "Authorizer response: unavailable"},
    {"D87", "Authorizer response: timeout"},
    {"D9A", "No target for 30 transaction (reversal)"},
    {"DAA", "Duplicate 30 transaction (reversal)"},
    {"DBA", "Original transaction already reversed"},
    {"DC2", "Reversal account number does not match the original transaction"},
    {"DD2", "Reversal card data does not match the original transaction"},
    {"DE2", "Invalid account number in reversal"},
    {"DFB", "Reversal communication error"},
    {"E07", "Terminal setup error"},
    {"E08", "Terminal file internal error"},
    {"E17", "Merchant setup error"},
    {"E28", "Terminal record internal error"},
    {"E27", "Terminal not configured"},
    {"E2M", "Terminal ID does not match the merchant"},
    {"E2R", "Terminal must resubmit the transaction"},
    {"E37", "Invalid terminal type"},
    {"E47", "Invalid merchant category"},
    {"E58", "Merchant file internal error"},
    {"E6M", "Unknown terminal"},
    {"E78", "Terminal internal error"},
    {"E87", "Terminal not active"},
    {"E97", "Merchant not active"},
    {"EA7", "Merchant not set up for this transaction type"},
    {"EBM", "Unknown merchant ID"},
    {"EC8", "Merchant record internal error"},
    {"ED8", "Merchant database error"},
    {"ED9", "Merchant record format error"},
    {"EE8", "Merchant configuration internal error"},
    {"EEC", "Merchant must call the help desk"},
    {"EFA", "Auto-close 90 transaction"},
    {"F02", "Account Number error, or bad track data or barcode data"},
    {"F03", "Account expired"},
    {"F1O", "Batch is closed out of balance. (Out of Balance batch)"},
    {"F2T", "Date and time variance more than 90 minutes"},
    {"F37", "Invalid transaction code"},
    {"F47", "Invalid message format"},
    {"F51", "Invalid amount field"},
    {"F5B", "Invalid message length"},
    {"F5C", "Invalid amount, call for authorization"},
    {"F6D", "Duplicate transaction"},
    {"F6R", "Re-enter the transaction"},
    {"F72", "Invalid track data"},
    {"F7N", "Invalid PIN block"},
    {"F8A", "Address verification data not checked"},
    {"F8U", "Unable to verify address"},
    {"F98", "Message format internal error"},
    {"F9R", "Invalid field, re-enter the transaction"},
    {"FAP", "Default: Rejected by authorizer, pick up card (May be client specific)"},
    {"FAR", "Default: Rejected by authorizer, retry"},
    {"FBR", "Rejected, re-enter the transaction"},
    {"FC*", "Rejected by authorizer, reason unknown"},
    {"FD3", "Expiration date is in the past"},
    {"FE2", "Invalid account number length"},
    {"FFU", "Unable to process the transaction"},
};

// "Name SRC=xx URC=y": every text names the codes it stands for.
std::string CodeSuffix(const std::string& src, const std::string& urc) {
  // Shared by the rows and by the fallback in Lookup, so known and unknown pairs show their codes
  // in the same form. The arguments go in unchanged: blanks in a reply appear as blanks in the
  // text.
  return "SRC=" + src + " URC=" + urc;
}

}  // namespace

// Filling here means that a table is complete as soon as it exists; Lookup never has to check
// whether it was loaded.
ResponseCodeTable::ResponseCodeTable() { Fill(); }

// Works on the live map with no lock and leaves it empty or partly filled until the loop ends. A
// Lookup running at the same time would be a data race, not just a miss. The shared instance
// avoids this because its accessor returns it as const, and Fill is not a const method.
void ResponseCodeTable::Fill() {
  // Without this a second call would change nothing: emplace leaves an entry alone when its key is
  // already present.
  texts_.clear();
  // Makes room for all rows at once, so the map does not rehash while the loop inserts them.
  texts_.reserve(std::size(kRows));
  // When two rows have the same key, the first one wins, since emplace does not replace. A changed
  // text therefore belongs in the existing row; a second row further down would have no effect.
  for (const Row& row : kRows) {
    // A std::string copy of the literal, needed for the substr calls below and as the map's key.
    std::string key = row.key;
    // Row "A0B" is split into "A0" and "B" and stored under "A0B" as "Communications error SRC=A0
    // URC=B". The suffix is built once here, so Lookup returns the stored text without assembling
    // anything.
    texts_.emplace(
        key, std::string(row.description) + " " + CodeSuffix(key.substr(0, 2), key.substr(2)));
  }
}

// Returns a copy, which stays valid whatever happens to the table later. Authorization replies
// come here only when they were not approved, and batch replies only when the unit code was not
// accepted, so even a pair such as "00" and "R" can arrive and must get an answer.
std::string ResponseCodeTable::Lookup(const std::string& src, const std::string& urc) const {
  // The two codes are simply joined, "B7" and "F" giving "B7F", and the result must match a key
  // character for character. Lower case does not match, and the star in "FC*" is an ordinary
  // character, not a wildcard. Using find instead of the index operator keeps the method const and
  // adds no entry for an unknown pair.
  auto found = texts_.find(src + urc);
  if (found != texts_.end()) return found->second;
  // Reached for unknown, blank or shortened codes. "ZZ" and "9" give "SRC=ZZ URC=9(No Further
  // Info)", with no space before the bracket.
  return CodeSuffix(src, urc) + "(No Further Info)";
}

// Callers get a reference to one object and must not delete it; copying is ruled out by the
// deleted constructor.
const ResponseCodeTable& GetResponseCodeTable() {
  // The language guarantees that a local static is initialized once even when several threads
  // arrive together: the others wait until the constructor has finished. No thread can see a
  // half-filled map, and the table does not depend on the order in which globals of other source
  // files are initialized.
  static const ResponseCodeTable table;
  return table;
}

}  // namespace qvx
