// ResponseCodeTable: the display texts of the processor's decline codes, keyed by the two-character
// system response code (SRC) followed by the one-character unit response code (URC). The
// process-wide instance is filled once when first used and only read afterwards, so any number of
// threads may call Lookup on it at the same time.
#pragma once

#include <string>
#include <unordered_map>

namespace qvx {

class ResponseCodeTable {
 public:
  // Fills the table.
  ResponseCodeTable();
  ResponseCodeTable(const ResponseCodeTable&) = delete;
  ResponseCodeTable& operator=(const ResponseCodeTable&) = delete;

  // Empties the table and inserts every known code again. Not safe while others read the table.
  void Fill();

  // The text of the pair (it ends in " SRC=<src> URC=<urc>"), or
  // "SRC=<src> URC=<urc>(No Further Info)" for a pair without a row. Keys compare exactly.
  std::string Lookup(const std::string& src, const std::string& urc) const;

 private:
  std::unordered_map<std::string, std::string> texts_;
};

// The process-wide table.
const ResponseCodeTable& GetResponseCodeTable();

}  // namespace qvx
