#include "platform/windows/admin_membership.h"

#include <gtest/gtest.h>

namespace vdpc::platform::win {
namespace {

// The PC's accounts as a test sets them up; a lookup given an error fails.
struct FakeAccounts {
  support::Result<bool> direct = false;
  support::Result<std::optional<std::string>> user = std::optional<std::string>("CORP\\alice");
  support::Result<std::vector<std::string>> groups = std::vector<std::string>{"Users"};
  std::string askedFor;

  FakeAccounts() = default;
  FakeAccounts(support::Result<bool> d, support::Result<std::optional<std::string>> u,
               support::Result<std::vector<std::string>> g)
      : direct(std::move(d)), user(std::move(u)), groups(std::move(g)) {}

  MembershipLookups lookups() {
    return {[this] { return direct; }, [this] { return user; },
            [this](const std::string& u) {
              askedFor = u;
              return groups;
            },
            [] { return support::Result<std::string>("Administrators"); }};
  }
};

std::unexpected<support::Error> failed(const char* text) { return support::fail(text); }

TEST(AdministratorsMembership, DirectThroughADomainGroupNotAMemberOrUnknown) {
  using M = Membership;
  struct Case {
    const char* what;
    FakeAccounts accounts;
    M::Answer want;
    const char* why;
  };
  const std::optional<std::string> alice("CORP\\alice"), group;  // group: or a well-known one
  const std::vector<std::string> users{"Users"}, admins{"Users", "ADMINISTRATORS"};
  const std::vector<Case> cases = {
      {"direct member", {true, group, failed("not asked")}, M::Member, ""},
      {"user through Domain Admins", {false, alice, admins}, M::Member, ""},
      {"user in Users only", {false, alice, users}, M::NotMember, ""},
      {"group not listed", {false, group, failed("not asked")}, M::NotMember, ""},
      {"name lookup fails", {false, failed("no DC"), admins}, M::Unknown, "no DC"},
      {"groups lookup fails", {false, alice, failed("RPC down")}, M::Unknown, "RPC down"},
      {"direct fails, groups say member", {failed("x"), alice, admins}, M::Member, ""},
      {"direct fails, groups say not", {failed("x"), alice, users}, M::NotMember, ""},
      {"direct fails for a group", {failed("members?"), group, admins}, M::Unknown, "members?"},
  };
  for (auto c : cases) {
    const Membership m = administratorsMembership(c.accounts.lookups());
    EXPECT_EQ(m.answer, c.want) << c.what;
    EXPECT_EQ(m.why, c.why) << c.what;
  }
}

TEST(AdministratorsMembership, GroupsAreAskedForTheAccountsFullName) {
  FakeAccounts a;
  a.user = std::optional<std::string>("CORP\\bob");
  administratorsMembership(a.lookups());
  EXPECT_EQ(a.askedFor, "CORP\\bob");
}

}  // namespace
}  // namespace vdpc::platform::win
