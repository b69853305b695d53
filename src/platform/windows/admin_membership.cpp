#include "platform/windows/admin_membership.h"

#include <algorithm>
#include <cctype>

namespace vdpc::platform::win {

namespace {

bool sameName(const std::string& a, const std::string& b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

Membership unknown(const support::Error& e) { return {Membership::Unknown, e.text()}; }

}  // namespace

Membership administratorsMembership(const MembershipLookups& lookups) {
  auto direct = lookups.directMember();
  if (direct && *direct) return {Membership::Member, ""};
  auto user = lookups.userName();
  if (!user) return unknown(user.error());
  if (!*user) return direct ? Membership{Membership::NotMember, ""} : unknown(direct.error());
  auto admins = lookups.administratorsName();
  if (!admins) return unknown(admins.error());
  // The list has the direct memberships too, so a failed direct lookup no
  // longer matters.
  auto groups = lookups.localGroups(**user);
  if (!groups) return unknown(groups.error());
  const bool in =
      std::ranges::any_of(*groups, [&](const std::string& g) { return sameName(g, *admins); });
  return {in ? Membership::Member : Membership::NotMember, ""};
}

}  // namespace vdpc::platform::win
