// How the broker's identity is checked on TLS: the usual chain and host-name
// verification, or, with configured pins, public-key pinning alone.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/client/client.h"
#include "support/error.h"

namespace vdpc::mqtt {

inline constexpr std::string_view kPinMismatch =
    "spki pin mismatch: none of server certs match configured pins";

// Without pins: system roots and host name. With pins: verifyPins alone.
client::TLSConfig buildTLS(const std::vector<std::string>& pins);

// Accepts when the key of the server's certificate, or of a presented
// certificate that signed the previous accepted one, has a pinned SHA-256
// SubjectPublicKeyInfo digest (64 lower-case hex digits, compared exactly).
support::Status verifyPins(const std::vector<std::string>& derChain,
                           const std::set<std::string>& pins);

// Lower-case hex SHA-256 of a DER certificate's SubjectPublicKeyInfo; empty
// when the bytes are not a certificate.
std::string spkiPin(std::string_view derCert);

}  // namespace vdpc::mqtt
