// CmdResponse: the command-response element that heads every answer to a terminal, and the whole
// RStream document around it; plus the masks applied to card data in the answers. Values are
// inserted as they are, without escaping. A CmdResponse is a local object of the call that builds
// an answer and is never shared; the free functions keep no state.
#pragma once

#include <cstdint>
#include <string>

namespace qvx {

class CmdResponse {
 public:
  // `status` is a one-letter status: "A" Approved, "D" Declined, "S" Success, anything else
  // Error. The code is written with "%06d". Both store the values in the fields, keep
  // ResponseOrigin, and return the document (XML declaration and RStream) or the element alone.
  std::string BuildDocument(int32_t code, const std::string& status, const std::string& text,
                            const std::string& user_trace_data);
  std::string BuildElement(int32_t code, const std::string& status, const std::string& text,
                           const std::string& user_trace_data);

  std::string ResponseOrigin = "Server";
  std::string QVXXReturnCode = "999999";
  std::string CmdStatus = "Error";
  std::string TextResponse = "Unknown Error";
  std::string UserTraceData;

 private:
  void SetValues(int32_t code, const std::string& status, const std::string& text,
                 const std::string& user_trace_data);
  std::string Element() const;
};

// Every character but the last four becomes 'X'; four characters or fewer stay as they are.
std::string MaskAccountNumber(const std::string& text);
// As many 'X' characters as the text has.
std::string MaskExpDate(const std::string& text);

}  // namespace qvx
