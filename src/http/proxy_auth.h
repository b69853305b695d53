// How the agent answers a proxy that asks who it is, when the proxy's URL
// carries no credentials: as the account it runs as, through the system's own
// Negotiate (Kerberos) or NTLM, where libcurl has them (SSPI, on Windows). A
// service running as SYSTEM is then the computer's domain account.
#pragma once

#include <string>

namespace vdpc::http {

// Whether this libcurl can answer with the account's own logon (SSPI).
bool sspiAvailable();

// Whether a request through proxy (a proxy URL as configured; empty: none)
// answers as the account: only when the URL names no user and sspi is there.
bool answersAsAccount(const std::string& proxy, bool sspi);

}  // namespace vdpc::http
