/*
 * Builds and parses the two blobs as byte strings, handling each number byte by byte, so the
 * layout does not depend on the host's byte order. Both directions share BlobHeader, and both
 * reverse the big integer, which OpenSSL handles big-endian and the blobs store little-endian.
 */
#include "shared/cryptoapi_blobs.h"

#include <algorithm>

namespace qvx {
namespace {

constexpr std::uint8_t kPublicKeyBlob = 0x06;
constexpr std::uint8_t kSimpleBlob = 0x01;
constexpr std::uint8_t kBlobVersion = 0x02;
constexpr std::uint32_t kCalgRsaKeyx = 0x0000A400;
constexpr std::uint32_t kCalgRc4 = 0x00006801;
constexpr std::uint32_t kRsa1Magic = 0x31415352;  // "RSA1"
constexpr std::size_t kBlobHeaderSize = 8;
constexpr std::size_t kAlgIdSize = 4;

void AppendDword(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint32_t DwordAt(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Starts at the highest byte: 00 A4 00 00 becomes 0x0000A400.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// bType, bVersion, the reserved word (0), aiKeyAlg.
std::string BlobHeader(std::uint8_t type, std::uint32_t key_algorithm) {
  std::string header;
  header += static_cast<char>(type);
  header += static_cast<char>(kBlobVersion);
  header += '\0';
  header += '\0';
  AppendDword(header, key_algorithm);
  return header;
}

}  // namespace

std::string BuildPublicKeyBlob(std::string_view modulus, std::uint32_t exponent) {
  std::string blob = BlobHeader(kPublicKeyBlob, kCalgRsaKeyx);
  AppendDword(blob, kRsa1Magic);
  // A 256-byte modulus gives 2048; leading zero bytes count too.
  AppendDword(blob, static_cast<std::uint32_t>(modulus.size() * 8));
  AppendDword(blob, exponent);
  blob.append(modulus.rbegin(), modulus.rend());
  return blob;
}

bool SimpleBlobCipherText(std::string_view blob, std::size_t modulus_size,
                          std::string& cipher_text) {
  // The size is checked first, so the reads below stay inside the blob; a 256-byte modulus needs 8
  // + 4 + 256 = 268 bytes.
  if (blob.size() != kBlobHeaderSize + kAlgIdSize + modulus_size) return false;
  if (blob.substr(0, kBlobHeaderSize) != BlobHeader(kSimpleBlob, kCalgRc4)) return false;
  if (DwordAt(blob, kBlobHeaderSize) != kCalgRsaKeyx) return false;
  std::string_view stored = blob.substr(kBlobHeaderSize + kAlgIdSize);
  cipher_text.assign(stored.rbegin(), stored.rend());
  return true;
}

}  // namespace qvx
