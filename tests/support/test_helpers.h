#pragma once
// Small helpers shared by the test programs.

#include <functional>
#include <string>
#include <string_view>

namespace lumora::test {

// The message of the exception `action` raises, or "<no error>" when it raises none.
std::string ErrorOf(const std::function<void()>& action);

// A DER-encoded certificate in PEM form; empty when the bytes are no certificate.
std::string CertificateDerToPem(std::string_view der);

// The DER encoding of the first certificate of a PEM text; empty when there is none.
std::string CertificatePemToDer(std::string_view pem);

}  // namespace lumora::test
