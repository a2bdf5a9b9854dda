#pragma once
// The second RSA helper class: the same operations with the same results as KelmoEncryptTool.

#include "crypto/KelmoEncryptTool.h"

namespace orvil::crypto {

class RSATool : public KelmoEncryptTool {};

}  // namespace orvil::crypto
