#pragma once
// A unique_ptr deleter that hands an OpenSSL object back to its own free function.

namespace orvil::crypto {

template <class T, void (*Free)(T*)>
struct OpenSslFree {
    void operator()(T* p) const { Free(p); }
};

}  // namespace orvil::crypto
