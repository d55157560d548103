// Opening the disk key that an encrypted server sent sealed to the escrow recipients, with the paper key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrin::recover::disk_unlock {

// The trimmed key text: 1 to 512 characters of "!" to "~". Fails with RecoverError::Failure in the screen's
// words when the key does not open the file or the key inside cannot be used. The decrypted bytes and every text
// made from them but the answer are wiped.
std::string open(std::vector<std::uint8_t> sealed, std::string identity);

}  // namespace kestrin::recover::disk_unlock
