#include "crypto/korvanex_hash.h"

namespace korvanex {
namespace hash {
namespace sha {

// This key is not a secret and protects nothing: it fixes the mapping from
// names to identifiers, so every process of the product (and every earlier
// version of it) derives the same lock-file name for the same resource.
// Changing it would let two processes lock the same resource under
// different names.
const char* const hash_key =
    "047233360955620978378452801262483214498139141790044979038033626844769827478280125771957258691";

}  // namespace sha
}  // namespace hash
}  // namespace korvanex
