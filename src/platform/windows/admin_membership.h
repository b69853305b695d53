// Whether an account named in a file's access list is an administrator of
// this PC: a direct member of the local Administrators group, or a user who
// is one through a domain group (Domain Admins nested in it). The lookups are
// a seam (admin_only.cpp gives the real ones); nothing here needs Windows, so
// its tests run on every build.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace vdpc::platform::win {

struct MembershipLookups {
  // Whether the account itself is listed in the local Administrators group.
  std::function<support::Result<bool>()> directMember;
  // DOMAIN\name when the account is a domain user; none for a group, a
  // well-known identity or an account of the PC itself, which only a direct
  // membership can make trusted (a local group holds no local group).
  std::function<support::Result<std::optional<std::string>>()> userName;
  // The local groups user is in, directly or through a domain group.
  std::function<support::Result<std::vector<std::string>>(const std::string& user)> localGroups;
  // The local name of the Administrators group (it is translated).
  std::function<support::Result<std::string>()> administratorsName;
};

struct Membership {
  enum Answer { Member, NotMember, Unknown } answer;
  std::string why;  // for Unknown: what could not be looked up
};

// Unknown when a lookup fails (for a domain account, at boot or away from the
// domain's network): the account is then neither trusted nor called a
// stranger.
Membership administratorsMembership(const MembershipLookups& lookups);

}  // namespace vdpc::platform::win
