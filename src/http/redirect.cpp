// Where a redirect leads: the policy the transport follows instead of libcurl's.
#include "http/hop.h"

namespace vdpc::http {
namespace {

constexpr int kMaxRedirects = 10;

}  // namespace

support::Result<Hop> nextHop(const Hop& hop, const Redirect& r, int redirectsSoFar,
                             const std::string& shown) {
  if (redirectsSoFar + 1 >= kMaxRedirects) {
    return support::fail(shown + ": stopped after 10 redirects");
  }
  const bool dropsBody = r.status == 301 || r.status == 302 || r.status == 303;
  return Hop{r.location, hop.withBody && !dropsBody};
}

}  // namespace vdpc::http
