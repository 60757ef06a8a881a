// The published CryptoAPI key blob layouts, byte for byte: the PUBLICKEYBLOB of an RSA
// key-exchange key and the SIMPLEBLOB of an RC4 session key wrapped under such a key (RSA
// PKCS#1 v1.5, the cipher text stored byte-reversed). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvx {

// BLOBHEADER (PUBLICKEYBLOB, version 2, CALG_RSA_KEYX), RSAPUBKEY ("RSA1", bit length,
// exponent), then the modulus little-endian. `modulus` is big-endian, padded to the key's size,
// which gives the bit length.
std::string BuildPublicKeyBlob(std::string_view modulus, std::uint32_t exponent);

// The RSA cipher text, big-endian, inside a SIMPLEBLOB of a CALG_RC4 key wrapped under a
// CALG_RSA_KEYX key with a modulus of `modulus_size` bytes. False when the headers are not those
// or the blob's length does not fit the modulus.
bool SimpleBlobCipherText(std::string_view blob, std::size_t modulus_size,
                          std::string& cipher_text);

}  // namespace qvx
